#pragma once

// Shared pieces of the runner's unit tests: a virtual clock and 256-bit values from integers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "eventually.hpp"
#include "protocol/uint256.hpp"
#include "velmora_runtime/clock.hpp"

namespace velmora_algo_tamberline::runner::test {

using velmora_test::eventually;

// Time that moves only when the code under test sleeps (or a test advances it), so rules
// measured in seconds run instantly and exactly. `on_sleep` runs after each sleep with the
// number of sleeps so far; tests use it to act at a chosen moment. One thread only.
class VirtualClock final : public velmora_runtime::Clock {
  public:
    velmora_runtime::Instant now() override { return now_; }
    void sleep_for(velmora_runtime::Duration duration) override {
        now_ += duration;
        ++sleeps_;
        if (on_sleep) {
            on_sleep(sleeps_);
        }
    }
    void advance(velmora_runtime::Duration duration) { now_ += duration; }
    velmora_runtime::Duration elapsed() const { return now_ - START; }
    int sleeps() const { return sleeps_; }

    std::function<void(int sleeps)> on_sleep;

  private:
    static constexpr velmora_runtime::Instant START{std::chrono::hours(1)};
    velmora_runtime::Instant now_ = START;
    int sleeps_ = 0;
};

// The 256-bit number whose low 64 bits are `low` and whose upper bytes are all `upper_byte`.
inline protocol::Uint256 number(std::uint64_t low, std::uint8_t upper_byte = 0) {
    protocol::Uint256 value{};
    value.fill(upper_byte);
    for (int i = 0; i < 8; ++i) {
        value[31 - i] = static_cast<std::uint8_t>(low >> (8 * i));
    }
    return value;
}

// 2^256 - 1 - below: the numbers just under the top of the nonce space.
inline protocol::Uint256 top_minus(std::uint64_t below) {
    return number(~below, 0xFF);
}

}  // namespace velmora_algo_tamberline::runner::test
