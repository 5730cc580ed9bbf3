#pragma once

#include "cli.hpp"
#include "runner/validate.hpp"
#include "velmora_runtime/console.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// Benchmark mode (--benchmark SECONDS): the run of `mine` with a synthetic pool on the calling
// thread in place of the pool conversation. Each worker opens and tunes its GPU and passes the
// known-answer self-test first (a GPU that misses a share or reports a wrong one ends the run
// with its error); then every GPU mines a synthetic job for SECONDS, with the usual rate lines,
// and the run ends with a summary: per GPU its kernel, batch and average rate, and the total.
// Needs no wallet and no pool.
velmora_runtime::Result<void> benchmark(const Cli& cli, MiningPlan plan,
                                        const velmora_runtime::Console& console);

}  // namespace velmora_algo_tamberline::runner
