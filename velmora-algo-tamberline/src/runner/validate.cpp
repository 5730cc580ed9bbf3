/*
 * Turns the parsed options into a mining plan or into the error of the first check that fails,
 * with hints written for the operator. validate goes from wallet and pool (both skipped for a
 * benchmark) through batch, device count, worker name, GPU list and rig options to the API address
 * and token. The device count has to come before the GPU list, which is checked against it.
 * check_live_options shares the pool and rig checks, so a reload is held to the same rules as a
 * start. The device count, host names and token variable come through Platform, so they can be
 * replaced.
 */
#include "runner/validate.hpp"

#include <algorithm>
#include <cstdlib>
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

using velmora_runtime::Error;
using velmora_runtime::Result;

constexpr std::size_t PAYOUT_ADDRESS_BYTES = 20;
// Used when neither --worker nor the machine gives a name. It goes through the same check as the
// others, so it must stay a valid worker name.
constexpr std::string_view DEFAULT_WORKER = "rig01";

// An option's value as the operator typed it; quoted when a blank or nothing would hide it.
std::string shown(std::string_view value) {
    // rig01 stays as it is, an empty value becomes '' and a value with a space gets quotes around
    // it. Quotes inside the value are not escaped: the result is for reading, not for a shell.
    const bool plain = !value.empty() && value.find_first_of(" \t'\"") == std::string_view::npos;
    return plain ? std::string(value) : fmt::format("'{}'", value);
}

// "0, 1, 2" or, for many, "0..31": the ordinals this machine has.
std::string ordinals(std::uint32_t count) {
    // Four GPUs are still listed one by one (0, 1, 2, 3); five become 0..4.
    if (count > 4) {
        return fmt::format("0..{}", count - 1);
    }
    std::string out;
    for (std::uint32_t ordinal = 0; ordinal < count; ++ordinal) {
        out += fmt::format("{}{}", ordinal == 0 ? "" : ", ", ordinal);
    }
    return out;
}

// Expects at least one GPU: zero would read "0 GPUs ()", so device_list words that case itself.
// One gives "this machine has 1 GPU (0)".
std::string machine_gpus(std::uint32_t count) {
    return fmt::format("this machine has {} GPU{} ({})", count, count == 1 ? "" : "s",
                       ordinals(count));
}

Result<void> check_wallet(const std::string& wallet) {
    // The decoder's error stays the message; the hint adds the value as typed and the expected
    // form.
    const auto address = protocol::fixed<PAYOUT_ADDRESS_BYTES>(wallet);
    if (!address) {
        return std::unexpected(
            Error(address.error())
                .with_hint(fmt::format("--wallet {}: a payout address is 0x and 40 hex digits, "
                                       "e.g. 0x0123456789abcdef0123456789abcdef01234567",
                                       shown(wallet))));
    }
    // Tested on the decoded bytes, so the way the digits were typed plays no part.
    if (std::ranges::all_of(*address, [](std::uint8_t byte) { return byte == 0; })) {
        return std::unexpected(
            Error("zero payout address")
                .with_hint(fmt::format("--wallet {}: the zero address pays nobody; give your own "
                                       "payout address",
                                       shown(wallet))));
    }
    return {};
}

// `what` names the pool in the messages: "pool" or "backup pool"; `option` in the hints.
Result<void> check_pool(const std::string& pool, std::string_view what = "pool",
                        std::string_view option = "--pool") {
    // Exact bytes: the scheme is case-sensitive, and the rest is the connection's concern.
    if (!pool.starts_with("ws://") && !pool.starts_with("wss://")) {
        return std::unexpected(
            Error(fmt::format("{} must be a ws:// or wss:// URL", what))
                .with_hint(fmt::format("{} {}: give ws://HOST:PORT/PATH (plain) or "
                                       "wss://HOST:PORT/PATH (TLS), e.g. "
                                       "wss://pool.example:443/mining",
                                       option, shown(pool))));
    }
    // Nothing would send them, and a password belongs in no command line.
    if (transport::has_user_info(pool)) {
        // The URL holds a secret: the hint does not repeat it.
        return std::unexpected(
            Error(fmt::format("{} URL must not contain a user name or password", what))
                .with_hint(fmt::format("{}: remove the 'user:password@' part; the pool knows "
                                       "this rig by --wallet and --worker",
                                       option)));
    }
    return {};
}

// Gives hints of the form "--batch 0: give 1..16777216, ...": the option, the refused number and
// the valid range.
Error with_value_hint(Error error, std::string_view option, std::uint32_t value,
                      std::string_view valid) {
    return std::move(error).with_hint(fmt::format("{} {}: {}", option, value, valid));
}

// The same pool: equal as the connection would use them (scheme, host in any letter case, port
// with its default, path and query), or the same text when either is no valid pool URL.
bool same_pool(const std::string& a, const std::string& b) {
    // validate does not check --pool for a benchmark, so `a` or `b` may fail to parse here; the
    // comparison of the plain text then decides.
    const auto parsed_a = transport::parse_pool_url(a);
    const auto parsed_b = transport::parse_pool_url(b);
    return parsed_a && parsed_b ? *parsed_a == *parsed_b : a == b;
}

// The options of a rig beyond mining itself, checked after the others.
Result<void> check_rig_options(const Cli& cli) {
    for (std::size_t i = 0; i < cli.backup_pools.size(); ++i) {
        const std::string& backup = cli.backup_pools[i];
        if (auto checked = check_pool(backup, "backup pool", "--backup-pool"); !checked) {
            return checked;
        }
        // Failing over to the same pool would only hide the failure, and the trials of the
        // "primary" would subscribe a second time beside the rig's own connection.
        const auto earlier = cli.backup_pools.begin() + static_cast<std::ptrdiff_t>(i);
        // A backup is compared with --pool and with the backups before it, not with itself or
        // later ones. For backups A, B, A the third is the one reported.
        if (same_pool(backup, cli.pool) ||
            std::any_of(cli.backup_pools.begin(), earlier,
                        [&](const std::string& other) { return same_pool(backup, other); })) {
            return velmora_runtime::fail(
                fmt::format("--backup-pool {} repeats --pool or an earlier --backup-pool",
                            transport::redacted_url(backup)));
        }
    }
    if (cli.failover_after < 1) {
        return std::unexpected(with_value_hint(Error("failover-after must be at least 1"),
                                               "--failover-after", cli.failover_after,
                                               "give 1 or more failed attempts"));
    }
    if (cli.gpu_timeout < 1) {
        return std::unexpected(with_value_hint(Error("gpu-timeout must be at least 1 second"),
                                               "--gpu-timeout", cli.gpu_timeout,
                                               "give 1 or more seconds (default 30)"));
    }
    // Only a given value is tested: leaving --benchmark out passes, --benchmark 0 does not.
    if (cli.benchmark && *cli.benchmark < 1) {
        return std::unexpected(with_value_hint(Error("benchmark must last at least 1 second"),
                                               "--benchmark", *cli.benchmark,
                                               "give 1 or more seconds, e.g. 60"));
    }
    // Both ends are allowed: 30 and 120 pass, 29 and 121 fail. The messages take their numbers
    // from the same constants and follow any change to them.
    if (cli.temp_limit && (*cli.temp_limit < MIN_TEMP_LIMIT || *cli.temp_limit > MAX_TEMP_LIMIT)) {
        return std::unexpected(with_value_hint(
            Error(
                fmt::format("temp-limit must be {}..{} degrees C", MIN_TEMP_LIMIT, MAX_TEMP_LIMIT)),
            "--temp-limit", *cli.temp_limit,
            fmt::format("give {}..{} degrees C, e.g. 83", MIN_TEMP_LIMIT, MAX_TEMP_LIMIT)));
    }
    return {};
}

// The messages spell out the value of MAX_BATCH as text, so a change to the constant must be made
// there too.
Result<void> check_batch(std::uint32_t batch) {
    if (batch < 1 || batch > MAX_BATCH) {
        return std::unexpected(with_value_hint(
            Error("batch must be 1..16777216"), "--batch", batch,
            "give 1..16777216, the largest launch (tuning sizes launches below it)"));
    }
    return {};
}

// Takes the first of --worker, the machine's identity and the default that is not empty, then puts
// whichever it took through one check. An empty --worker counts as not given. The length is
// counted in bytes, so a letter outside ASCII counts as two or more, and is refused anyway.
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
        return std::unexpected(
            Error("worker must be 1..64 letters, digits, dots, dashes or underscores")
                .with_hint(fmt::format("--worker {}: {} bytes; use only A-Z, a-z, 0-9, '.', '-' "
                                       "and '_', at most 64",
                                       shown(worker), worker.size())));
    }
    return worker;
}

// Turns "all" (in any letter case) or a comma-separated list into ascending ordinals without
// repeats: on a machine with three GPUs, "2, 0,2" gives 0 and 2. A piece that is no number fails
// at once; whether the numbers name real GPUs is decided after the whole list has been read.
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
            // For the last piece there is no comma, and npos as the length takes the rest of the
            // text.
            const auto piece =
                gpus.substr(start, comma == std::string_view::npos ? comma : comma - start);
            // Parsed against the full 64-bit range, so that an ordinal such as 5000000000 is not a
            // parse error: it fails below as a GPU this machine does not have, and the hint then
            // lists those it has.
            const auto ordinal = text::parse_decimal(text::trim_white_space(piece),
                                                     std::numeric_limits<std::uint64_t>::max(),
                                                     text::PlusSign::allowed);
            if (!ordinal) {
                return std::unexpected(
                    Error(ordinal.error())
                        .with_hint(fmt::format(
                            "--gpus {}: give GPU numbers separated by commas, or all; {}",
                            shown(gpus),
                            count == 0 ? "no CUDA device found" : machine_gpus(count))));
            }
            devices.push_back(*ordinal);
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
        }
        // unique removes only equal neighbours, so the sort must come first. Dropping repeats
        // before the size test means that a GPU named twice counts once towards MAX_GPUS.
        std::ranges::sort(devices);
        const auto duplicates = std::ranges::unique(devices);
        devices.erase(duplicates.begin(), duplicates.end());
    }
    // True for an empty list as well, which "all" gives on a machine without GPUs; the test for an
    // empty list below covers that case.
    const bool all_present =
        std::ranges::all_of(devices, [count](std::uint64_t ordinal) { return ordinal < count; });
    if (devices.empty() || devices.size() > MAX_GPUS || !all_present) {
        // Three faults share this message and the hint tells them apart. A count of zero goes
        // first because machine_gpus needs at least one GPU; what is left after the test for
        // missing ordinals is a list that is too long.
        Error error("select 1..32 valid GPUs");
        if (count == 0) {
            return std::unexpected(std::move(error).with_hint(
                "no CUDA device found: the driver sees no GPU (does nvidia-smi list any?)"));
        }
        if (!all_present) {
            return std::unexpected(std::move(error).with_hint(
                fmt::format("--gpus {}: {}", shown(gpus), machine_gpus(count))));
        }
        return std::unexpected(std::move(error).with_hint(
            fmt::format("--gpus {}: at most {} GPUs per miner; start a second miner for the others",
                        shown(gpus), MAX_GPUS)));
    }
    return devices;
}

}  // namespace

// Unlike validate, this checks --pool even when --benchmark is given. The wallet, batch, worker
// name, GPU list and API options are not looked at.
Result<void> check_live_options(const Cli& cli) {
    if (auto pool = check_pool(cli.pool); !pool) {
        return pool;
    }
    return check_rig_options(cli);
}

Platform Platform::system() {
    return {
        .count_devices = &velmora_tamberline_cuda::device::Scanner::count,
        .host_names = HostNameSources::system(),
        .api_token_variable =
            [] {
                // getenv needs a zero-terminated name, which the std::string provides; it lives
                // until the end of this statement, long enough for the call.
                const char* value = std::getenv(std::string(status::API_TOKEN_VARIABLE).c_str());
                // A variable that is set but empty gives an empty string, not nullopt. The value
                // is copied at once, since a later change to the environment may invalidate the
                // pointer.
                return value == nullptr ? std::nullopt : std::optional<std::string>(value);
            },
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
    // Only a failed count ends here. A successful count of zero goes on to device_list, which has
    // its own hint for it.
    const auto count = platform.count_devices();
    if (!count) {
        return std::unexpected(
            Error(count.error())
                .with_hint("the miner needs the NVIDIA driver (libcuda.so.1) and a GPU it sees: "
                           "check that nvidia-smi lists the GPUs; without a GPU, see \"Trying it "
                           "without a GPU\" in the README"));
    }
    auto worker = worker_name(cli, platform.host_names);
    if (!worker) {
        return std::unexpected(worker.error());
    }
    auto gpus = device_list(cli.gpus, *count);
    if (!gpus) {
        return std::unexpected(gpus.error());
    }
    // These checks also run for a benchmark, so a bad --backup-pool or --gpu-timeout stops that
    // too.
    if (auto rig = check_rig_options(cli); !rig) {
        return std::unexpected(rig.error());
    }
    std::optional<status::ListenAddress> api;
    if (cli.api) {
        auto address = status::parse_listen_address(*cli.api);
        if (!address) {
            return std::unexpected(
                Error(address.error())
                    .with_hint(fmt::format("--api {}: give HOST:PORT, e.g. 127.0.0.1:4000, "
                                           "localhost:4000 or [::1]:4000",
                                           shown(*cli.api))));
        }
        api = std::move(*address);
    }
    std::optional<status::ApiToken> token;
    // Without this test a token file given alone would be ignored silently, since the token is
    // read only together with --api.
    if (cli.api_token_file && !cli.api) {
        return std::unexpected(
            Error("--api-token-file needs --api: the control routes are served on the --api "
                  "address")
                .with_hint(fmt::format("--api-token-file {}: add --api HOST:PORT, e.g. "
                                       "127.0.0.1:4000",
                                       shown(*cli.api_token_file))));
    }
    // The token variable is consulted only when --api is given, so setting it alone has no effect.
    // The reader may be an empty function, its default in Platform, and calling an empty
    // std::function throws; hence the test before the call.
    if (cli.api) {
        auto read = status::read_api_token(cli.api_token_file, platform.api_token_variable
                                                                   ? platform.api_token_variable()
                                                                   : std::nullopt);
        if (!read) {
            return std::unexpected(read.error());
        }
        token = std::move(*read);
    }
    return MiningPlan{.worker = std::move(*worker),
                      .gpus = std::move(*gpus),
                      .api = std::move(api),
                      .lanes = {},
                      .api_token = std::move(token)};
}

}  // namespace velmora_algo_tamberline::runner
