#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "status/board.hpp"
#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::runner {

// How often the reporter looks at the stop flag, and the shortest window it reports.
inline constexpr std::chrono::milliseconds REPORTER_POLL{100};
inline constexpr std::chrono::seconds RATE_WINDOW{10};
// Every this many windows (a minute) each GPU also gets its detail line.
inline constexpr std::uint32_t DETAIL_EVERY = 6;

// "total: {rate} MH/s\n": `count` hashes over `elapsed`, three digits after the point.
std::string total_line(std::uint64_t count, std::chrono::nanoseconds elapsed);

// One window's lines: "GPU {}: {rate} MH/s; accepted {}" for each lane in order (without the
// accepted count in a benchmark), then "total: {rate} MH/s". Each GPU's rate is its hashes over
// `elapsed` with three digits after the point, and the total is the sum of the rates printed
// above it, so the lines always add up.
struct WindowFigures {
    std::uint64_t ordinal = 0;
    std::uint64_t hashes = 0;    // in the window
    std::uint64_t accepted = 0;  // since the start
    std::uint64_t dropped = 0;   // since the start
};
struct ReporterSettings {
    bool debug = false;      // each GPU line is followed by its dropped-share count, when not 0
    bool benchmark = false;  // no pool: no accepted counts
};
std::vector<std::string> window_lines(const std::vector<WindowFigures>& gpus,
                                      std::chrono::nanoseconds elapsed,
                                      const ReporterSettings& settings);

enum class ReporterEnd {
    stopped,        // saw the stop flag
    output_failed,  // a line could not be written; the caller treats it as an abnormal end
};

// The reporter thread's body: every window of at least 10 whole seconds, takes every GPU's hash
// total from the board and prints the window's lines (above) on the console's standard output;
// every DETAIL_EVERY windows also each GPU's detail line. Polls `stop` every 100 ms and ends
// when it is set; also ends at the first line the console refuses. The time spent printing
// belongs to no window; hashes counted meanwhile go to the next one.
ReporterEnd report_status(const status::Board& board, const std::atomic<bool>& stop,
                          velmora_runtime::Clock& clock, const velmora_runtime::Console& console,
                          const ReporterSettings& settings);

}  // namespace velmora_algo_tamberline::runner
