#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora_algo_tamberline::rig {

// The operator's request to move the pool conversation to another configured pool, handed from
// any thread to the conversation, which acts on it between service iterations. A newer request
// replaces one not yet taken. Lock-free; any thread.
class PoolSwitch {
  public:
    // How many pools the conversation has (the primary and its backups); 0 until it runs.
    void set_pool_count(std::size_t count) { count_.store(count, std::memory_order_relaxed); }
    std::size_t pool_count() const { return count_.load(std::memory_order_relaxed); }

    void request(std::size_t index) {
        requested_.store(static_cast<std::int64_t>(index), std::memory_order_relaxed);
    }
    // The request not yet taken, if any, left in place.
    std::optional<std::size_t> requested() const {
        return as_index(requested_.load(std::memory_order_relaxed));
    }
    // The request not yet taken, if any; taking it clears it. The conversation's thread.
    std::optional<std::size_t> take() {
        return as_index(requested_.exchange(-1, std::memory_order_relaxed));
    }

    // Clears the request if it still asks for `index` (a newer one stays).
    void forget(std::size_t index) {
        auto expected = static_cast<std::int64_t>(index);
        requested_.compare_exchange_strong(expected, -1, std::memory_order_relaxed);
    }

  private:
    static std::optional<std::size_t> as_index(std::int64_t value) {
        return value < 0 ? std::nullopt
                         : std::optional<std::size_t>(static_cast<std::size_t>(value));
    }

    std::atomic<std::size_t> count_{0};
    std::atomic<std::int64_t> requested_{-1};
};

}  // namespace velmora_algo_tamberline::rig
