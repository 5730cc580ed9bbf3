/*
 * Charges each lane's device wait with the time between looks, and stops the run when a wait
 * passes the limit. watch calls look on its own thread; look tells one wait from the next by its
 * token and publishes the results through atomics for other threads. The hub is held by reference
 * and must outlive the watchdog.
 */
#include "runner/watchdog.hpp"

#include <algorithm>

namespace velmora_algo_tamberline::runner {

using velmora_runtime::Duration;
using velmora_runtime::Instant;

// The lane tables are sized once, from the hub's GPU list at this moment, and do not grow
// afterwards.
Watchdog::Watchdog(const rig::Hub& hub, std::chrono::seconds limit, Instant now)
    : hub_(hub),
      limit_(limit),
      last_look_(now),
      waits_(hub.gpus.size()),
      overdue_(hub.gpus.size()) {}

std::vector<std::size_t> Watchdog::look(Instant now) {
    // A look 5 s after the previous one charges 1 s, and a `now` before the previous one charges
    // nothing.
    const Duration step =
        std::clamp<Duration>(now - last_look_, Duration::zero(), WATCHDOG_LONGEST_STEP);
    last_look_ = now;
    running_.fetch_add(step.count(), std::memory_order_relaxed);
    std::vector<std::size_t> found;
    for (std::size_t lane = 0; lane < waits_.size(); ++lane) {
        const std::int64_t token = hub_.waiting_since[lane].load(std::memory_order_relaxed);
        Wait& wait = waits_[lane];
        if (token == 0) {
            wait = Wait{};
            overdue_[lane].store(false, std::memory_order_relaxed);
            continue;
        }
        // The token is the wait's start time in clock ticks, so a different token means a new wait
        // and the charge starts afresh.
        if (token != wait.token) {
            // Begun since the previous look, so it has lasted this step at most.
            const Duration begun_for(now.time_since_epoch().count() - token);
            wait = Wait{token, std::clamp(begun_for, Duration::zero(), step)};
        } else {
            wait.charged += step;
        }
        const bool over = wait.charged > limit_;
        // overdue_ still holds the previous look's answer here, so a lane is returned once, when
        // it crosses the limit, and not again while the same wait lasts.
        if (over && !overdue_[lane].load(std::memory_order_relaxed)) {
            found.push_back(lane);
        }
        overdue_[lane].store(over, std::memory_order_relaxed);
    }
    return found;
}

Duration Watchdog::running() const {
    return Duration(running_.load(std::memory_order_relaxed));
}

bool Watchdog::overdue(std::size_t lane) const {
    return overdue_[lane].load(std::memory_order_relaxed);
}

void Watchdog::watch(std::atomic<bool>& stop, velmora_runtime::Clock& clock) {
    while (!finished_.load()) {
        for (const std::size_t lane : look(clock.now())) {
            // Only the GPU that stopped the run is its cause; one found while the run was
            // already stopping is left to the crew.
            if (!stop.exchange(true)) {
                fault_.store(static_cast<std::int64_t>(lane));
            }
        }
        clock.sleep_for(WATCHDOG_POLL);
    }
}

std::optional<std::size_t> Watchdog::fault() const {
    const std::int64_t lane = fault_.load();
    return lane < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(lane));
}

}  // namespace velmora_algo_tamberline::runner
