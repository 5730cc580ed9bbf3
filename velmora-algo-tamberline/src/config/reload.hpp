#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "rig/live_options.hpp"
#include "velmora_runtime/error.hpp"

// What a reload of the configuration file may change while mining, and what waits for a
// restart.
namespace velmora_algo_tamberline::config {

// The changes a running miner takes without a restart.
struct LiveChange {
    std::optional<rig::PoolList> pools;  // pool, backup-pool or failover-after changed
    std::optional<bool> debug;           // debug output switched
    // Lane (as the run numbers them) and its new limit (none: off).
    std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> temp_limits;
    // GPU number and whether it is mined now.
    std::vector<std::pair<std::uint64_t, bool>> enabled;

    friend bool operator==(const LiveChange&, const LiveChange&) = default;
};

struct ReloadOutcome {
    // What runs from now on: the live keys as the new file (and command line) give them, every
    // other key as it was.
    Settings running;
    LiveChange live;
    // Keys whose new value waits for a restart ("wallet", "gpu.1.kernel").
    std::vector<std::string> needs_restart;
    // What to print, one line each (without the line feed).
    std::vector<std::string> lines;
};

// The reload rule, pure: compares the running settings with newly loaded ones for the GPUs of
// the run (`gpus`, in lane order). Pool list and order, failover-after, temperature limits,
// per-GPU enabled and debug change live; anything else that differs needs a restart and keeps
// its running value. `next` must have passed its checks.
velmora_runtime::Result<ReloadOutcome> reload_rule(const Settings& running, const Settings& next,
                                                   std::span<const std::uint64_t> gpus);

// Reads the running configuration file again with the run's command line (which still
// overrides it), checks the whole result and applies the rule. Nothing changes on an error: a
// file that does not parse or check, or a run started without --config.
velmora_runtime::Result<ReloadOutcome> reload_settings(
    const Settings& running, std::span<const std::string> args, std::span<const std::uint64_t> gpus,
    const ReadFile& read_file = read_config_file);

}  // namespace velmora_algo_tamberline::config
