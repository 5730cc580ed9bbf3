#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "status/snapshot.hpp"

namespace velmora_algo_tamberline::status {

class RateWindows;

// The run's counters in one place: one Board per run, shared by every thread. Every operation
// may be called from any thread; the comments name the thread expected to call it. Per-lane
// counters are relaxed atomics on a cache line per lane, so the workers' updates never take a
// lock nor contend with each other; text and readings take a small mutex off the hot path.
// A snapshot reads each counter once: counters of one snapshot may be a moment apart.
//
// Lanes are positions in the GPU list (as in the work hub). A lane outside the board is a
// programming error and throws std::out_of_range.
class Board {
  public:
    // `gpus` holds each lane's device ordinal. `accepted` and `dropped` are the work hub's
    // per-lane counters, read by every snapshot: they must outlive the Board and have one entry
    // per lane (std::invalid_argument otherwise).
    Board(RunIdentity run, Instant started, std::vector<std::uint64_t> gpus,
          std::span<const std::atomic<std::uint64_t>> accepted,
          std::span<const std::atomic<std::uint64_t>> dropped);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    std::size_t lanes() const { return gpus_.size(); }

    // The lane's worker, on every batch and every verified hit, with the difficulty the share
    // met (2^256 / its digest). Lock-free.
    void add_hashes(std::size_t lane, std::uint64_t count);
    void share_found(std::size_t lane, bool candidate, double difficulty);
    // The lane's worker, when the CPU re-check refuses a GPU hit. Lock-free.
    void recheck_failed(std::size_t lane);
    // The lane's worker, once its device is open.
    void set_identity(std::size_t lane, GpuIdentity identity);

    // The health poller, about once a second; the thermal flag also when it changes.
    void set_health(std::size_t lane, GpuHealth health);
    void set_thermal_idle(std::size_t lane, bool idle);
    // Whoever pauses or resumes the lane for the operator (the run's controls).
    void set_paused(std::size_t lane, bool paused);

    // The pool thread, for each answer to a share (accepted candidates, rejections with the
    // pool's reason) and each share that will never get one.
    void candidate_accepted(std::size_t lane);
    // The pool thread, for each accepted share: the hashes the pool credits for it (2^256 /
    // the share target of its job). Lock-free.
    void work_credited(std::size_t lane, double hashes);
    void share_rejected(std::size_t lane, std::string reason);
    void share_lost(std::size_t lane, LossReason reason, bool candidate);
    // The pool thread: the time from sending a share to its answer, accepted or not. It
    // counts for the pool in use.
    void share_answered(Duration round_trip);

    // The pool thread: the configured pools and the one in use.
    void set_pools(std::vector<std::string> urls, std::size_t active);
    void set_active_pool(std::size_t active);
    // The pool thread: a connection is up, or the connection (or an attempt) failed and a
    // reconnect follows; the failure clears the connected address. A failure without an error
    // of its own (every address still cooling down after an earlier one) keeps the earlier
    // error, which is the cause the operator needs.
    void pool_connected(std::string address, Instant now);
    void pool_failed(std::optional<std::string> error, Instant now);
    // The pool thread, for every job the pool sends.
    void job_received(Instant now);
    // The pool thread, every service iteration: the connection's unsent bytes. Lock-free.
    void set_send_queue(std::uint64_t bytes);

    // The monitor thread, about once a second: records every lane's hash total for the rate
    // windows. Calls less than MIN_SAMPLE_SPACING apart record nothing.
    void sample(Instant now);

    // Any thread (the status endpoint): everything above as one value, the rates computed over
    // RATE_WINDOWS ending at `now`.
    Snapshot snapshot(Instant now) const;

  private:
    struct Lane;
    struct Pool;

    Lane& lane(std::size_t index);
    const Lane& lane(std::size_t index) const;
    std::vector<std::uint64_t> hash_totals() const;

    const RunIdentity run_;
    const Instant started_;
    const std::vector<std::uint64_t> gpus_;
    const std::span<const std::atomic<std::uint64_t>> accepted_;
    const std::span<const std::atomic<std::uint64_t>> dropped_;
    std::vector<Lane> lanes_;

    std::atomic<std::uint64_t> send_queue_bytes_{0};
    mutable std::mutex pool_mutex_;
    std::unique_ptr<Pool> pool_;  // guarded by pool_mutex_

    mutable std::mutex windows_mutex_;
    std::unique_ptr<RateWindows> windows_;  // guarded by windows_mutex_
};

}  // namespace velmora_algo_tamberline::status
