#include "rig/hub.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::rig {

namespace {

// How long a block candidate sleeps between looks at its full queue when nobody signals.
constexpr std::chrono::milliseconds BLOCK_WAIT_SLICE{10};

// A first-in first-out queue of at most Capacity proofs in fixed storage, so a lane never
// allocates however hard it is pushed.
template <std::size_t Capacity>
class ProofRing {
  public:
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == Capacity; }

    void push_back(Proof proof) {
        slots_[(head_ + count_) % Capacity] = std::move(proof);
        ++count_;
    }

    Proof take_front() {
        Proof proof = std::exchange(slots_[head_], Proof{});
        head_ = (head_ + 1) % Capacity;
        --count_;
        return proof;
    }

    // Destroys every queued proof (their job references go with them).
    void clear() {
        while (!empty()) {
            take_front();
        }
        head_ = 0;
    }

  private:
    std::array<Proof, Capacity> slots_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// The oldest proof of `generation` in `ring`; older ones met on the way are destroyed.
template <std::size_t Capacity>
std::optional<Proof> take_current(ProofRing<Capacity>& ring, std::uint64_t generation) {
    while (!ring.empty()) {
        Proof proof = ring.take_front();
        if (proof.generation == generation) {
            return proof;
        }
    }
    return std::nullopt;
}

[[noreturn]] void abort_invalid_lane(std::uint64_t lane, std::size_t lane_count) {
    (void)velmora_runtime::Console::standard().err(
        fmt::format("hub: proof names lane {} but there are {} lanes\n", lane, lane_count));
    std::abort();
}

}  // namespace

struct Hub::Lane {
    ProofRing<ORDINARY_QUEUE_CAPACITY> ordinary;
    ProofRing<BLOCK_QUEUE_CAPACITY> blocks;
};

Hub::Hub(std::vector<std::uint64_t> ordinals)
    : gpus(std::move(ordinals)),
      accepted(gpus.size()),
      dropped(gpus.size()),
      exhausted(gpus.size()),
      queues(gpus.size()) {}

Hub::~Hub() = default;

std::shared_ptr<Hub> Hub::create(std::vector<std::uint64_t> gpus) {
    // The constructor is private so that a hub only ever lives behind a shared pointer.
    return std::shared_ptr<Hub>(new Hub(std::move(gpus)));
}

Work Hub::work() {
    const std::lock_guard guard(current);
    return Work{generation, job};
}

// Why no stale proof is ever popped: the new generation is stored into published_generation
// before the queues are cleared under `lanes`. An offer or pop holding `lanes` either runs
// before the clearing, so whatever it queued is destroyed by it, or after, so it compares
// against the new generation (the mutex orders the store before its critical section) and
// refuses the old proof. A pop between the store and the clearing compares every proof it takes
// with the generation it reads and destroys the others; if it still reads the old value, it
// simply counts as a pop that ran just before this publish. Relaxed ordering therefore
// suffices; the lock-free readers (workers) use the copy only as an early hint.
void Hub::publish(std::optional<protocol::Job> next) {
    const std::lock_guard current_guard(current);
    const bool unchanged = next ? (job && *job == *next) : !job;
    if (unchanged) {
        return;
    }
    ++generation;
    job = next ? std::make_shared<const protocol::Job>(std::move(*next)) : nullptr;
    for (auto& flag : exhausted) {
        flag.store(false, std::memory_order_relaxed);
    }
    published_generation.store(generation, std::memory_order_relaxed);
    {
        const std::lock_guard lanes_guard(lanes);
        for (auto& lane : queues) {
            lane.ordinary.clear();
            lane.blocks.clear();
        }
    }
    lane_changed.notify_all();
}

void Hub::offer(Proof proof, const std::atomic<bool>& stop) {
    if (proof.lane >= queues.size()) {
        abort_invalid_lane(proof.lane, queues.size());
    }
    std::unique_lock lock(lanes);
    Lane& lane = queues[proof.lane];
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) {
            return;
        }
        if (proof.generation != published_generation.load(std::memory_order_relaxed)) {
            return;
        }
        if (!proof.block) {
            if (lane.ordinary.full()) {
                dropped[proof.lane].fetch_add(1, std::memory_order_relaxed);
                return;
            }
            lane.ordinary.push_back(std::move(proof));
            return;
        }
        if (!lane.blocks.full()) {
            lane.blocks.push_back(std::move(proof));
            return;
        }
        // Timed, because nobody signals when `stop` is set.
        lane_changed.wait_for(lock, BLOCK_WAIT_SLICE);
    }
}

std::optional<Proof> Hub::pop(bool blocks, std::size_t& cursor) {
    std::unique_lock lock(lanes);
    const std::size_t lane_count = queues.size();
    if (lane_count == 0) {
        return std::nullopt;
    }
    const std::uint64_t current_generation = published_generation.load(std::memory_order_relaxed);
    const std::size_t start = cursor % lane_count;
    for (std::size_t i = 0; i < lane_count; ++i) {
        const std::size_t index = (start + i) % lane_count;
        Lane& lane = queues[index];
        std::optional<Proof> proof = blocks ? take_current(lane.blocks, current_generation)
                                            : take_current(lane.ordinary, current_generation);
        if (proof) {
            cursor = (index + 1) % lane_count;
            lock.unlock();
            // Room has appeared: a block candidate may be waiting for it.
            lane_changed.notify_all();
            return proof;
        }
    }
    return std::nullopt;
}

bool Hub::queues_empty() {
    const std::lock_guard guard(lanes);
    for (const auto& lane : queues) {
        if (!lane.ordinary.empty() || !lane.blocks.empty()) {
            return false;
        }
    }
    return true;
}

}  // namespace velmora_algo_tamberline::rig
