// velmora-scenario-pool: the test pool as a process that plays one scripted scenario against a
// miner, for bench/fault-matrix and bench/soak. It prints "url <pool url>" (and, for the TLS
// scenario, "cafile <certificate>") on its first lines, plays the scenario until SIGINT, SIGTERM
// or --duration, and then prints "stat <name> <value>" lines about what it saw.
//
// Scenarios:
//   normal                the pool as it should be
//   silent                never answers a handshake
//   tls-mismatch          a certificate for another host name
//   oversize              a 20 KiB message after the subscription
//   garbage               text that is not JSON
//   wrong-subscription    another protocol version
//   no-answers            never answers a request
//   exhausted             a job of 2^16 nonces
//   exhausted-large       a job of 2^22 nonces: a second or so of work per stand-in GPU
//   tiny-range            a job of one nonce: fewer than any two GPUs can split
//   flood-small           after the first job, small messages without pause: answers for ids
//                         the miner never sent and notifications of an unknown method
//   flood-max             the same with messages of exactly 16384 bytes of valid JSON
//   unknown-ids           every answer preceded by copies for ids the miner never sent
//   slow-loris            every message written one byte at a time, 20 ms apart (partial
//                         frames on the wire)
//   fragmented            every message in frames of at most 16 payload bytes
//   hostile-text          control, escape and bidi characters in job ids, a pause and a cancel
//                         reason, the error of every share answer (all rejected) and of every
//                         job answer (all refused)
//   hostile-subscription  a failing subscription answer full of such characters
//   unanswered-candidates every share a block candidate, and no share ever answered: the
//                         miner's acknowledgment time-out ends each connection with
//                         candidates unanswered
//   no-work               accepts the subscription but deals no job and refuses job requests
//   bad-jobs              deals only jobs the miner refuses (a zero block target)
//   soak                  rotates jobs, pauses, cancels, drops connections and refuses
//                         handshakes on a schedule; checks every candidate in sampled windows of
//                         the scanned ranges was submitted
// The stats: connections, shares_received, accepted, candidates, rejected, flood_messages, and
// for the soak the window_* figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testpool/certificate.hpp"
#include "testpool/encoding.hpp"
#include "testpool/protocol.hpp"
#include "velmora_runtime/console.hpp"

namespace {

namespace testpool = velmora_testpool;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The scripts read these lines; a closed pipe only means nobody listens any more.
void say(std::string_view line) {
    static_cast<void>(velmora_runtime::Console::standard().out(line));
}
void complain(std::string_view line) {
    static_cast<void>(velmora_runtime::Console::standard().err(line));
}

constexpr std::string_view USAGE =
    "usage: velmora-scenario-pool --scenario NAME [--port PORT] [--duration SECONDS] [--seed N]\n"
    "  NAME: normal silent tls-mismatch oversize garbage wrong-subscription no-answers\n"
    "        exhausted exhausted-large tiny-range flood-small flood-max unknown-ids slow-loris\n"
    "        fragmented hostile-text hostile-subscription unanswered-candidates no-work\n"
    "        bad-jobs soak\n";

struct Settings {
    std::string scenario;
    std::optional<seconds> duration;
    std::uint64_t seed = 1;
    std::uint16_t port = 0;  // 0: any free port
};

std::optional<Settings> parse(int argc, char** argv) {
    Settings settings;
    if (argc % 2 == 0) {
        return std::nullopt;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string_view value = argv[i + 1];
        if (name == "--scenario") {
            settings.scenario = value;
        } else if (name == "--duration") {
            const auto duration = testpool::parse_unsigned(value);
            if (!duration) {
                return std::nullopt;
            }
            settings.duration = seconds(*duration);
        } else if (name == "--port") {
            const auto port = testpool::parse_unsigned(value, 65535);
            if (!port) {
                return std::nullopt;
            }
            settings.port = static_cast<std::uint16_t>(*port);
        } else if (name == "--seed") {
            const auto seed = testpool::parse_unsigned(value);
            if (!seed) {
                return std::nullopt;
            }
            settings.seed = *seed;
        } else {
            return std::nullopt;
        }
    }
    if (settings.scenario.empty()) {
        return std::nullopt;
    }
    return settings;
}

// A job whose shares come one in 2^14 nonces and block candidates one in 2^18: frequent enough
// for back-pressure and for candidates in every sampled window, rare enough that candidates
// stay within the miner's send limits.
testpool::JobTemplate soak_job(std::mt19937_64& random) {
    testpool::JobTemplate job = testpool::default_job();
    for (auto& byte : job.challenge) {
        byte = static_cast<std::uint8_t>(random());
    }
    job.share_target = {};
    job.share_target[1] = 0x04;  // 2^242
    job.target = {};
    job.target[2] = 0x40;  // 2^238
    job.nonce_start = {};
    job.nonce_end = {};
    for (std::size_t i = 24; i < 32; ++i) {
        job.nonce_end[i] = 0xFF;  // 2^64 nonces
    }
    return job;
}

// Nonce arithmetic on the low 64 bits: the soak's jobs never leave them.
std::uint64_t low64(const testpool::Uint256& value) {
    std::uint64_t out = 0;
    for (std::size_t i = 24; i < 32; ++i) {
        out = (out << 8) | value[i];
    }
    return out;
}

testpool::Uint256 from64(std::uint64_t value) {
    testpool::Uint256 out{};
    for (std::size_t i = 32; i-- > 24;) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
    return out;
}

struct Window {
    const testpool::JobTemplate* job = nullptr;
    std::uint64_t lo = 0;  // first and last nonce hashed
    std::uint64_t hi = 0;
    std::vector<std::uint64_t> shares;      // received in [lo, hi]
    std::vector<std::uint64_t> candidates;  // received in [lo, hi]
};

struct WindowResult {
    std::uint64_t nonces = 0;
    std::uint64_t shares = 0, shares_received = 0;
    std::uint64_t candidates = 0, candidates_received = 0;
};

// Hashes every nonce of the window: what a GPU that scanned it must have found.
WindowResult check(const Window& window) {
    WindowResult result;
    result.nonces = window.hi - window.lo + 1;
    for (std::uint64_t n = window.lo;; ++n) {
        const auto digest = testpool::share_digest(*window.job, from64(n));
        if (testpool::below(digest, window.job->share_target)) {
            ++result.shares;
            const bool candidate = testpool::below(digest, window.job->target);
            result.candidates += candidate ? 1 : 0;
            const bool seen = std::binary_search(window.shares.begin(), window.shares.end(), n);
            result.shares_received += seen ? 1 : 0;
            result.candidates_received += candidate && seen ? 1 : 0;
        }
        if (n == window.hi) {
            break;
        }
    }
    return result;
}

// Every nonce between the lowest and the highest share a GPU submitted for one job was scanned
// while that job was current, so every share in there was found, and every block candidate in
// there must have reached the pool (ordinary shares may be dropped under back-pressure). A
// random part of at most 2^20 nonces of each such range is hashed again here.
void verify_windows(const testpool::ProtocolPool& pool, std::mt19937_64& random) {
    const auto log = pool.log();
    std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint64_t>> found;
    for (const auto& share : log.shares) {
        if (!share.gpu || share.verdict == testpool::Verdict::rejected) {
            continue;
        }
        auto nonce = testpool::parse_nonce(share.nonce);
        if (!nonce) {
            continue;
        }
        found[{share.job_id, *share.gpu}].push_back(low64(*nonce));
    }
    constexpr std::uint64_t SAMPLE = std::uint64_t{1} << 20;
    WindowResult total;
    std::size_t windows = 0;
    for (auto& [key, nonces] : found) {
        const auto job = pool.dealt_job(key.first);
        if (!job || nonces.size() < 2) {
            continue;
        }
        std::sort(nonces.begin(), nonces.end());
        Window window;
        window.job = &*job;
        window.lo = nonces.front();
        window.hi = nonces.back();
        if (window.hi - window.lo >= SAMPLE) {
            const std::uint64_t span = window.hi - window.lo - SAMPLE + 1;
            window.lo += random() % span;
            window.hi = window.lo + SAMPLE - 1;
        }
        window.shares = nonces;
        const WindowResult result = check(window);
        total.nonces += result.nonces;
        total.shares += result.shares;
        total.shares_received += result.shares_received;
        total.candidates += result.candidates;
        total.candidates_received += result.candidates_received;
        ++windows;
    }
    say(fmt::format("stat windows_checked {}\n", windows));
    say(fmt::format("stat window_nonces {}\n", total.nonces));
    say(fmt::format("stat window_shares {}\n", total.shares));
    say(fmt::format("stat window_shares_received {}\n", total.shares_received));
    say(fmt::format("stat window_candidates {}\n", total.candidates));
    say(fmt::format("stat window_candidates_received {}\n", total.candidates_received));
}

void print_summary(const testpool::ProtocolPool& pool) {
    const auto summary = pool.summary();
    say(fmt::format("stat connections {}\n", summary.connections));
    say(fmt::format("stat shares_received {}\n", summary.shares));
    say(fmt::format("stat accepted {}\n", summary.accepted));
    say(fmt::format("stat candidates {}\n", summary.candidates));
    say(fmt::format("stat rejected {}\n", summary.rejected));
    say(fmt::format("stat flood_messages {}\n", summary.flood_messages));
}

// The soak's schedule, one step per second of a 60-second cycle; every other second passes.
void soak_step(testpool::ProtocolPool& pool, std::uint64_t second, std::mt19937_64& random) {
    const auto deal = [&] {
        pool.set_job(soak_job(random));
        pool.deal_job();
    };
    switch (second % 60) {
        case 7:
        case 14:
        case 28:
        case 42:
        case 57:
            deal();
            break;
        case 20:
            pool.pause(json("maintenance"));
            break;
        case 23:
            deal();
            break;
        case 33:
            pool.cancel(json("switch"));
            break;
        case 35:
            deal();
            break;
        case 45:
            pool.transport().drop();
            break;
        case 50:
            pool.transport().admit(testpool::Admission::refuse);
            break;
        case 54:
            pool.transport().admit(testpool::Admission::websocket);
            break;
        default:
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = parse(argc, argv);
    if (!settings) {
        complain(std::string(USAGE));
        return 2;
    }
    const std::string& scenario = settings->scenario;
    std::mt19937_64 random(settings->seed);

    testpool::ProtocolOptions options;
    options.transport.port = settings->port;
    std::optional<testpool::TempDirectory> certificates;
    std::string host = "127.0.0.1";
    if (scenario == "tls-mismatch") {
        auto directory = testpool::TempDirectory::create();
        if (!directory) {
            complain(fmt::format("scenario-pool: {:#}\n", directory.error()));
            return 1;
        }
        certificates.emplace(std::move(*directory));
        auto files =
            testpool::make_self_signed(certificates->path(), "other", {"DNS:other-host.invalid"});
        if (!files) {
            complain(fmt::format("scenario-pool: {:#}\n", files.error()));
            return 1;
        }
        options.transport.tls = *files;
        host = "localhost";
    } else if (scenario == "wrong-subscription") {
        options.subscribe = testpool::SubscribeAnswer::other_protocol;
    } else if (scenario == "no-answers") {
        options.subscribe = testpool::SubscribeAnswer::withhold;
    } else if (scenario == "exhausted") {
        options.job.nonce_start = {};
        options.job.nonce_end = {};
        options.job.nonce_end[30] = 0xFF;
        options.job.nonce_end[31] = 0xFF;
    } else if (scenario == "exhausted-large") {
        // 2^22 nonces: a second or so of work for a stand-in GPU.
        options.job.nonce_start = {};
        options.job.nonce_end = {};
        options.job.nonce_end[29] = 0x3F;
        options.job.nonce_end[30] = 0xFF;
        options.job.nonce_end[31] = 0xFF;
    } else if (scenario == "no-work") {
        // Accepts the subscription, deals no job and refuses every job request.
        options.job_on_subscribe = false;
        options.job_answer = testpool::JobAnswer::error;
    } else if (scenario == "bad-jobs") {
        // Every job it deals has a block target the miner refuses.
        options.job.target = {};
    } else if (scenario == "tiny-range") {
        options.job.nonce_start = {};
        options.job.nonce_start[31] = 0x07;
        options.job.nonce_end = options.job.nonce_start;
    } else if (scenario == "flood-small" || scenario == "flood-max") {
        options.flood =
            scenario == "flood-small" ? testpool::Flood::small : testpool::Flood::maximum;
    } else if (scenario == "unknown-ids") {
        options.unknown_ids = true;
    } else if (scenario == "slow-loris") {
        options.transport.wire.trickle_bytes = 1;
        options.transport.wire.trickle_pause = milliseconds(20);
    } else if (scenario == "fragmented") {
        options.transport.wire.fragment = 16;
    } else if (scenario == "hostile-text") {
        options.hostile_text = true;
        options.share_answer = testpool::ShareAnswer::reject;
        options.job_answer = testpool::JobAnswer::error;
    } else if (scenario == "hostile-subscription") {
        options.subscribe = testpool::SubscribeAnswer::hostile_protocol;
    } else if (scenario == "unanswered-candidates") {
        options.job = soak_job(random);
        options.job.target = options.job.share_target;
        options.share_answer = testpool::ShareAnswer::withhold;
    } else if (scenario == "soak") {
        options.job = soak_job(random);
        // The window check at the end needs every share and every job of the run.
        options.limits.shares = std::numeric_limits<std::size_t>::max();
        options.limits.jobs = std::numeric_limits<std::size_t>::max();
    } else if (scenario != "normal" && scenario != "silent" && scenario != "oversize" &&
               scenario != "garbage") {
        complain(std::string(USAGE));
        return 2;
    }

    // Signals are taken synchronously by the loop below, not by a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto started = testpool::ProtocolPool::start(options);
    if (!started) {
        complain(fmt::format("scenario-pool: {:#}\n", started.error()));
        return 1;
    }
    testpool::ProtocolPool& pool = **started;
    if (scenario == "silent") {
        pool.transport().admit(testpool::Admission::silent);
    }
    const std::uint16_t port = pool.transport().port();
    say(fmt::format("url {}://{}:{}/mining\n", options.transport.tls ? "wss" : "ws", host, port));
    if (options.transport.tls) {
        say(fmt::format("cafile {}\n", options.transport.tls->certificate.string()));
    }

    const auto start = steady_clock::now();
    std::size_t acted_on = 0;
    std::uint64_t last_second = 0;
    const timespec slice{0, 20'000'000};
    for (;;) {
        if (sigtimedwait(&signals, nullptr, &slice) > 0) {
            break;
        }
        const auto elapsed = steady_clock::now() - start;
        if (settings->duration && elapsed >= *settings->duration) {
            break;
        }
        if (scenario == "oversize" || scenario == "garbage") {
            const std::size_t connections = pool.transport().record().handshakes();
            if (connections > acted_on) {
                acted_on = connections;
                // Give the subscription answer a moment to go first.
                std::this_thread::sleep_for(milliseconds(50));
                pool.transport().send_text(scenario == "oversize"
                                               ? std::string(20 * 1024, 'x')
                                               : std::string(R"({"method":"mining.notify",)"));
            }
        }
        if (scenario == "soak") {
            const auto second =
                static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(elapsed).count());
            while (last_second < second) {
                ++last_second;
                soak_step(pool, last_second, random);
            }
        }
    }

    print_summary(pool);
    if (scenario == "soak") {
        verify_windows(pool, random);
    }
    return 0;
}
