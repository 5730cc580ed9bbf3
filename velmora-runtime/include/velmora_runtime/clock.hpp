#pragma once

#include <chrono>

namespace velmora_runtime {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Where timed loops read the time and sleep. The program uses SteadyClock; tests substitute a
// virtual clock so that rules measured in seconds run in milliseconds.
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

}  // namespace velmora_runtime
