#include "runner/run.hpp"

#include "runner/validate.hpp"

namespace velmora_algo_tamberline::runner {

velmora_runtime::Result<void> run(Cli cli) {
    const auto plan = validate(cli, Platform::system());
    if (!plan) {
        return std::unexpected(plan.error());
    }
    // The mining threads take the plan from here; until they exist a run cannot succeed.
    return velmora_runtime::fail("mining is not available yet");
}

}  // namespace velmora_algo_tamberline::runner
