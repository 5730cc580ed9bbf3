#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rig/hub.hpp"
#include "velmora_runtime/clock.hpp"

namespace velmora_algo_tamberline::runner {

// How often the watchdog looks at the lanes' device waits.
inline constexpr std::chrono::milliseconds WATCHDOG_POLL{100};
// The most one look charges to a device wait, however long the watchdog slept. When the whole
// process is frozen (SIGSTOP, Ctrl-Z, a debugger, a container pause, a cgroup freeze) neither the
// worker nor the watchdog runs, so the frozen stretch says nothing about the GPU.
inline constexpr std::chrono::milliseconds WATCHDOG_LONGEST_STEP{1000};

// Finds a GPU that stopped answering: a lane whose worker has waited for its device
// (rig::Hub::waiting_since) longer than the GPU time-out. Waits are measured in time the process
// ran, not on the wall: each look charges the time since the previous one, at most
// WATCHDOG_LONGEST_STEP, so a frozen process is never taken for a dead GPU.
//
// `look` belongs to the watchdog's thread; the other queries may be made from any thread.
class Watchdog {
  public:
    Watchdog(const rig::Hub& hub, std::chrono::seconds limit, velmora_runtime::Instant now);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // One look at the lanes at `now`: charges the time since the previous look to the running
    // time and to every device wait in progress. Returns the lanes whose wait went past the
    // limit at this look.
    std::vector<std::size_t> look(velmora_runtime::Instant now);

    // The time the process ran since the watchdog started, as the looks have charged it.
    velmora_runtime::Duration running() const;
    // The lane's worker is in a device wait that has lasted longer than the limit.
    bool overdue(std::size_t lane) const;
    std::chrono::seconds limit() const { return limit_; }

    // The watchdog thread's body: looks every WATCHDOG_POLL until `finish` is called. The first
    // lane found overdue while the run is not stopping yet stops it and is kept as `fault`.
    void watch(std::atomic<bool>& stop, velmora_runtime::Clock& clock);
    void finish() { finished_.store(true); }
    // The lane whose GPU stopped answering and so stopped the run; none when none did.
    std::optional<std::size_t> fault() const;

  private:
    // The watchdog's view of one lane's current device wait. Its thread only.
    struct Wait {
        std::int64_t token = 0;  // the wait's waiting_since value; 0: none seen
        velmora_runtime::Duration charged{0};
    };

    const rig::Hub& hub_;
    const std::chrono::seconds limit_;
    velmora_runtime::Instant last_look_;  // the watchdog's thread only
    std::vector<Wait> waits_;             // the watchdog's thread only
    std::atomic<velmora_runtime::Duration::rep> running_{0};
    std::vector<std::atomic<bool>> overdue_;
    std::atomic<std::int64_t> fault_{-1};
    std::atomic<bool> finished_{false};
};

}  // namespace velmora_algo_tamberline::runner
