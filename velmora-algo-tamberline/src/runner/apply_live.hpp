#pragma once

#include "config/reload.hpp"
#include "runner/mining.hpp"

namespace velmora_algo_tamberline::runner {

// Applies a reload's live part to the running miner: the pool list goes to the conversation
// (which moves to a new primary through its failover path), debug and each lane's
// temperature limit to the threads that read them, and enabled to the GPU's pause. Any thread.
void apply_live_settings(const RunningMiner& miner, const config::LiveChange& change);

}  // namespace velmora_algo_tamberline::runner
