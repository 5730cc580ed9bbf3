#include "runner/reporter.hpp"

#include <fmt/format.h>

namespace velmora_algo_tamberline::runner {

std::string total_line(std::uint64_t count, std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return fmt::format("total: {:.3f} MH/s\n", static_cast<double>(count) / seconds / 1e6);
}

ReporterEnd report_total_rate(rig::Hub& hub, const std::atomic<bool>& stop,
                              velmora_runtime::Clock& clock,
                              const velmora_runtime::Console& console) {
    auto window_start = clock.now();
    while (!stop.load(std::memory_order_relaxed)) {
        clock.sleep_for(REPORTER_POLL);
        if (clock.now() - window_start < RATE_WINDOW) {
            continue;
        }
        const std::uint64_t count = hub.hashes.exchange(0, std::memory_order_relaxed);
        const auto elapsed = clock.now() - window_start;
        if (!console.out(total_line(count, elapsed))) {
            return ReporterEnd::output_failed;
        }
        // The time spent printing belongs to no window.
        window_start = clock.now();
    }
    return ReporterEnd::stopped;
}

}  // namespace velmora_algo_tamberline::runner
