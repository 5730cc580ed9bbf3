#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rig/live_options.hpp"

namespace velmora_algo_tamberline::runner {

// What a reload may change while the run mines, read by the threads that use it: the pool
// conversation (pools, failover-after, debug), the monitor (temperature limits, debug). Any
// thread.
class LiveSettings {
  public:
    LiveSettings(bool debug, const std::vector<std::optional<std::uint32_t>>& temp_limits)
        : network(debug), temp_limits_(temp_limits.size()) {
        for (std::size_t lane = 0; lane < temp_limits.size(); ++lane) {
            set_temp_limit(lane, temp_limits[lane]);
        }
    }

    // Degrees C at which the lane's GPU idles; none: no limit.
    std::optional<std::uint32_t> temp_limit(std::size_t lane) const {
        const std::uint32_t limit = temp_limits_[lane].load(std::memory_order_relaxed);
        return limit == 0 ? std::nullopt : std::optional<std::uint32_t>(limit);
    }
    void set_temp_limit(std::size_t lane, std::optional<std::uint32_t> limit) {
        temp_limits_[lane].store(limit.value_or(0), std::memory_order_relaxed);
    }
    std::size_t lanes() const { return temp_limits_.size(); }
    bool debug() const { return network.debug(); }

    rig::LiveOptions network;

  private:
    std::vector<std::atomic<std::uint32_t>> temp_limits_;  // 0: none (limits are 30..120)
};

}  // namespace velmora_algo_tamberline::runner
