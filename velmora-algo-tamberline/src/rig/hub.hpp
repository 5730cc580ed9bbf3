#pragma once

#include <array>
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

// Why a lane's GPU mines no more for now. Each reason is set and cleared on its own; a lane
// mines while none holds it.
enum class Hold : std::uint8_t {
    temperature = 1,  // its GPU reached the temperature limit
    retired = 2,      // its worker has ended: it never mines again in this run
    paused = 4,       // the operator paused it (a control call, or enabled = false); it keeps
                      // its place in the job until resumed
};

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
// ends (`withdraw`). Each of those bumps the epoch; a candidate lives as long as its epoch.
// The hub remembers what ended each recent generation and epoch, so a share found for old work
// is reported lost for the reason that really ended that work.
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

    // The connection the queued shares would go out on has ended (`reason`
    // unanswered_at_disconnect), or the run stops (discarded_at_stop): in one step, the job is
    // withdrawn and every queued share, block candidates included, is lost for `reason`; shares
    // found for the old work are refused from now on and lost for the same reason. One step, so
    // no worker can take the old job with the new epoch in between.
    void withdraw(status::LossReason reason);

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
    // The current job has nothing left to mine: some lane used up its slice and every other
    // lane did too or is held (a held lane must not keep the others waiting for fresh work).
    // False while every lane is held.
    bool work_used_up() const;

    // Sets or clears one reason for holding a lane (see Hold); true when that reason was not
    // already so. Any thread.
    bool hold(std::size_t lane, Hold reason);
    bool unhold(std::size_t lane, Hold reason);
    // Some reason holds the lane: its worker starts no batch.
    bool held(std::size_t lane) const;
    // This reason holds the lane.
    bool held(std::size_t lane, Hold reason) const;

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
    // When each lane's worker began waiting for its device (steady clock ticks), 0 while it is
    // not waiting: a watchdog finds a GPU that stopped answering. Atomic.
    std::vector<std::atomic<std::int64_t>> waiting_since;
    // Copy of the current generation readable without a lock. Atomic; written only by publish.
    std::atomic<std::uint64_t> published_generation{0};

  private:
    struct Lane;

    Hub(std::vector<std::uint64_t> gpus, LossObserver on_loss);

    // What ended each of the last ENDINGS_KEPT generations or epochs, by number modulo that.
    static constexpr std::size_t ENDINGS_KEPT = 64;
    using Endings = std::array<std::atomic<status::LossReason>, ENDINGS_KEPT>;

    // Drops every queued proof of `lane` that fails `keep`, noting each as lost for `reason`
    // (a function of the proof).
    template <typename Keep, typename Reason>
    void discard_queued(std::size_t lane, Keep keep, Reason reason, std::vector<Loss>& losses);
    void report(const std::vector<Loss>& losses) const;
    // Why a proof that is no longer current was refused: what ended its generation (an
    // ordinary share) or its epoch (a block candidate). Any thread; no lock needed.
    status::LossReason ended_by(const Proof& proof) const;
    // Under `current`: the generation (and with `voids` the epoch) ends for `reason`.
    void end_generation(status::LossReason reason, bool voids);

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
    // Each lane's Hold reasons, as a bit set.
    std::vector<std::atomic<std::uint8_t>> holds_;
    // Written under `current` before the generation or epoch moves on; read without a lock.
    Endings generation_endings_{};
    Endings epoch_endings_{};

    // Guards `queues`; `lane_changed` is waited on with it.
    std::mutex lanes;
    std::vector<Lane> queues;  // guarded by lanes
    // Signalled to all when a proof leaves a queue and when a new generation starts.
    std::condition_variable lane_changed;
};

}  // namespace velmora_algo_tamberline::rig
