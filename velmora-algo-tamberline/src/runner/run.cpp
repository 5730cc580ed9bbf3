#include "runner/run.hpp"

#include <cstdlib>
#include <utility>

#include "runner/benchmark.hpp"
#include "runner/mining.hpp"
#include "runner/validate.hpp"

namespace velmora_algo_tamberline::runner {

velmora_runtime::Result<void> run(Cli cli) {
    // Ordinals as nvidia-smi and the rig's cabling number the GPUs, unless the operator chose.
    setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 0);
    auto plan = validate(cli, Platform::system());
    if (!plan) {
        return std::unexpected(plan.error());
    }
    if (cli.benchmark) {
        return benchmark(cli, std::move(*plan));
    }
    return mine(cli, std::move(*plan), MiningParts::system());
}

}  // namespace velmora_algo_tamberline::runner
