#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tamberline.hpp"
#include "velmora_runtime/console.hpp"

int main(int argc, char** argv) {
    // A write to a closed socket or pipe must fail with an error value, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Raw bytes, program path included; arguments that are not UTF-8 pass through unchanged.
    std::vector<std::string> args(argv, argv + argc);

    velmora_algo_tamberline::Tamberline runner;
    auto outcome = runner.run(velmora_runtime::RuntimeServices{}, args);
    if (outcome) {
        return 0;
    }
    static_cast<void>(velmora_runtime::Console::standard().err(
        fmt::format("Error: {}\n", outcome.error().report())));
    return 1;
}
