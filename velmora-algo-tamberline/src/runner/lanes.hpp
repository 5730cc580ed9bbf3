#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// What one GPU runs with: the options for every GPU, a comma list's entry for it, or its
// [gpu.N] table, in rising precedence (the command line's values have already replaced the
// table's).
struct LaneSettings {
    std::optional<std::string> kernel;  // none: the fastest on the device
    std::uint32_t threads = 0;
    std::uint32_t batch = 0;
    std::optional<std::uint32_t> temp_limit;
    bool enabled = true;  // false: the GPU is not mined

    friend bool operator==(const LaneSettings&, const LaneSettings&) = default;
};

// One entry per selected GPU, in lane order (`gpus`, as the checks made it). A comma list must
// have one value per selected GPU, matched in the order --gpus names them ("all": ascending).
velmora_runtime::Result<std::vector<LaneSettings>> lane_settings(
    const Cli& cli, std::span<const std::uint64_t> gpus);

// The options as the worker of one lane reads them: `cli` with that lane's kernel, threads and
// batch.
Cli lane_options(const Cli& cli, const LaneSettings& lane);

}  // namespace velmora_algo_tamberline::runner
