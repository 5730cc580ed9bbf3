// Counts the CUDA devices as the miner does, N times (argument 1, default 1), printing
// "devices <n>" per count, or "Error: <report>" and exit status 1 at the first failure. The
// device tests run it in a child process so that each case gets a fresh driver and its own
// library path.

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "device/scanner.hpp"
#include "velmora_runtime/console.hpp"

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int i = 0; i < repeats; ++i) {
        const auto count = velmora_tamberline_cuda::device::Scanner::count();
        if (!count) {
            static_cast<void>(velmora_runtime::Console::standard().err(
                fmt::format("Error: {}\n", count.error().report())));
            return 1;
        }
        static_cast<void>(
            velmora_runtime::Console::standard().out(fmt::format("devices {}\n", *count)));
    }
    return 0;
}
