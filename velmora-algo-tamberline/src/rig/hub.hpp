#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/job.hpp"
#include "protocol/uint256.hpp"
#include "status/snapshot.hpp"

namespace velmora_algo_tamberline::rig {

// Room in each lane: ordinary shares beyond it are dropped, block candidates wait for it.
inline constexpr std::size_t ORDINARY_QUEUE_CAPACITY = 64;
inline constexpr std::size_t BLOCK_QUEUE_CAPACITY = 16;

// One verified share, moved from a worker through its lane's queue to the pool thread.
struct Proof {
    // The worker's partitioned job; its id is the pool's job id.
    std::shared_ptr<const protocol::Job> job;
    std::uint64_t generation = 0;
    // Position in Hub::gpus of the GPU that found it.
    std::uint64_t lane = 0;
    protocol::Uint256 nonce{};
    // The hash is also below the job's block target.
    bool block = false;
    // Block candidates outlive a job change unless the pool declared the old work void.
    std::uint64_t epoch = 0;
};

// One share that will never reach the pool, and why. A hub reports each one to its observer,
// outside its locks: lost block candidates must never go unseen.
struct Loss {
    std::uint64_t lane = 0;
    bool block = false;
    status::LossReason reason = status::LossReason::discarded_on_job_change;
};
using LossObserver = std::function<void(const Loss&)>;

// The current job and the generation it belongs to, as Hub::work hands them out.
struct Work {
    std::uint64_t generation = 0;
    std::shared_ptr<const protocol::Job> job;
    // What a block candidate found now must carry (Proof::epoch).
    std::uint64_t epoch = 0;
};

// The one object the pool thread and the GPU workers share: the current job with its
// generation, one pair of bounded share queues per GPU, and per-GPU counters and flags.
// Every operation can be called from any thread. Lock order: `current` before `lanes`.
//
// Ordinary shares belong to one generation: a job change discards them. A block candidate is
// worth more: it stays queued across job changes and is still submitted, until the pool
// declares the old work void (a job with clean_jobs set) or the connection it would go out on
// ends (`void_candidates`). Each of those bumps the epoch; a candidate lives as long as its epoch.
class Hub {
  public:
    // One lane per device ordinal, in the given order; generation 0 and no job. `on_loss` hears
    // of every share that will never reach the pool (may be empty).
    static std::shared_ptr<Hub> create(std::vector<std::uint64_t> gpus, LossObserver on_loss = {});

    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;
    ~Hub();

    // The current generation and job (none while the pool has no work for us).
    Work work();

    // Installs a job, or withdraws it with none. A job equal in every field to the current one,
    // or none while there is none, changes nothing; anything else starts a new generation and
    // destroys every queued ordinary share (reported lost with `reason`). A job with clean_jobs
    // set also voids the queued block candidates (lost: discarded_on_job_change).
    void publish(std::optional<protocol::Job> job,
                 status::LossReason reason = status::LossReason::discarded_on_job_change);

    // The connection the queued block candidates would go out on has ended (or the run stops):
    // they are lost for `reason`, and candidates found for the old work are refused from now on.
    void void_candidates(status::LossReason reason);

    // Queues a proof in its lane, or discards it (reported lost) when it is stale or `stop` is
    // set: an ordinary share of another generation, a block candidate of another epoch. An
    // ordinary share finding its queue full is dropped and counted in `dropped`; a block
    // candidate waits for room, re-testing `stop` and its epoch at least every 10 ms. Aborts the
    // process when the proof's lane does not exist.
    void offer(Proof proof, const std::atomic<bool>& stop);

    // The oldest current proof of the selected kind, searching the lanes from `cursor` on;
    // on success `cursor` moves past the lane that supplied it. Stale proofs met on the way
    // are destroyed and reported lost. `cursor` belongs to the caller (the pool thread keeps one
    // per connection).
    std::optional<Proof> pop(bool blocks, std::size_t& cursor);

    // True when no lane holds a proof of either kind (tested under the lanes lock).
    bool queues_empty();

    // A lane's worker has used up its slice of `generation`. The mark counts only while that
    // generation is current, so a mark racing a job change never carries over to the new job.
    void mark_exhausted(std::size_t lane, std::uint64_t generation);
    // The lane's slice of the current job is used up.
    bool exhausted(std::size_t lane) const;

    // Hands a loss found elsewhere (a share sent and never answered) to the observer.
    void report_loss(const Loss& loss) const;

    // Called after each proof is queued, outside the hub's locks: wakes the pool thread, which
    // waits on its connection. Replaces the previous one; an empty one wakes nobody. Any thread.
    void wake_on_queued(std::function<void()> wake);

    // Lane i belongs to device ordinal gpus[i]. Immutable.
    const std::vector<std::uint64_t> gpus;
    // Shares of each lane the pool accepted. Atomic.
    std::vector<std::atomic<std::uint64_t>> accepted;
    // Ordinary shares of each lane refused because their queue was full. Atomic.
    std::vector<std::atomic<std::uint64_t>> dropped;
    // Set while a lane's GPU is held idle (it reached its temperature limit); its worker starts
    // no batch meanwhile. Atomic.
    std::vector<std::atomic<bool>> held;
    // When each lane's worker began waiting for its device (steady clock ticks), 0 while it is
    // not waiting: a watchdog finds a GPU that stopped answering. Atomic.
    std::vector<std::atomic<std::int64_t>> waiting_since;
    // Copy of the current generation readable without a lock. Atomic; written only by publish.
    std::atomic<std::uint64_t> published_generation{0};
    // Hashes scanned since the reporter last took the count. Atomic.
    std::atomic<std::uint64_t> hashes{0};

  private:
    struct Lane;

    Hub(std::vector<std::uint64_t> gpus, LossObserver on_loss);

    // Drops every queued proof of `lane` that fails `keep`, noting each as lost for `reason`.
    template <typename Keep>
    void discard_queued(std::size_t lane, Keep keep, status::LossReason reason,
                        std::vector<Loss>& losses);
    void report(const std::vector<Loss>& losses) const;

    const LossObserver on_loss_;

    std::mutex wake_mutex_;
    std::function<void()> wake_on_queued_;  // guarded by wake_mutex_

    // Guards `generation`, `job` and `epoch`.
    std::mutex current;
    std::uint64_t generation = 0;              // guarded by current
    std::shared_ptr<const protocol::Job> job;  // guarded by current
    std::uint64_t epoch = 0;                   // guarded by current
    // Copy of `epoch` readable without a lock; written only under `current`.
    std::atomic<std::uint64_t> published_epoch_{0};
    // The generation each lane's slice was used up in; 0: none.
    std::vector<std::atomic<std::uint64_t>> exhausted_in_;

    // Guards `queues`; `lane_changed` is waited on with it.
    std::mutex lanes;
    std::vector<Lane> queues;  // guarded by lanes
    // Signalled to all when a proof leaves a queue and when a new generation starts.
    std::condition_variable lane_changed;
};

}  // namespace velmora_algo_tamberline::rig
