#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "device/describe.hpp"
#include "runner/validate.hpp"

// What the operator reads before mining starts: the summary of what this run will do, and
// notes on defaults that may not be what was meant.
namespace velmora_algo_tamberline::runner {

struct StartUpFacts {
    std::optional<std::string> driver_version;  // "12.8"; none when the driver cannot say
    // One per selected GPU, in the plan's order; none for a device the driver cannot describe.
    std::vector<std::optional<velmora_tamberline_cuda::device::DeviceFacts>> devices;
};

// Reads the facts through the driver (cheap: no device is opened).
StartUpFacts read_start_up_facts(const MiningPlan& plan);

// The summary: version and driver, a table of the GPUs (number, PCI bus id, memory, compute
// capability, name), then the pools, worker and wallet (not in a benchmark), the status API and
// the temperature limit. Standard output.
std::vector<std::string> start_up_summary(const Cli& cli, const MiningPlan& plan,
                                          const StartUpFacts& facts);

// Defaults the operator may not have meant: the built-in test pool, --threads without
// --kernel. Standard error.
std::vector<std::string> default_notes(const Cli& cli);

}  // namespace velmora_algo_tamberline::runner
