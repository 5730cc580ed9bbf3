/*
 * Turns requests to pause, resume, switch pool or reload into changes on the run's shared state,
 * and words each answer as a ControlResult. Pause and resume share one path: the GPU number
 * becomes a list of lanes, each lane's hold is changed in the hub, and the board flag and console
 * line follow only where the hold really changed. A pool switch is only filed as a request here,
 * so its answer says "moving to", not "moved". Pausing and reloading take separate mutexes, which
 * lets a reload hook pause or resume GPUs through the same object.
 */
#include "runner/run_controls.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace velmora_algo_tamberline::runner {

namespace {

using status::ControlOutcome;
using status::ControlResult;

std::string listed(const std::vector<std::uint64_t>& ordinals) {
    std::string out;
    for (const std::uint64_t ordinal : ordinals) {
        out += fmt::format("{}{}", out.empty() ? "" : ", ", ordinal);
    }
    return out;
}

}  // namespace

RunControls::RunControls(rig::Hub& hub, status::Board& board, rig::PoolSwitch& pools,
                         velmora_runtime::Console console, ReloadHook reload)
    : hub_(hub),
      board_(board),
      pools_(pools),
      console_(std::move(console)),
      reload_(std::move(reload)) {}

// A lane is a position in hub_.gpus and the GPU number is the value there: with GPUs {0, 2, 5},
// GPU 2 gives lane 1, and no number gives lanes 0, 1 and 2.
std::vector<std::size_t> RunControls::lanes_of(std::optional<std::uint64_t> gpu) const {
    std::vector<std::size_t> lanes;
    for (std::size_t lane = 0; lane < hub_.gpus.size(); ++lane) {
        if (!gpu || hub_.gpus[lane] == *gpu) {
            lanes.push_back(lane);
        }
    }
    return lanes;
}

ControlResult RunControls::pause(std::optional<std::uint64_t> gpu) {
    return set_paused(gpu, true);
}

ControlResult RunControls::resume(std::optional<std::uint64_t> gpu) {
    return set_paused(gpu, false);
}

ControlResult RunControls::set_paused(std::optional<std::uint64_t> gpu, bool paused) {
    const std::vector<std::size_t> lanes = lanes_of(gpu);
    if (lanes.empty()) {
        return {ControlOutcome::bad_value,
                fmt::format("no GPU {} in this run: its GPUs are {}", *gpu, listed(hub_.gpus))};
    }
    const std::string_view done = paused ? "paused" : "resumed";
    std::vector<std::uint64_t> changed;
    std::vector<std::uint64_t> ended;
    {
        const std::lock_guard guard(pausing_);
        for (const std::size_t lane : lanes) {
            // A GPU whose worker has ended mines no more, paused or not.
            if (hub_.held(lane, rig::Hold::retired)) {
                ended.push_back(hub_.gpus[lane]);
                continue;
            }
            const bool flipped =
                paused ? hub_.hold(lane, rig::Hold::paused) : hub_.unhold(lane, rig::Hold::paused);
            // A lane already in the wanted state is passed over, so a repeated request prints no
            // second console line and is left out of `changed`.
            if (!flipped) {
                continue;
            }
            board_.set_paused(lane, paused);
            changed.push_back(hub_.gpus[lane]);
            static_cast<void>(console_.out(fmt::format("GPU {}: {}\n", hub_.gpus[lane], done)));
        }
    }
    // Only a request that names the ended GPU is refused; a request for all GPUs passes over ended
    // ones and still changes the rest.
    if (gpu && !ended.empty()) {
        return {ControlOutcome::refused,
                fmt::format("GPU {} no longer mines in this run: its worker has ended", *gpu)};
    }
    if (changed.empty()) {
        return {ControlOutcome::done, gpu ? fmt::format("GPU {} is already {}", *gpu, done)
                                          : fmt::format("every GPU is already {}", done)};
    }
    return {ControlOutcome::done, fmt::format("GPU {} {}", listed(changed), done)};
}

ControlResult RunControls::switch_pool(std::size_t index) {
    const std::size_t count = pools_.pool_count();
    if (count == 0) {
        return {ControlOutcome::refused, "the pool conversation has not started yet"};
    }
    // Zero pools returned above, so count - 1 cannot wrap: with three pools, index 3 is answered
    // with the range 0..2.
    if (index >= count) {
        return {ControlOutcome::bad_value,
                count == 1 ? fmt::format("no pool {}: this run has one pool, index 0", index)
                           : fmt::format("no pool {}: this run's pools are 0..{} (0 is the "
                                         "primary, then the backup pools in order)",
                                         index, count - 1)};
    }
    const status::PoolStatus pool = board_.snapshot(std::chrono::steady_clock::now()).pool;
    const std::string url = index < pool.urls.size() ? pool.urls[index] : std::string("?");
    // While a request is pending the active pool may be about to change, so even the active pool's
    // own index is then passed on instead of being answered as already in use.
    if (pool.active == index && !pools_.requested()) {
        return {ControlOutcome::done, fmt::format("pool {} ({}) is already in use", index, url)};
    }
    pools_.request(index);
    return {ControlOutcome::done, fmt::format("moving to pool {} ({})", index, url)};
}

ControlResult RunControls::reload() {
    // Held for the whole hook call. The mutex is not recursive, so a hook must not call reload()
    // on the controls it is given.
    const std::lock_guard guard(reloading_);
    if (!reload_) {
        return {ControlOutcome::refused, "no configuration file given: nothing to reload"};
    }
    return reload_(*this);
}

}  // namespace velmora_algo_tamberline::runner
