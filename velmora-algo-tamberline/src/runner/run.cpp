#include "runner/run.hpp"

namespace velmora_algo_tamberline::runner {

velmora_runtime::Result<void> run(Cli cli) {
    static_cast<void>(cli);
    return velmora_runtime::fail("mining is not available yet");
}

}  // namespace velmora_algo_tamberline::runner
