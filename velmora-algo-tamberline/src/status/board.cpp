/*
 * Collects the run's counters and states from several threads and copies them out as one Snapshot.
 * Each GPU has a Lane of relaxed atomics, which writers update without a lock, and a mutex for its
 * text and health. Pool state sits behind pool_mutex_ and the rate windows behind windows_mutex_.
 * sample feeds the lanes' hash totals to the windows, and snapshot reads them back as rates beside
 * the current counts. No method here holds two of these locks at once, and a snapshot is not one
 * instant across all its counters.
 */
#include "status/board.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

#include "status/round_trips.hpp"
#include "status/windows.hpp"

namespace velmora_algo_tamberline::status {

namespace {

// Lanes on separate cache lines, so that workers of different GPUs never share one.
constexpr std::size_t CACHE_LINE = 64;

using Counter = std::atomic<std::uint64_t>;

void bump(Counter& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t read(const Counter& counter) {
    return counter.load(std::memory_order_relaxed);
}

LossCounts read(const std::array<Counter, LOSS_REASON_COUNT>& counters) {
    LossCounts counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = read(counters[i]);
    }
    return counts;
}

// Raises `best` to `value` unless it is already as high; any thread.
void raise_to(std::atomic<double>& best, double value) {
    // A failed exchange puts the current value in `seen`, and the test runs again. With best at 5
    // and value 8, if another thread stores 9 first, `seen` becomes 9 and the loop ends with 9
    // kept.
    double seen = best.load(std::memory_order_relaxed);
    while (value > seen && !best.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

double seconds_between(Instant from, Instant to) {
    // Clamped at zero: an event stamped just after the caller took its `now` has an age of 0.0,
    // not a negative one.
    return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

}  // namespace

// Atomics and a mutex make a Lane neither copyable nor movable, so the constructor builds lanes_
// at its full count. The alignment also rounds the size up to whole cache lines, which keeps
// neighbouring lanes apart.
struct alignas(CACHE_LINE) Board::Lane {
    // The lane's worker writes these on every batch or hit.
    Counter hashes{0};
    Counter shares_found{0};
    Counter candidates_found{0};
    Counter recheck_failures{0};
    std::atomic<double> best_difficulty{0.0};  // 0 until the first share

    // The pool thread and the health poller write the rest, away from the worker's line.
    alignas(CACHE_LINE) Counter candidates_accepted{0};
    std::atomic<double> credited_hashes{0.0};
    Counter rejected{0};
    std::array<Counter, LOSS_REASON_COUNT> shares_lost{};
    std::array<Counter, LOSS_REASON_COUNT> candidates_lost{};
    std::atomic<bool> thermal_idle{false};
    std::atomic<bool> paused{false};

    mutable std::mutex text;
    std::optional<GpuIdentity> identity;        // guarded by text
    GpuHealth health;                           // guarded by text
    std::optional<std::string> last_rejection;  // guarded by text
};

// Guarded as a whole by pool_mutex_. `address` and `connected_since` are set together by
// pool_connected and cleared together by pool_failed; `last_error` outlives a reconnection.
struct Board::Pool {
    std::vector<std::string> urls;
    std::size_t active = 0;
    std::optional<std::string> address;
    std::optional<Instant> connected_since;
    std::uint64_t reconnects = 0;
    std::optional<std::string> last_error;
    std::optional<Instant> last_error_at;
    std::uint64_t jobs = 0;
    std::optional<Instant> last_job;
    RoundTrips round_trips;
    std::vector<RoundTripHistogram> histograms;  // one per url
};

// `accepted` and `dropped` are views of counters owned elsewhere, which must outlive the board.
// gpus_ has to be declared before lanes_ and windows_, since both take their size from it after
// the parameter has been moved from.
Board::Board(RunIdentity run, Instant started, std::vector<std::uint64_t> gpus,
             std::span<const std::atomic<std::uint64_t>> accepted,
             std::span<const std::atomic<std::uint64_t>> dropped)
    : run_(std::move(run)),
      started_(started),
      gpus_(std::move(gpus)),
      accepted_(accepted),
      dropped_(dropped),
      lanes_(gpus_.size()),
      pool_(std::make_unique<Pool>()),
      windows_(std::make_unique<RateWindows>(gpus_.size(), started)) {
    // snapshot indexes both spans by lane without a check, so three GPUs with two accepted
    // counters must fail here.
    if (accepted_.size() != gpus_.size() || dropped_.size() != gpus_.size()) {
        throw std::invalid_argument("status board: one accepted and dropped counter per lane");
    }
}

// Defined here, where Pool is a complete type, as its unique_ptr needs that to destroy it.
Board::~Board() = default;

Board::Lane& Board::lane(std::size_t index) {
    // at() throws std::out_of_range for a lane that does not exist, before anything is written.
    return lanes_.at(index);
}

const Board::Lane& Board::lane(std::size_t index) const {
    return lanes_.at(index);
}

void Board::add_hashes(std::size_t lane_index, std::uint64_t count) {
    lane(lane_index).hashes.fetch_add(count, std::memory_order_relaxed);
}

// A candidate counts as a share too: three finds with one candidate among them add 3 to
// shares_found and 1 to candidates_found.
void Board::share_found(std::size_t lane_index, bool candidate, double difficulty) {
    Lane& found = lane(lane_index);
    bump(found.shares_found);
    if (candidate) {
        bump(found.candidates_found);
    }
    raise_to(found.best_difficulty, difficulty);
}

void Board::recheck_failed(std::size_t lane_index) {
    bump(lane(lane_index).recheck_failures);
}

void Board::set_identity(std::size_t lane_index, GpuIdentity identity) {
    Lane& target = lane(lane_index);
    const std::lock_guard lock(target.text);
    target.identity = std::move(identity);
}

void Board::set_health(std::size_t lane_index, GpuHealth health) {
    Lane& target = lane(lane_index);
    const std::lock_guard lock(target.text);
    target.health = health;
}

void Board::set_thermal_idle(std::size_t lane_index, bool idle) {
    lane(lane_index).thermal_idle.store(idle, std::memory_order_relaxed);
}

void Board::set_paused(std::size_t lane_index, bool paused) {
    lane(lane_index).paused.store(paused, std::memory_order_relaxed);
}

void Board::candidate_accepted(std::size_t lane_index) {
    bump(lane(lane_index).candidates_accepted);
}

void Board::work_credited(std::size_t lane_index, double hashes) {
    lane(lane_index).credited_hashes.fetch_add(hashes, std::memory_order_relaxed);
}

void Board::share_rejected(std::size_t lane_index, std::string reason) {
    Lane& target = lane(lane_index);
    // The count rises before the lock is taken, so a snapshot in between can show the new count
    // with the previous reason.
    bump(target.rejected);
    const std::lock_guard lock(target.text);
    target.last_rejection = std::move(reason);
}

void Board::share_lost(std::size_t lane_index, LossReason reason, bool candidate) {
    Lane& target = lane(lane_index);
    const auto index = static_cast<std::size_t>(reason);
    // The enum value is the array index; at() throws for one outside LOSS_REASON_COUNT before
    // either array changes.
    bump(target.shares_lost.at(index));
    if (candidate) {
        bump(target.candidates_lost.at(index));
    }
}

void Board::share_answered(Duration round_trip) {
    const std::lock_guard lock(pool_mutex_);
    pool_->round_trips.record(round_trip);
    // `active` is stored unchecked by set_pools and set_active_pool, so an index past the urls
    // adds to round_trips only.
    if (pool_->active < pool_->histograms.size()) {
        add_round_trip(pool_->histograms[pool_->active], round_trip);
    }
}

void Board::set_pools(std::vector<std::string> urls, std::size_t active) {
    const std::lock_guard lock(pool_mutex_);
    pool_->urls = std::move(urls);
    pool_->active = active;
    pool_->histograms.resize(pool_->urls.size());
}

void Board::set_active_pool(std::size_t active) {
    const std::lock_guard lock(pool_mutex_);
    pool_->active = active;
}

void Board::pool_connected(std::string address, Instant now) {
    const std::lock_guard lock(pool_mutex_);
    pool_->address = std::move(address);
    pool_->connected_since = now;
}

void Board::pool_failed(std::optional<std::string> error, Instant now) {
    const std::lock_guard lock(pool_mutex_);
    pool_->address.reset();
    pool_->connected_since.reset();
    // Without an error the earlier one and its time stay, yet the reconnect still counts: a
    // failure with "timeout" and then one without leave reconnects 2 higher and "timeout" showing.
    if (error) {
        pool_->last_error = std::move(*error);
        pool_->last_error_at = now;
    }
    ++pool_->reconnects;
}

void Board::set_send_queue(std::uint64_t bytes) {
    send_queue_bytes_.store(bytes, std::memory_order_relaxed);
}

void Board::job_received(Instant now) {
    const std::lock_guard lock(pool_mutex_);
    ++pool_->jobs;
    pool_->last_job = now;
}

std::vector<std::uint64_t> Board::hash_totals() const {
    std::vector<std::uint64_t> totals;
    totals.reserve(lanes_.size());
    for (const Lane& each : lanes_) {
        totals.push_back(read(each.hashes));
    }
    return totals;
}

void Board::sample(Instant now) {
    // Read before locking, so windows_mutex_ is held just for the record.
    const std::vector<std::uint64_t> totals = hash_totals();
    const std::lock_guard lock(windows_mutex_);
    windows_->record(now, totals);
}

Snapshot Board::snapshot(Instant now) const {
    Snapshot snapshot;
    snapshot.run = run_;
    snapshot.uptime_seconds = seconds_between(started_, now);

    // One reading serves both gpu.hashes and the rates, so the two agree within a snapshot.
    const std::vector<std::uint64_t> totals = hash_totals();
    std::array<std::optional<std::vector<double>>, RATE_WINDOW_COUNT> rates;
    {
        const std::lock_guard lock(windows_mutex_);
        for (std::size_t w = 0; w < RATE_WINDOW_COUNT; ++w) {
            rates[w] = windows_->rates(now, RATE_WINDOWS[w].length, totals);
        }
    }

    snapshot.gpus.reserve(lanes_.size());
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        const Lane& from = lanes_[i];
        GpuStatus gpu;
        gpu.ordinal = gpus_[i];
        gpu.hashes = totals[i];
        for (std::size_t w = 0; w < RATE_WINDOW_COUNT; ++w) {
            // A window without rates leaves its hash_rates entry as GpuStatus initialises it.
            if (rates[w]) {
                gpu.hash_rates[w] = (*rates[w])[i];
            }
        }
        gpu.shares_found = read(from.shares_found);
        gpu.candidates_found = read(from.candidates_found);
        gpu.accepted = read(accepted_[i]);
        gpu.candidates_accepted = read(from.candidates_accepted);
        gpu.rejected = read(from.rejected);
        gpu.dropped = read(dropped_[i]);
        gpu.shares_lost = read(from.shares_lost);
        gpu.candidates_lost = read(from.candidates_lost);
        gpu.recheck_failures = read(from.recheck_failures);
        gpu.credited_hashes = from.credited_hashes.load(std::memory_order_relaxed);
        // Zero is the lane's mark for no share yet, so the field is then left alone rather than
        // set to 0.
        if (const double best = from.best_difficulty.load(std::memory_order_relaxed); best > 0) {
            gpu.best_share_difficulty = best;
        }
        gpu.thermal_idle = from.thermal_idle.load(std::memory_order_relaxed);
        gpu.paused = from.paused.load(std::memory_order_relaxed);
        {
            const std::lock_guard lock(from.text);
            gpu.identity = from.identity;
            gpu.health = from.health;
            gpu.last_rejection = from.last_rejection;
        }
        snapshot.gpus.push_back(std::move(gpu));
    }

    // Held until the return, so that the pool fields come from one moment, apart from
    // send_queue_bytes_, which is written without this lock.
    const std::lock_guard lock(pool_mutex_);
    PoolStatus& pool = snapshot.pool;
    pool.urls = pool_->urls;
    pool.active = pool_->active;
    pool.address = pool_->address;
    if (pool_->connected_since) {
        pool.connected_seconds = seconds_between(*pool_->connected_since, now);
    }
    pool.reconnects = pool_->reconnects;
    pool.last_error = pool_->last_error;
    if (pool_->last_error_at) {
        pool.last_error_age_seconds = seconds_between(*pool_->last_error_at, now);
    }
    pool.jobs = pool_->jobs;
    if (pool_->last_job) {
        pool.last_job_age_seconds = seconds_between(*pool_->last_job, now);
    }
    pool.round_trip_median_seconds = pool_->round_trips.median_seconds();
    pool.round_trip_max_seconds = pool_->round_trips.max_seconds();
    pool.round_trip_samples = pool_->round_trips.size();
    pool.round_trips = pool_->histograms;
    pool.send_queue_bytes = send_queue_bytes_.load(std::memory_order_relaxed);
    return snapshot;
}

}  // namespace velmora_algo_tamberline::status
