#include <csignal>
#include <exception>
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

    const auto console = velmora_runtime::Console::standard();
    velmora_algo_tamberline::Tamberline runner;
    velmora_runtime::Result<void> outcome;
    // The run's own threads have all been joined by the time anything reaches this point.
    try {
        outcome = runner.run(velmora_runtime::RuntimeServices{}, args);
    } catch (const std::exception& failure) {
        outcome = velmora_runtime::fail("internal error", {failure.what()});
    } catch (...) {
        outcome = velmora_runtime::fail("internal error");
    }
    if (outcome) {
        return 0;
    }
    static_cast<void>(console.err(fmt::format("Error: {}\n", outcome.error().report())));
    // Under the error, on its own line: what to change (the option, what was given, what is
    // valid).
    if (const std::string& hint = outcome.error().hint(); !hint.empty()) {
        static_cast<void>(console.err(fmt::format("{}\n", hint)));
    }
    return 1;
}
