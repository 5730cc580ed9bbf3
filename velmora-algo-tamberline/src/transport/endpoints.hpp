#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transport/connection.hpp"
#include "transport/resolver.hpp"
#include "transport/socket_address.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::transport {

using Instant = std::chrono::steady_clock::time_point;

// Seams of the address book. The real ones: the steady clock, a std::mt19937_64 seeded from
// std::random_device, and the system resolver. A Random is not thread-safe: one owner at a time.
using Clock = std::function<Instant()>;
using Random = std::function<std::uint64_t()>;

Clock steady_clock_source();
Random system_random();

inline constexpr std::size_t MAX_ADDRESSES = 64;

// `connect`'s errors when no address could be tried because each is cooling down after a
// failure: they name no cause of their own.
inline constexpr std::string_view NO_AVAILABLE_ADDRESS =
    "no available pool IP (DNS empty or failed IPs cooling down)";
inline constexpr std::string_view ADDRESSES_COOLING_DOWN = "pool IPs cooling down";
inline constexpr std::size_t MAX_FAILURE_RECORDS = 128;
inline constexpr std::uint32_t MAX_STRIKES = 4;

struct Failure {
    Instant until;              // not tried before this instant
    std::uint32_t strikes = 0;  // 1 to MAX_STRIKES consecutive failures

    friend bool operator==(const Failure&, const Failure&) = default;
};

struct Health {
    std::unordered_map<SocketAddress, Failure> failures;  // at most MAX_FAILURE_RECORDS
    std::uint64_t rotation = 0;                           // selects the first address tried; wraps
};

// What a successful connect gives: the connection and the address it reached.
struct Connected {
    Connection connection;
    SocketAddress peer;
};

// The pool address book: remembers which addresses of the pool host failed recently and keeps
// them out of use for a growing, randomised cooldown. Used by the pool conversation's thread;
// its record is mutex-guarded and the lock is never held across network I/O or a sleep.
class Endpoints {
  public:
    // Steady clock, system random source and system resolver.
    Endpoints();
    Endpoints(Clock clock, Random random, Resolver resolver = system_resolver());

    Endpoints(const Endpoints&) = delete;
    Endpoints& operator=(const Endpoints&) = delete;

    // Parses the URL, resolves its host and tries the usable addresses in `ordered` order until
    // one connection opens. Errors: the URL's, "missing pool host", for wss "no root certificate
    // could be loaded" (checked before any address is tried), the resolver's, "no
    // available pool IP (DNS empty or failed IPs cooling down)", "connection cancelled" (stop
    // flag set), "pool endpoint {address}: {error chain}" for the last address that failed,
    // "pool IPs cooling down". Every failed address is recorded with `failed`. Blocks for up
    // to TCP_CONNECT_LIMIT + HANDSHAKE_LIMIT per address; the stop flag is honoured within
    // about HANDSHAKE_WAIT during handshakes.
    velmora_runtime::Result<Connected> connect(std::string_view url, const std::atomic<bool>& stop);

    // Sorted (IPv4 first), without duplicates, at most MAX_ADDRESSES, without addresses still
    // cooling down at `now`, rotated left by `rotation`; a non-empty result advances `rotation`.
    std::vector<SocketAddress> ordered(std::vector<SocketAddress> resolved, Instant now);

    // Records a failure: a new strike (up to MAX_STRIKES) and a cooldown of
    // half + R mod (half + 1) ms, half being min(10000 * 2^(strikes-1), 60000) / 2. A failure
    // while the address is cooling down changes nothing. A full book first evicts the record
    // whose cooldown ends first.
    void failed(const SocketAddress& address, Instant now);

    // Forgets the address's record.
    void recovered(const SocketAddress& address);

  private:
    // The tests read the failure records to check cooldowns exactly.
    friend struct EndpointsTestAccess;

    bool cooling(const SocketAddress& address, Instant now) const;

    Clock clock_;
    Resolver resolver_;
    mutable std::mutex mutex_;
    Random random_;  // guarded by mutex_
    Health health_;  // guarded by mutex_
};

// Back-off before connection attempt number `attempt`: base + R mod (base + 1) ms with
// base = 500 ms * min(attempt, 30), or 500 ms for attempt 0.
std::chrono::milliseconds retry_delay(std::uint64_t attempt, Random& random);

}  // namespace velmora_algo_tamberline::transport
