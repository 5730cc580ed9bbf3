#include "runner/validate.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "device/scanner.hpp"
#include "protocol/decoders.hpp"
#include "status/listen_address.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"
#include "transport/url.hpp"
#include "velmora_runtime/ascii.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

using velmora_runtime::Result;

constexpr std::size_t PAYOUT_ADDRESS_BYTES = 20;
constexpr std::string_view DEFAULT_WORKER = "rig01";
// A limit below the first is no temperature a working GPU idles at; above the last, past any
// GPU's own shutdown point.
constexpr std::uint32_t MIN_TEMP_LIMIT = 30;
constexpr std::uint32_t MAX_TEMP_LIMIT = 120;

Result<void> check_wallet(const std::string& wallet) {
    const auto address = protocol::fixed<PAYOUT_ADDRESS_BYTES>(wallet);
    if (!address) {
        return std::unexpected(address.error());
    }
    if (std::ranges::all_of(*address, [](std::uint8_t byte) { return byte == 0; })) {
        return velmora_runtime::fail("zero payout address");
    }
    return {};
}

// `what` names the pool in the messages: "pool" or "backup pool".
Result<void> check_pool(const std::string& pool, std::string_view what = "pool") {
    // Exact bytes: the scheme is case-sensitive, and the rest is the connection's concern.
    if (!pool.starts_with("ws://") && !pool.starts_with("wss://")) {
        return velmora_runtime::fail(fmt::format("{} must be a ws:// or wss:// URL", what));
    }
    // Nothing would send them, and a password belongs in no command line.
    if (transport::has_user_info(pool)) {
        return velmora_runtime::fail(
            fmt::format("{} URL must not contain a user name or password", what));
    }
    return {};
}

// The same pool: equal as the connection would use them (scheme, host in any letter case, port
// with its default, path and query), or the same text when either is no valid pool URL.
bool same_pool(const std::string& a, const std::string& b) {
    const auto parsed_a = transport::parse_pool_url(a);
    const auto parsed_b = transport::parse_pool_url(b);
    return parsed_a && parsed_b ? *parsed_a == *parsed_b : a == b;
}

// The options of a rig beyond mining itself, checked after the others.
Result<void> check_rig_options(const Cli& cli) {
    for (std::size_t i = 0; i < cli.backup_pools.size(); ++i) {
        const std::string& backup = cli.backup_pools[i];
        if (auto checked = check_pool(backup, "backup pool"); !checked) {
            return checked;
        }
        // Failing over to the same pool would only hide the failure, and the trials of the
        // "primary" would subscribe a second time beside the rig's own connection.
        const auto earlier = cli.backup_pools.begin() + static_cast<std::ptrdiff_t>(i);
        if (same_pool(backup, cli.pool) ||
            std::any_of(cli.backup_pools.begin(), earlier,
                        [&](const std::string& other) { return same_pool(backup, other); })) {
            return velmora_runtime::fail(
                fmt::format("--backup-pool {} repeats --pool or an earlier --backup-pool",
                            transport::redacted_url(backup)));
        }
    }
    if (cli.failover_after < 1) {
        return velmora_runtime::fail("failover-after must be at least 1");
    }
    if (cli.gpu_timeout < 1) {
        return velmora_runtime::fail("gpu-timeout must be at least 1 second");
    }
    if (cli.api) {
        if (auto address = status::parse_listen_address(*cli.api); !address) {
            return std::unexpected(address.error());
        }
    }
    if (cli.benchmark && *cli.benchmark < 1) {
        return velmora_runtime::fail("benchmark must last at least 1 second");
    }
    if (cli.temp_limit && (*cli.temp_limit < MIN_TEMP_LIMIT || *cli.temp_limit > MAX_TEMP_LIMIT)) {
        return velmora_runtime::fail(
            fmt::format("temp-limit must be {}..{} degrees C", MIN_TEMP_LIMIT, MAX_TEMP_LIMIT));
    }
    return {};
}

Result<void> check_batch(std::uint32_t batch) {
    if (batch < 1 || batch > MAX_BATCH) {
        return velmora_runtime::fail("batch must be 1..16777216");
    }
    return {};
}

Result<std::string> worker_name(const Cli& cli, const HostNameSources& host_names) {
    // Read even when --worker is given, so the host-name sources are consulted on every run.
    std::string identity = machine_identity(host_names);
    std::string worker;
    if (cli.worker && !cli.worker->empty()) {
        worker = *cli.worker;
    } else if (!identity.empty()) {
        worker = std::move(identity);
    } else {
        worker = DEFAULT_WORKER;
    }
    if (worker.empty() || worker.size() > MAX_WORKER_LENGTH ||
        !std::ranges::all_of(worker, is_worker_name_byte)) {
        return velmora_runtime::fail(
            "worker must be 1..64 letters, digits, dots, dashes or underscores");
    }
    return worker;
}

Result<std::vector<std::uint64_t>> device_list(std::string_view gpus, std::uint32_t count) {
    std::vector<std::uint64_t> devices;
    if (velmora_runtime::equal_ignoring_ascii_case(gpus, "all")) {
        for (std::uint32_t ordinal = 0; ordinal < count; ++ordinal) {
            devices.push_back(ordinal);
        }
    } else {
        // Every piece counts, empty ones too (",1" and "1," fail on their empty piece).
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = gpus.find(',', start);
            const auto piece =
                gpus.substr(start, comma == std::string_view::npos ? comma : comma - start);
            const auto ordinal = text::parse_decimal(text::trim_white_space(piece),
                                                     std::numeric_limits<std::uint64_t>::max(),
                                                     text::PlusSign::allowed);
            if (!ordinal) {
                return std::unexpected(ordinal.error());
            }
            devices.push_back(*ordinal);
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
        }
        std::ranges::sort(devices);
        const auto duplicates = std::ranges::unique(devices);
        devices.erase(duplicates.begin(), duplicates.end());
    }
    const bool all_present =
        std::ranges::all_of(devices, [count](std::uint64_t ordinal) { return ordinal < count; });
    if (devices.empty() || devices.size() > MAX_GPUS || !all_present) {
        return velmora_runtime::fail("select 1..32 valid GPUs");
    }
    return devices;
}

}  // namespace

Platform Platform::system() {
    return {
        .count_devices = &velmora_tamberline_cuda::device::Scanner::count,
        .host_names = HostNameSources::system(),
    };
}

Result<MiningPlan> validate(const Cli& cli, const Platform& platform) {
    // A benchmark pays nobody and talks to no pool.
    if (!cli.benchmark) {
        if (auto wallet = check_wallet(cli.wallet); !wallet) {
            return std::unexpected(wallet.error());
        }
        if (auto pool = check_pool(cli.pool); !pool) {
            return std::unexpected(pool.error());
        }
    }
    if (auto batch = check_batch(cli.batch); !batch) {
        return std::unexpected(batch.error());
    }
    const auto count = platform.count_devices();
    if (!count) {
        return std::unexpected(count.error());
    }
    auto worker = worker_name(cli, platform.host_names);
    if (!worker) {
        return std::unexpected(worker.error());
    }
    auto gpus = device_list(cli.gpus, *count);
    if (!gpus) {
        return std::unexpected(gpus.error());
    }
    if (auto rig = check_rig_options(cli); !rig) {
        return std::unexpected(rig.error());
    }
    return MiningPlan{.worker = std::move(*worker), .gpus = std::move(*gpus)};
}

}  // namespace velmora_algo_tamberline::runner
