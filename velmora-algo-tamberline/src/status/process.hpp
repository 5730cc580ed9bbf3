#pragma once

#include <string_view>

#include "status/snapshot.hpp"

namespace velmora_algo_tamberline::status {

// What the figures in /proc/self/stat are counted in on this system.
struct ProcessUnits {
    double clock_ticks_per_second = 100.0;
    double page_bytes = 4096.0;
    // When the system booted, in seconds since the Unix epoch ("btime" in /proc/stat).
    double boot_time_seconds = 0.0;
};

// This process's figures, read from /proc/self and its resource limits at each call (so once
// per scrape). A figure whose source cannot be read is left out. Any thread.
ProcessStatus read_process();

// The CPU time, memory and start time in the text of /proc/self/stat. A text that is not
// such a line gives no figure.
ProcessStatus parse_process_stat(std::string_view stat, const ProcessUnits& units);

}  // namespace velmora_algo_tamberline::status
