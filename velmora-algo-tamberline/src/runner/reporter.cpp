/*
 * A polling loop turns the board's running hash totals into rates per window by remembering each
 * lane's previous total. The formatting is kept in pure functions that work in whole thousandths
 * of a MH/s, so sums are made on the very numbers that get printed. A refused line ends the loop
 * through its return value.
 */
#include "runner/reporter.hpp"

#include <cmath>

#include <fmt/format.h>

#include "runner/status_lines.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

// A rate in thousandths of a MH/s, as the lines print it.
std::uint64_t milli_mhs(std::uint64_t count, std::chrono::nanoseconds elapsed) {
    // Hashes per second divided by 1e3 are thousandths of a MH/s: 250,000,000 hashes in 10 s give
    // 25,000, printed as 25.000. The elapsed time must not be zero.
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(count) / seconds / 1e3));
}

// The padding keeps the fraction in place: 25007 gives 25.007, not 25.7.
std::string mhs_text(std::uint64_t milli) {
    return fmt::format("{}.{:03}", milli / 1000, milli % 1000);
}

}  // namespace

std::string total_line(std::uint64_t count, std::chrono::nanoseconds elapsed) {
    return fmt::format("total: {} MH/s\n", mhs_text(milli_mhs(count, elapsed)));
}

std::vector<std::string> window_lines(const std::vector<WindowFigures>& gpus,
                                      std::chrono::nanoseconds elapsed,
                                      const ReporterSettings& settings) {
    std::vector<std::string> lines;
    std::uint64_t total = 0;
    for (const WindowFigures& gpu : gpus) {
        const std::uint64_t rate = milli_mhs(gpu.hashes, elapsed);
        // Adds the rounded rates, not the hashes. Two GPUs at 1000.4 thousandths each print 1.000
        // and total 2.000, where rounding the raw sum would print 2.001.
        total += rate;
        lines.push_back(settings.benchmark
                            ? fmt::format("GPU {}: {} MH/s\n", gpu.ordinal, mhs_text(rate))
                            : fmt::format("GPU {}: {} MH/s; accepted {}\n", gpu.ordinal,
                                          mhs_text(rate), gpu.accepted));
        if (settings.debug && gpu.dropped != 0) {
            lines.push_back(fmt::format("GPU {}: ordinary shares dropped under backpressure {}\n",
                                        gpu.ordinal, gpu.dropped));
        }
    }
    lines.push_back(fmt::format("total: {} MH/s\n", mhs_text(total)));
    return lines;
}

ReporterEnd report_status(const status::Board& board, const std::atomic<bool>& stop,
                          velmora_runtime::Clock& clock, const velmora_runtime::Console& console,
                          const ReporterSettings& settings) {
    auto window_start = clock.now();
    auto detail_start = window_start;
    std::vector<std::uint64_t> hashes_before(board.lanes(), 0);
    std::vector<std::uint64_t> accepted_before(board.lanes(), 0);
    const auto say = [&console](const std::string& line) { return console.out(line); };
    // A stop seen here discards the unfinished window, so no rate over a shorter time is printed.
    for (std::uint32_t window = 1; !stop.load(std::memory_order_relaxed);) {
        clock.sleep_for(REPORTER_POLL);
        const auto window_end = clock.now();
        // Measured on the clock, not by counting polls, so sleeps that overrun only lengthen the
        // window and the rate is still divided by the real time.
        if (window_end - window_start < RATE_WINDOW) {
            continue;
        }
        const status::Snapshot figures = board.snapshot(window_end);
        std::vector<WindowFigures> gpus;
        for (std::size_t lane = 0; lane < figures.gpus.size(); ++lane) {
            const status::GpuStatus& gpu = figures.gpus[lane];
            // The subtraction is unsigned, so it relies on a lane's hash total never going down.
            // The first window counts from zero.
            gpus.push_back(WindowFigures{.ordinal = gpu.ordinal,
                                         .hashes = gpu.hashes - hashes_before[lane],
                                         .accepted = gpu.accepted,
                                         .dropped = gpu.dropped});
            hashes_before[lane] = gpu.hashes;
        }
        for (const std::string& line : window_lines(gpus, window_end - window_start, settings)) {
            if (!say(line)) {
                return ReporterEnd::output_failed;
            }
        }
        // Windows count from 1, so the first detail lines follow the sixth window. The minutes are
        // measured too, about 1.0 for six windows of 10 s.
        if (window % DETAIL_EVERY == 0 && !settings.benchmark) {
            const double minutes =
                std::chrono::duration<double>(window_end - detail_start).count() / 60.0;
            detail_start = window_end;
            for (std::size_t lane = 0; lane < figures.gpus.size(); ++lane) {
                const status::GpuStatus& gpu = figures.gpus[lane];
                if (!say(detail_line(gpu, figures.pool, accepted_before[lane], minutes))) {
                    return ReporterEnd::output_failed;
                }
                // Updated only with a detail line, so the next one compares against the count at
                // the previous detail line, not the previous window.
                accepted_before[lane] = gpu.accepted;
            }
        }
        ++window;
        window_start = clock.now();
    }
    return ReporterEnd::stopped;
}

}  // namespace velmora_algo_tamberline::runner
