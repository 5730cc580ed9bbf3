#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::rig {

// Lines of one kind that a pool can make the miner print as often as it likes (pauses,
// rejections, reconnects). Up to LINE_BURST of them print at once, then one per
// LINE_REFILL; the ones held back are counted and reported in one line, "pool: {n} more {kind}
// lines suppressed", as soon as the kind may print again. One thread only.
class LineLimiter {
  public:
    static constexpr std::size_t LINE_BURST = 10;
    static constexpr std::chrono::seconds LINE_REFILL{1};

    enum class Stream { out, err };

    LineLimiter(std::string kind, Stream stream);

    // Prints `line` unless the kind is over its budget at `now`.
    void print(const velmora_runtime::Console& console, std::string_view line,
               velmora_runtime::Instant now);
    // Reports what was held back once the budget allows a line again.
    void flush(const velmora_runtime::Console& console, velmora_runtime::Instant now);

  private:
    void refill(velmora_runtime::Instant now);
    void write(const velmora_runtime::Console& console, std::string_view line) const;

    std::string kind_;
    Stream stream_;
    std::size_t tokens_ = LINE_BURST;
    bool started_ = false;
    velmora_runtime::Instant refilled_at_{};
    std::uint64_t suppressed_ = 0;
};

// The shortest interval between two "new job" lines: a pool may send jobs every second.
inline constexpr std::chrono::seconds JOB_LINE_INTERVAL{10};

// The limited kinds of pool line, kept for the whole run so that reconnecting resets nothing.
struct PoolLines {
    LineLimiter pauses{"pause", LineLimiter::Stream::out};
    LineLimiter rejections{"rejection", LineLimiter::Stream::err};
    LineLimiter reconnects{"reconnect", LineLimiter::Stream::err};
    // When the last "new job" line was printed; none before the first.
    std::optional<velmora_runtime::Instant> last_job_line;

    void flush(const velmora_runtime::Console& console, velmora_runtime::Instant now) {
        pauses.flush(console, now);
        rejections.flush(console, now);
        reconnects.flush(console, now);
    }
};

}  // namespace velmora_algo_tamberline::rig
