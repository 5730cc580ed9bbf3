/*
 * Reads the monotonic clock and blocks the calling thread for at least the given duration.
 */
#include "velmora_runtime/clock.hpp"

#include <thread>

namespace velmora_runtime {

Instant SteadyClock::now() {
    return std::chrono::steady_clock::now();
}

void SteadyClock::sleep_for(Duration duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace velmora_runtime
