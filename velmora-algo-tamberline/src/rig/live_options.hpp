#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora_algo_tamberline::rig {

// A new list of pools for the conversation: the primary first, then the backups.
struct PoolList {
    std::vector<std::string> urls;
    std::uint32_t failover_after = 6;

    friend bool operator==(const PoolList&, const PoolList&) = default;
};

// What a reload changes in the running pool conversation. Any thread posts; the conversation's
// thread takes a new pool list at its next service iteration or back-off slice.
class LiveOptions {
  public:
    explicit LiveOptions(bool debug) : debug_(debug) {}

    bool debug() const { return debug_.load(std::memory_order_relaxed); }
    void set_debug(bool debug) { debug_.store(debug, std::memory_order_relaxed); }

    // A later list replaces one not yet taken.
    void post_pools(PoolList pools) {
        const std::lock_guard guard(mutex_);
        pools_ = std::move(pools);
        pending_.store(true, std::memory_order_release);
    }
    bool pools_pending() const { return pending_.load(std::memory_order_acquire); }
    std::optional<PoolList> take_pools() {
        const std::lock_guard guard(mutex_);
        pending_.store(false, std::memory_order_release);
        return std::exchange(pools_, std::nullopt);
    }

  private:
    std::atomic<bool> debug_;
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::optional<PoolList> pools_;  // guarded by mutex_
};

}  // namespace velmora_algo_tamberline::rig
