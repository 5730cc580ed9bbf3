/*
 * Turns a pool URL into an open connection by trying the host's resolved addresses in turn, and
 * remembers recent failures so that a bad address rests for a while. connect drives the sequence:
 * parse, check the trust store for TLS, resolve, order, then open. The failure map and the
 * rotation counter are shared state behind one non-recursive mutex that the helpers lock for
 * themselves, so connect must not hold it when it calls them. A successful connect leaves old
 * strikes in place; they last until recovered or an eviction removes the record.
 */
#include "transport/endpoints.hpp"

#include <algorithm>
#include <memory>
#include <random>

#include "transport/trust_store.hpp"
#include "transport/url.hpp"

namespace velmora_algo_tamberline::transport {

namespace {

constexpr std::uint64_t FIRST_COOLDOWN_BASE_MS = 10000;
constexpr std::uint64_t LONGEST_COOLDOWN_BASE_MS = 60000;
constexpr std::uint64_t RETRY_STEP_MS = 500;
constexpr std::uint64_t RETRY_ATTEMPT_CAP = 30;

}  // namespace

using velmora_runtime::Error;
using velmora_runtime::fail;
using velmora_runtime::Result;

Clock steady_clock_source() {
    return [] { return std::chrono::steady_clock::now(); };
}

Random system_random() {
    std::random_device device;
    // The cast must come before the shift, since an unsigned int is too narrow to move by 32 bits.
    // The two draws fill the upper and lower halves of the seed.
    const std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    // Shared so that copies of the function draw from one sequence instead of repeating it.
    auto generator = std::make_shared<std::mt19937_64>(seed);
    return [generator] { return (*generator)(); };
}

Endpoints::Endpoints() : Endpoints(steady_clock_source(), system_random(), system_resolver()) {}

Endpoints::Endpoints(Clock clock, Random random, Resolver resolver)
    : clock_(std::move(clock)), resolver_(std::move(resolver)), random_(std::move(random)) {
    // A random start spreads separate instances over a host's addresses instead of sending them
    // all to the same one first.
    health_.rotation = random_();
}

Result<Connected> Endpoints::connect(std::string_view url, const std::atomic<bool>& stop) {
    auto parsed = parse_pool_url(url);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    // A local TLS problem must not put the pool's addresses into cooldown.
    if (parsed->tls) {
        if (auto trusted = check_trust_store(); !trusted) {
            return std::unexpected(trusted.error());
        }
    }
    auto resolved = resolver_(parsed->host, parsed->port, stop);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    const Instant now = clock_();
    const auto addresses = ordered(std::move(*resolved), now);
    if (addresses.empty()) {
        return fail(std::string(NO_AVAILABLE_ADDRESS));
    }
    std::optional<Error> last_error;
    for (const auto& address : addresses) {
        if (stop.load()) {
            return fail("connection cancelled");
        }
        // Another failure may have put the address into cooldown since it was ordered.
        if (cooling(address, clock_())) {
            continue;
        }
        auto opened = open_connection(*parsed, address, stop);
        if (opened) {
            return Connected{std::move(*opened), address};
        }
        // A stop during the attempt says nothing about the address, so it earns no strike.
        if (stop.load()) {
            return std::unexpected(opened.error());
        }
        failed(address, now);
        last_error = Error(fmt::format("pool endpoint {}: {:#}", address, opened.error()));
    }
    if (last_error) {
        return std::unexpected(*last_error);
    }
    // Reached only when the second cooldown check skipped every ordered address, so there is no
    // attempt error to report.
    return fail(std::string(ADDRESSES_COOLING_DOWN));
}

std::vector<SocketAddress> Endpoints::ordered(std::vector<SocketAddress> resolved, Instant now) {
    // std::unique removes only adjacent duplicates, so the sort has to come first.
    std::sort(resolved.begin(), resolved.end());
    resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());
    if (resolved.size() > MAX_ADDRESSES) {
        resolved.resize(MAX_ADDRESSES);
    }
    std::lock_guard lock(mutex_);
    // Expired records are passed over but stay in the map, so that the next failure continues
    // their strike count.
    std::erase_if(resolved, [&](const SocketAddress& address) {
        const auto found = health_.failures.find(address);
        return found != health_.failures.end() && found->second.until > now;
    });
    if (!resolved.empty()) {
        // The modulo uses the filtered size, which the check above keeps from being zero. With
        // three usable addresses and rotation 4, first is 1 and the second address leads.
        const auto first = static_cast<std::ptrdiff_t>(health_.rotation % resolved.size());
        std::rotate(resolved.begin(), resolved.begin() + first, resolved.end());
        ++health_.rotation;
    }
    return resolved;
}

void Endpoints::failed(const SocketAddress& address, Instant now) {
    std::lock_guard lock(mutex_);
    auto& failures = health_.failures;
    const auto found = failures.find(address);
    if (found != failures.end() && found->second.until > now) {
        return;
    }
    // An expired record still counts: an address with two strikes that fails again after its
    // cooldown gets a third.
    const std::uint32_t strikes =
        found == failures.end() ? 1 : std::min(found->second.strikes + 1, MAX_STRIKES);
    // Only a new address needs room; a known one overwrites its own record.
    if (found == failures.end() && failures.size() >= MAX_FAILURE_RECORDS) {
        const auto earliest = std::min_element(
            failures.begin(), failures.end(),
            [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
        failures.erase(earliest);
    }
    // Strikes 1 to 4 give bases of 10000, 20000, 40000 and 60000 ms, the last capped down from
    // 80000. A first failure therefore rests for 5000 to 10000 ms.
    const std::uint64_t base =
        std::min(FIRST_COOLDOWN_BASE_MS << (strikes - 1), LONGEST_COOLDOWN_BASE_MS);
    const std::uint64_t half = base / 2;
    const std::uint64_t cooldown = half + random_() % (half + 1);
    failures[address] = Failure{now + std::chrono::milliseconds(cooldown), strikes};
}

void Endpoints::recovered(const SocketAddress& address) {
    std::lock_guard lock(mutex_);
    health_.failures.erase(address);
}

bool Endpoints::cooling(const SocketAddress& address, Instant now) const {
    std::lock_guard lock(mutex_);
    const auto found = health_.failures.find(address);
    return found != health_.failures.end() && found->second.until > now;
}

// Attempt 3 has a base of 1500 ms and waits 1500 to 3000 ms; from attempt 30 on the range stays at
// 15000 to 30000 ms.
std::chrono::milliseconds retry_delay(std::uint64_t attempt, Random& random) {
    const std::uint64_t base =
        RETRY_STEP_MS * std::clamp<std::uint64_t>(attempt, 1, RETRY_ATTEMPT_CAP);
    return std::chrono::milliseconds(base + random() % (base + 1));
}

}  // namespace velmora_algo_tamberline::transport
