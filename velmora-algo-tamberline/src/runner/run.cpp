#include "runner/run.hpp"

#include <utility>

#include "runner/mining.hpp"
#include "runner/validate.hpp"

namespace velmora_algo_tamberline::runner {

velmora_runtime::Result<void> run(Cli cli) {
    auto plan = validate(cli, Platform::system());
    if (!plan) {
        return std::unexpected(plan.error());
    }
    return mine(cli, std::move(*plan), MiningParts::system());
}

}  // namespace velmora_algo_tamberline::runner
