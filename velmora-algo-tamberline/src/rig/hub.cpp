#include "rig/hub.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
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

    // Destroys every queued proof that fails `keep` (their job references go with them),
    // calling `dropped` for each; the others keep their order.
    template <typename Keep, typename Dropped>
    void retain(Keep keep, Dropped dropped) {
        const std::size_t count = count_;
        for (std::size_t i = 0; i < count; ++i) {
            Proof proof = take_front();
            if (keep(proof)) {
                push_back(std::move(proof));
            } else {
                dropped(proof);
            }
        }
    }

  private:
    std::array<Proof, Capacity> slots_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// The oldest proof in `ring` that passes `current`; the ones met before it are destroyed and
// noted in `losses` with the reason `ended_by` gives.
template <std::size_t Capacity, typename Current, typename EndedBy>
std::optional<Proof> take_current(ProofRing<Capacity>& ring, Current current, EndedBy ended_by,
                                  std::vector<Loss>& losses) {
    while (!ring.empty()) {
        Proof proof = ring.take_front();
        if (current(proof)) {
            return proof;
        }
        losses.push_back({proof.lane, proof.block, ended_by(proof)});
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

Hub::Hub(std::vector<std::uint64_t> ordinals, LossObserver on_loss)
    : gpus(std::move(ordinals)),
      accepted(gpus.size()),
      dropped(gpus.size()),
      waiting_since(gpus.size()),
      on_loss_(std::move(on_loss)),
      exhausted_in_(gpus.size()),
      holds_(gpus.size()),
      queues(gpus.size()) {
    // Until something ends them, work counts as replaced by a job: the common case.
    for (auto& endings : {std::ref(generation_endings_), std::ref(epoch_endings_)}) {
        for (auto& ending : endings.get()) {
            ending.store(status::LossReason::discarded_on_job_change, std::memory_order_relaxed);
        }
    }
}

Hub::~Hub() = default;

std::shared_ptr<Hub> Hub::create(std::vector<std::uint64_t> gpus, LossObserver on_loss) {
    // The constructor is private so that a hub only ever lives behind a shared pointer.
    return std::shared_ptr<Hub>(new Hub(std::move(gpus), std::move(on_loss)));
}

Work Hub::work() {
    const std::lock_guard guard(current);
    return Work{generation, job, epoch};
}

template <typename Keep, typename Reason>
void Hub::discard_queued(std::size_t lane, Keep keep, Reason reason, std::vector<Loss>& losses) {
    const auto lost = [&](const Proof& proof) {
        losses.push_back({proof.lane, proof.block, reason(proof)});
    };
    queues[lane].ordinary.retain(keep, lost);
    queues[lane].blocks.retain(keep, lost);
}

void Hub::report(const std::vector<Loss>& losses) const {
    for (const Loss& loss : losses) {
        report_loss(loss);
    }
}

void Hub::report_loss(const Loss& loss) const {
    if (on_loss_) {
        on_loss_(loss);
    }
}

// Why no stale proof is ever popped: the new generation (and epoch) is stored into its atomic
// copy before the queues are cleared under `lanes`. An offer or pop holding `lanes` either runs
// before the clearing, so whatever it queued is destroyed by it, or after, so it compares
// against the new values (the mutex orders the store before its critical section) and refuses
// the old proof. A pop between the store and the clearing compares every proof it takes with
// the values it reads and destroys the others; if it still reads the old ones, it simply counts
// as a pop that ran just before this publish. Relaxed ordering therefore suffices; the lock-free
// readers (workers) use the copies only as an early hint.
void Hub::publish(std::optional<protocol::Job> next, status::LossReason reason) {
    std::vector<Loss> losses;
    {
        const std::lock_guard current_guard(current);
        const bool unchanged = next ? (job && *job == *next) : !job;
        if (unchanged) {
            return;
        }
        const bool voids = next && next->clean_jobs;
        end_generation(voids ? status::LossReason::discarded_on_job_change : reason, voids);
        job = next ? std::make_shared<const protocol::Job>(std::move(*next)) : nullptr;
        {
            const std::lock_guard lanes_guard(lanes);
            for (std::size_t lane = 0; lane < queues.size(); ++lane) {
                discard_queued(
                    lane,
                    [this](const Proof& proof) { return proof.block && proof.epoch == epoch; },
                    [this](const Proof& proof) { return ended_by(proof); }, losses);
            }
        }
        lane_changed.notify_all();
    }
    report(losses);
}

void Hub::withdraw(status::LossReason reason) {
    std::vector<Loss> losses;
    {
        const std::lock_guard current_guard(current);
        end_generation(reason, true);
        job = nullptr;
        {
            const std::lock_guard lanes_guard(lanes);
            for (std::size_t lane = 0; lane < queues.size(); ++lane) {
                discard_queued(
                    lane, [](const Proof&) { return false; },
                    [reason](const Proof&) { return reason; }, losses);
            }
        }
        lane_changed.notify_all();
    }
    report(losses);
}

void Hub::end_generation(status::LossReason reason, bool voids) {
    generation_endings_[generation % ENDINGS_KEPT].store(reason, std::memory_order_relaxed);
    ++generation;
    // The reason is stored before the number moves on: whoever sees the new number (acquire)
    // sees why the old one ended.
    published_generation.store(generation, std::memory_order_release);
    if (voids) {
        epoch_endings_[epoch % ENDINGS_KEPT].store(reason, std::memory_order_relaxed);
        ++epoch;
        published_epoch_.store(epoch, std::memory_order_release);
    }
}

status::LossReason Hub::ended_by(const Proof& proof) const {
    if (proof.block) {
        return epoch_endings_[proof.epoch % ENDINGS_KEPT].load(std::memory_order_relaxed);
    }
    return generation_endings_[proof.generation % ENDINGS_KEPT].load(std::memory_order_relaxed);
}

void Hub::wake_on_queued(std::function<void()> wake) {
    const std::lock_guard guard(wake_mutex_);
    wake_on_queued_ = std::move(wake);
}

void Hub::offer(Proof proof, const std::atomic<bool>& stop) {
    if (proof.lane >= queues.size()) {
        abort_invalid_lane(proof.lane, queues.size());
    }
    std::optional<Loss> loss;
    bool queued = false;
    {
        std::unique_lock lock(lanes);
        Lane& lane = queues[proof.lane];
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) {
                loss = Loss{proof.lane, proof.block, status::LossReason::discarded_at_stop};
                break;
            }
            const bool current_work =
                proof.block
                    ? proof.epoch == published_epoch_.load(std::memory_order_acquire)
                    : proof.generation == published_generation.load(std::memory_order_acquire);
            if (!current_work) {
                loss = Loss{proof.lane, proof.block, ended_by(proof)};
                break;
            }
            if (!proof.block) {
                if (lane.ordinary.full()) {
                    dropped[proof.lane].fetch_add(1, std::memory_order_relaxed);
                } else {
                    lane.ordinary.push_back(std::move(proof));
                    queued = true;
                }
                break;
            }
            if (!lane.blocks.full()) {
                lane.blocks.push_back(std::move(proof));
                queued = true;
                break;
            }
            // Timed, because nobody signals when `stop` is set.
            lane_changed.wait_for(lock, BLOCK_WAIT_SLICE);
        }
    }
    if (loss) {
        report_loss(*loss);
    }
    if (queued) {
        const std::lock_guard guard(wake_mutex_);
        if (wake_on_queued_) {
            wake_on_queued_();
        }
    }
}

std::optional<Proof> Hub::pop(bool blocks, std::size_t& cursor) {
    std::vector<Loss> losses;
    std::optional<Proof> proof;
    {
        std::unique_lock lock(lanes);
        const std::size_t lane_count = queues.size();
        if (lane_count == 0) {
            return std::nullopt;
        }
        const std::uint64_t current_generation =
            published_generation.load(std::memory_order_acquire);
        const std::uint64_t current_epoch = published_epoch_.load(std::memory_order_acquire);
        const auto why = [this](const Proof& p) { return ended_by(p); };
        const std::size_t start = cursor % lane_count;
        for (std::size_t i = 0; i < lane_count && !proof; ++i) {
            const std::size_t index = (start + i) % lane_count;
            Lane& lane = queues[index];
            proof = blocks
                        ? take_current(
                              lane.blocks, [&](const Proof& p) { return p.epoch == current_epoch; },
                              why, losses)
                        : take_current(
                              lane.ordinary,
                              [&](const Proof& p) { return p.generation == current_generation; },
                              why, losses);
            if (proof) {
                cursor = (index + 1) % lane_count;
            }
        }
    }
    if (proof) {
        // Room has appeared: a block candidate may be waiting for it.
        lane_changed.notify_all();
    }
    report(losses);
    return proof;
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

void Hub::mark_exhausted(std::size_t lane, std::uint64_t generation_used_up) {
    exhausted_in_[lane].store(generation_used_up, std::memory_order_relaxed);
}

bool Hub::exhausted(std::size_t lane) const {
    const std::uint64_t marked = exhausted_in_[lane].load(std::memory_order_relaxed);
    return marked != 0 && marked == published_generation.load(std::memory_order_relaxed);
}

bool Hub::work_used_up() const {
    bool any = false;
    for (std::size_t lane = 0; lane < gpus.size(); ++lane) {
        if (exhausted(lane)) {
            any = true;
        } else if (!held(lane)) {
            return false;
        }
    }
    return any;
}

bool Hub::hold(std::size_t lane, Hold reason) {
    const auto bit = static_cast<std::uint8_t>(reason);
    return (holds_[lane].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

bool Hub::unhold(std::size_t lane, Hold reason) {
    const auto bit = static_cast<std::uint8_t>(reason);
    return (holds_[lane].fetch_and(static_cast<std::uint8_t>(~bit), std::memory_order_relaxed) &
            bit) != 0;
}

bool Hub::held(std::size_t lane) const {
    return holds_[lane].load(std::memory_order_relaxed) != 0;
}

bool Hub::held(std::size_t lane, Hold reason) const {
    return (holds_[lane].load(std::memory_order_relaxed) & static_cast<std::uint8_t>(reason)) != 0;
}

}  // namespace velmora_algo_tamberline::rig
