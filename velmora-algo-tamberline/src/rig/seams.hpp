#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace velmora_algo_tamberline::rig {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Where the pool conversation reads the time and sleeps. The program uses SteadyClock; tests
// substitute a virtual clock so that rules measured in seconds run in milliseconds.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    virtual void sleep_for(Duration duration) = 0;
};

// The monotonic system clock and a real sleep. Stateless: any thread.
class SteadyClock final : public Clock {
  public:
    Instant now() override;
    void sleep_for(Duration duration) override;
};

// Where console lines go: one whole line per call, standard output and standard error. A sink
// returns false when the stream refused the line; the conversation ignores that, so a closed
// pipe can never stall mining. Default: velmora_runtime::write_out / write_err.
struct Console {
    std::function<bool(std::string_view)> out;
    std::function<bool(std::string_view)> err;

    static Console standard();
    // Discards everything (for the fuzz target and tests that do not look at the console).
    static Console discard();
};

}  // namespace velmora_algo_tamberline::rig
