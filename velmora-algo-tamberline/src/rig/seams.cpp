/*
 * Backs the clock with the monotonic std::chrono clock and a sleep that blocks the calling thread,
 * and builds consoles from pairs of line sinks.
 */
#include "rig/seams.hpp"

#include <thread>

#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::rig {

Instant SteadyClock::now() {
    return std::chrono::steady_clock::now();
}

void SteadyClock::sleep_for(Duration duration) {
    std::this_thread::sleep_for(duration);
}

Console Console::standard() {
    return Console{[](std::string_view line) { return velmora_runtime::write_out(line); },
                   [](std::string_view line) { return velmora_runtime::write_err(line); }};
}

Console Console::discard() {
    // Returning true makes a dropped line count as written.
    return Console{[](std::string_view) { return true; }, [](std::string_view) { return true; }};
}

}  // namespace velmora_algo_tamberline::rig
