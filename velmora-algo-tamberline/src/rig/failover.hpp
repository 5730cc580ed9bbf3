#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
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
    std::uint32_t failed = 0;   // attempts in a row that gave no work
};

class PrimaryProbe;

// The pools in order of preference (the primary first) and the one in use. A pool works when it
// gives work the miner mines: a valid job, and answers to the shares sent if there were any (a
// subscription alone is not enough). The conversation moves to the next pool once the one in
// use has failed `failover_after` attempts in a row, every attempt counting, also one that found
// every address of the pool still cooling down. While on a backup it tries the primary every
// PRIMARY_RETRY on a connection of its own (a trial): once the primary accepts the subscription
// and hands out a job the miner would mine, the conversation returns to it. A trial's outcome
// belongs to the stay on the backup it was made for: any change of pool abandons it. The pool
// conversation's thread only.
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
    // The pool URLs as they may be shown (transport::redacted_url), in order.
    std::vector<std::string> shown_urls() const;

    // An attempt on the pool in use has ended; `worked`: it gave work (see above).
    void attempt_ended(bool worked);
    // When the pool in use has failed too often, moves on to the next pool (after the last,
    // back to the first) and returns the line that says so. Called after the back-off that
    // follows the attempt, so that the attempts take a whole back-off cycle.
    std::optional<std::string> move_if_failed(velmora_runtime::Instant now);

    // Called while connected to a backup, every service iteration: starts a trial of the
    // primary when one is due and tells whether the primary has given work in a trial.
    bool primary_answered(velmora_runtime::Instant now, const std::string& subscription,
                          std::span<const std::uint64_t> gpus);

    // Moves back to the primary; the line that says so.
    std::string return_to_primary();

    // Makes pool `index` (below the pool count) the one in use at the operator's request; the
    // line that says so. Its failure count starts afresh, and while the operator's choice
    // stands no trial of the primary is made: the miner stays until that pool fails
    // `failover_after` attempts in a row and the ordinary rules move it on.
    std::string choose(std::size_t index, velmora_runtime::Instant now);
    std::size_t pool_count() const { return pools_.size(); }

    // Abandons a trial in progress; returns once its thread has ended.
    void abandon();

    // A reload's new list (primary first): pools kept keep their address book and back-off.
    // Returns the line to say and whether the conversation must leave the pool in use for the
    // new primary (now the pool in use): when the primary changed or the pool in use is gone.
    // Otherwise it stays where it is, also on a backup (trials of the primary go on).
    std::pair<std::string, bool> replace(std::vector<std::string> urls,
                                         std::uint32_t failover_after,
                                         velmora_runtime::Instant now);

  private:
    // Makes `index` the pool in use; a trial of another stay is abandoned.
    void switch_to(std::size_t index, velmora_runtime::Instant now);

    std::vector<PoolSlot> pools_;
    std::size_t active_ = 0;
    std::uint32_t failover_after_;
    const std::chrono::seconds primary_retry_;
    std::optional<velmora_runtime::Instant> next_trial_;
    bool chosen_ = false;  // the pool in use is the operator's choice (see choose)
    std::unique_ptr<PrimaryProbe> probe_;
    MakeEndpoints make_endpoints_;
};

}  // namespace velmora_algo_tamberline::rig
