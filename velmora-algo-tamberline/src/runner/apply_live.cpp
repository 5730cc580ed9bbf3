/*
 * Forwards only the settings a reload carries, pools first; an absent one is left untouched.
 */
#include "runner/apply_live.hpp"

namespace velmora_algo_tamberline::runner {

void apply_live_settings(const RunningMiner& miner, const config::LiveChange& change) {
    if (change.pools) {
        miner.live.network.post_pools(*change.pools);
    }
    if (change.debug) {
        miner.live.network.set_debug(*change.debug);
    }
    for (const auto& [lane, limit] : change.temp_limits) {
        // With lanes() at 2, limits for lanes 0 and 1 pass and one for lane 2 is dropped.
        if (lane < miner.live.lanes()) {
            miner.live.set_temp_limit(lane, limit);
        }
    }
    for (const auto& [gpu, enabled] : change.enabled) {
        // The sense flips here: enabled false becomes paused true.
        miner.set_paused(gpu, !enabled);
    }
}

}  // namespace velmora_algo_tamberline::runner
