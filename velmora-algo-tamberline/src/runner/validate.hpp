#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "runner/lanes.hpp"
#include "runner/machine_identity.hpp"
#include "status/api_token.hpp"
#include "status/listen_address.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

inline constexpr std::uint32_t MAX_BATCH = 16777216;
inline constexpr std::size_t MAX_GPUS = 32;
// A limit below the first is no temperature a working GPU idles at; above the last, past any
// GPU's own shutdown point.
inline constexpr std::uint32_t MIN_TEMP_LIMIT = 30;
inline constexpr std::uint32_t MAX_TEMP_LIMIT = 120;

// What the start-up checks hand on to the mining threads.
struct MiningPlan {
    std::string worker;               // 1..64 bytes of ASCII letters, digits, '.', '-', '_'
    std::vector<std::uint64_t> gpus;  // 1..32 device ordinals, ascending, no duplicates
    std::optional<status::ListenAddress> api;  // --api as read once, at the checks
    // One per entry of `gpus` once lane_settings has read them; empty: every lane runs on the
    // options as given.
    std::vector<LaneSettings> lanes;
    // The control routes' token, read at the checks; none: control is off.
    std::optional<status::ApiToken> api_token;

    friend bool operator==(const MiningPlan&, const MiningPlan&) = default;
};

// What the checks ask of the machine; tests replace these readers, `system()` gives the real
// ones (the CUDA device count and the host-name sources).
struct Platform {
    std::function<velmora_runtime::Result<std::uint32_t>()> count_devices;
    HostNameSources host_names;
    // The value of ULMINER_API_TOKEN; none when it is not set (or no reader is given).
    std::function<std::optional<std::string>()> api_token_variable = {};

    static Platform system();
};

// The checks of the options a reload may change while mining (pool URLs, backup pools,
// failover-after, temperature limit), as validate makes them.
velmora_runtime::Result<void> check_live_options(const Cli& cli);

// Checks the options in a fixed order and derives the worker name and the device list; the
// first failed check gives the error. Starts nothing and connects nowhere.
velmora_runtime::Result<MiningPlan> validate(const Cli& cli, const Platform& platform);

}  // namespace velmora_algo_tamberline::runner
