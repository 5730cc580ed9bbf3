#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "rig/hub.hpp"
#include "rig/pool_switch.hpp"
#include "status/board.hpp"
#include "status/controls.hpp"
#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::runner {

// What a reload does: reads the configuration again and applies it, pausing or resuming GPUs
// through `controls` where it must. Runs on the caller's thread (the signal thread or the
// status endpoint's), one reload at a time.
using ReloadHook = std::function<status::ControlResult(status::Controls& controls)>;

// The run's own controls. Pausing holds the GPU's lane (rig::Hold::paused): its worker takes in
// the batches in flight, starts no more and keeps its cursor in the job's range, while the hub
// counts the lane as held, so it keeps no job refresh waiting; the watchdog sees no device wait
// and the temperature rule clears only its own hold. Each change says one line on `console`
// ("GPU 1: paused", "GPU 1: resumed") and shows on the board. The pool switch is handed to the
// pool conversation (rig::PoolSwitch), which moves through its failover. Any thread.
class RunControls final : public status::Controls {
  public:
    RunControls(rig::Hub& hub, status::Board& board, rig::PoolSwitch& pools,
                velmora_runtime::Console console, ReloadHook reload = {});

    status::ControlResult pause(std::optional<std::uint64_t> gpu) override;
    status::ControlResult resume(std::optional<std::uint64_t> gpu) override;
    status::ControlResult switch_pool(std::size_t index) override;
    // Without a hook: refused, since the miner was started without a configuration file.
    status::ControlResult reload() override;

  private:
    status::ControlResult set_paused(std::optional<std::uint64_t> gpu, bool paused);
    // The lanes `gpu` names (every lane with none); empty when this run has no such GPU.
    std::vector<std::size_t> lanes_of(std::optional<std::uint64_t> gpu) const;

    rig::Hub& hub_;
    status::Board& board_;
    rig::PoolSwitch& pools_;
    const velmora_runtime::Console console_;
    // Keeps a lane's hold and its board flag in step when two callers change the same lane.
    std::mutex pausing_;
    std::mutex reloading_;
    const ReloadHook reload_;  // called under reloading_
};

}  // namespace velmora_algo_tamberline::runner
