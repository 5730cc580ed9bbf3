#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/job.hpp"
#include "protocol/uint256.hpp"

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
};

// The current job and the generation it belongs to, as Hub::work hands them out.
struct Work {
    std::uint64_t generation = 0;
    std::shared_ptr<const protocol::Job> job;
};

// The one object the pool thread and the GPU workers share: the current job with its
// generation, one pair of bounded share queues per GPU, and per-GPU counters and flags.
// Every operation can be called from any thread. Lock order: `current` before `lanes`.
class Hub {
  public:
    // One lane per device ordinal, in the given order; generation 0 and no job.
    static std::shared_ptr<Hub> create(std::vector<std::uint64_t> gpus);

    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;
    ~Hub();

    // The current generation and job (none while the pool has no work for us).
    Work work();

    // Installs a job, or withdraws it with none. A job equal in every field to the current one,
    // or none while there is none, changes nothing; anything else starts a new generation,
    // resets every exhausted flag and destroys every queued proof.
    void publish(std::optional<protocol::Job> job);

    // Queues a proof in its lane, or discards it when it is stale or `stop` is set. An ordinary
    // share finding its queue full is dropped and counted; a block candidate waits for room,
    // re-testing `stop` and the generation at least every 10 ms. Aborts the process when the
    // proof's lane does not exist.
    void offer(Proof proof, const std::atomic<bool>& stop);

    // The oldest current proof of the selected kind, searching the lanes from `cursor` on;
    // on success `cursor` moves past the lane that supplied it. Stale proofs met on the way
    // are destroyed. `cursor` belongs to the caller (the pool thread keeps one per connection).
    std::optional<Proof> pop(bool blocks, std::size_t& cursor);

    // True when no lane holds a proof of either kind (tested under the lanes lock).
    bool queues_empty();

    // Lane i belongs to device ordinal gpus[i]. Immutable.
    const std::vector<std::uint64_t> gpus;
    // Shares of each lane the pool accepted. Atomic.
    std::vector<std::atomic<std::uint64_t>> accepted;
    // Ordinary shares of each lane refused because their queue was full. Atomic.
    std::vector<std::atomic<std::uint64_t>> dropped;
    // Set by a lane's worker when its slice is used up, reset by each new generation. Atomic.
    std::vector<std::atomic<bool>> exhausted;
    // Copy of the current generation readable without a lock. Atomic; written only by publish.
    std::atomic<std::uint64_t> published_generation{0};
    // Hashes scanned since the reporter last took the count. Atomic.
    std::atomic<std::uint64_t> hashes{0};

  private:
    struct Lane;

    explicit Hub(std::vector<std::uint64_t> gpus);

    // Guards `generation` and `job`.
    std::mutex current;
    std::uint64_t generation = 0;              // guarded by current
    std::shared_ptr<const protocol::Job> job;  // guarded by current

    // Guards `queues`; `lane_changed` is waited on with it.
    std::mutex lanes;
    std::vector<Lane> queues;  // guarded by lanes
    // Signalled to all when a proof leaves a queue and when a new generation starts.
    std::condition_variable lane_changed;
};

}  // namespace velmora_algo_tamberline::rig
