// velmora-testpool-server: the test pool as a process, for the demo and for trying a miner by
// hand. It serves ws (or wss with --cert and --key) and, until a pool protocol is added, echoes
// every text message back.
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "testpool/pool.hpp"
#include "velmora_runtime/console.hpp"

namespace {

using velmora_runtime::write_err;
using velmora_runtime::write_out;

constexpr std::string_view USAGE =
    "usage: velmora-testpool-server [--host ADDRESS] [--port PORT] [--cert FILE --key FILE]\n";

std::optional<velmora_testpool::Options> parse(int argc, char** argv) {
    velmora_testpool::Options options;
    std::string certificate;
    std::string key;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--host") {
            options.host = value;
        } else if (name == "--port") {
            try {
                const unsigned long port = std::stoul(value);
                if (port > 65535) {
                    return std::nullopt;
                }
                options.port = static_cast<std::uint16_t>(port);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (name == "--cert") {
            certificate = value;
        } else if (name == "--key") {
            key = value;
        } else {
            return std::nullopt;
        }
    }
    if (certificate.empty() != key.empty()) {
        return std::nullopt;
    }
    if (!certificate.empty()) {
        options.tls = velmora_testpool::TlsFiles{certificate, key};
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        static_cast<void>(write_err(USAGE));
        return 2;
    }
    options->hooks.on_text = [](velmora_testpool::Session& session, const std::string& text) {
        session.send_text(text);
    };
    // Blocked before the pool's thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto pool = velmora_testpool::TestPool::start(std::move(*options));
    if (!pool) {
        static_cast<void>(write_err(fmt::format("Error: {:#}\n", pool.error())));
        return 1;
    }
    static_cast<void>(write_out(fmt::format("testpool: listening on {}\n", (*pool)->url())));
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
