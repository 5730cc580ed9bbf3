// velmora-testpool-server: the test pool as a process, for the demo and for trying a miner by
// hand. It serves the pool protocol over ws (or wss with --cert and --key), deals jobs from the
// options, verifies every share with the CPU hash and prints a summary of what it accepted when
// it ends (SIGINT or SIGTERM).
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/decoders.hpp"
#include "testpool/protocol.hpp"
#include "velmora_runtime/console.hpp"

namespace {

// The process's lines; a closed pipe only means nobody listens any more.
void write_out(std::string_view line) {
    static_cast<void>(velmora_runtime::Console::standard().out(line));
}
void write_err(std::string_view line) {
    static_cast<void>(velmora_runtime::Console::standard().err(line));
}
using velmora_testpool::ShareRecord;
using velmora_testpool::Verdict;

constexpr std::string_view USAGE =
    "usage: velmora-testpool-server [--host ADDRESS] [--port PORT] [--cert FILE --key FILE]\n"
    "         [--nonce-start N] [--nonce-end N] [--share-target N] [--target N]\n"
    "         [--job-every SECONDS] [--log-shares]\n"
    "  numbers are decimal or 0x hex; --target is the block target; --job-every 0 deals one\n"
    "  job per connection only; --log-shares prints every share as it is judged\n";

struct ServerOptions {
    velmora_testpool::ProtocolOptions pool;
    bool log_shares = false;
};

std::optional<std::uint16_t> port_number(const std::string& text) {
    try {
        std::size_t used = 0;
        const unsigned long port = std::stoul(text, &used);
        if (used != text.size() || port > 65535) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<unsigned long> seconds(const std::string& text) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used);
        return used == text.size() ? std::optional(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ServerOptions> parse(int argc, char** argv) {
    ServerOptions options;
    auto& pool = options.pool;
    std::string certificate;
    std::string key;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--log-shares") {
            options.log_shares = true;
            continue;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        velmora_testpool::Uint256* number = nullptr;
        if (name == "--host") {
            pool.transport.host = value;
        } else if (name == "--port") {
            const auto port = port_number(value);
            if (!port) {
                return std::nullopt;
            }
            pool.transport.port = *port;
        } else if (name == "--cert") {
            certificate = value;
        } else if (name == "--key") {
            key = value;
        } else if (name == "--job-every") {
            const auto every = seconds(value);
            if (!every) {
                return std::nullopt;
            }
            pool.job_cadence = std::chrono::seconds(*every);
        } else if (name == "--nonce-start") {
            number = &pool.job.nonce_start;
        } else if (name == "--nonce-end") {
            number = &pool.job.nonce_end;
        } else if (name == "--share-target") {
            number = &pool.job.share_target;
        } else if (name == "--target") {
            number = &pool.job.target;
        } else {
            return std::nullopt;
        }
        if (number != nullptr) {
            const auto decoded = velmora_algo_tamberline::protocol::uint(value);
            if (!decoded) {
                return std::nullopt;
            }
            *number = *decoded;
        }
    }
    if (certificate.empty() != key.empty()) {
        return std::nullopt;
    }
    if (!certificate.empty()) {
        pool.transport.tls = velmora_testpool::TlsFiles{certificate, key};
    }
    return options;
}

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::accepted:
            return "accepted";
        case Verdict::candidate:
            return "accepted as block candidate";
        case Verdict::rejected:
            return "rejected";
    }
    return "";
}

void print_share(const ShareRecord& share) {
    const std::string gpu = share.gpu ? std::to_string(*share.gpu) : "?";
    const std::string why = share.error.empty() ? "" : fmt::format(" ({})", share.error);
    static_cast<void>(
        write_out(fmt::format("testpool: GPU {} share {} {} {}{}\n", gpu, share.job_id, share.nonce,
                              verdict_name(share.verdict), why)));
}

void print_summary(const velmora_testpool::Summary& summary) {
    static_cast<void>(write_out(fmt::format(
        "testpool: {} connections; {} shares accepted ({} block candidates), {} rejected\n",
        summary.connections, summary.accepted, summary.candidates, summary.rejected)));
    for (const auto& [gpu, accepted] : summary.accepted_by_gpu) {
        static_cast<void>(write_out(fmt::format("testpool: GPU {}: {} accepted\n", gpu, accepted)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        static_cast<void>(write_err(USAGE));
        return 2;
    }
    if (options->log_shares) {
        options->pool.on_share = print_share;
    }
    // Blocked before the pool's threads start, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto pool = velmora_testpool::ProtocolPool::start(std::move(options->pool));
    if (!pool) {
        static_cast<void>(write_err(fmt::format("Error: {:#}\n", pool.error())));
        return 1;
    }
    static_cast<void>(write_out(fmt::format("testpool: listening on {}\n", (*pool)->url())));
    int received = 0;
    sigwait(&signals, &received);
    print_summary((*pool)->summary());
    return 0;
}
