#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rig/hub.hpp"
#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::runner {

// How often the reporter looks at the stop flag, and the shortest window it reports.
inline constexpr std::chrono::milliseconds REPORTER_POLL{100};
inline constexpr std::chrono::seconds RATE_WINDOW{10};

// "total: {rate} MH/s\n": `count` hashes over `elapsed`, three digits after the point.
std::string total_line(std::uint64_t count, std::chrono::nanoseconds elapsed);

enum class ReporterEnd {
    stopped,        // saw the stop flag
    output_failed,  // a line could not be written; the caller treats it as an abnormal end
};

// The reporter thread's body: every window of at least 10 whole seconds, takes the hub's hash
// count (exchanging it with 0) and prints the total rate on the console's standard output. Polls
// `stop` every 100 ms and ends when it is set; also ends at the first line the console refuses.
ReporterEnd report_total_rate(rig::Hub& hub, const std::atomic<bool>& stop,
                              velmora_runtime::Clock& clock,
                              const velmora_runtime::Console& console);

}  // namespace velmora_algo_tamberline::runner
