#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/endpoints.hpp"
#include "velmora_runtime/clock.hpp"

namespace velmora_algo_tamberline::rig {

// While the miner works on a backup pool, it tries the primary again this often.
inline constexpr std::chrono::seconds PRIMARY_RETRY{60};

// One configured pool with its own address book and back-off: the rules of reconnecting apply
// to each pool on its own.
struct PoolSlot {
    std::string url;
    std::unique_ptr<transport::Endpoints> endpoints;
    std::uint64_t attempt = 1;  // back-off counter
    std::uint32_t failed = 0;   // attempts in a row that never got a subscription answered
};

class PrimaryProbe;

// The pools in order of preference (the primary first) and the one in use. The conversation
// moves to the next pool once the one in use has failed `failover_after` attempts in a row
// (an attempt succeeds when the pool accepts the subscription), and, while on a backup, tries
// the primary every PRIMARY_RETRY on a connection of its own: once the primary answers a
// subscription, the conversation returns to it. The pool conversation's thread only.
class Failover {
  public:
    using MakeEndpoints = std::function<std::unique_ptr<transport::Endpoints>()>;

    Failover(std::vector<std::string> urls, std::uint32_t failover_after,
             std::chrono::seconds primary_retry, const MakeEndpoints& make_endpoints);
    ~Failover();
    Failover(const Failover&) = delete;
    Failover& operator=(const Failover&) = delete;

    PoolSlot& active() { return pools_[active_]; }
    std::size_t active_index() const { return active_; }
    std::vector<std::string> urls() const;

    // An attempt on the pool in use has ended, its subscription accepted or not. When the pool
    // has failed too often, moves on to the next pool and returns the line that says so.
    std::optional<std::string> attempt_ended(bool subscribed, velmora_runtime::Instant now);

    // Called while connected to a backup, every service iteration: starts a trial of the
    // primary when one is due and tells whether the primary has answered a subscription.
    bool primary_answered(velmora_runtime::Instant now, const std::string& subscription,
                          std::span<const std::uint64_t> gpus);

    // Moves back to the primary; the line that says so.
    std::string return_to_primary();

    // Abandons a trial in progress (the run stops); returns once its thread has ended.
    void abandon();

  private:
    std::vector<PoolSlot> pools_;
    std::size_t active_ = 0;
    const std::uint32_t failover_after_;
    const std::chrono::seconds primary_retry_;
    std::optional<velmora_runtime::Instant> next_trial_;
    std::unique_ptr<PrimaryProbe> probe_;
};

}  // namespace velmora_algo_tamberline::rig
