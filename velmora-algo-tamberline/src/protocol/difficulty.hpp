#pragma once

#include "protocol/uint256.hpp"

namespace velmora_algo_tamberline::protocol {

// 2^256 / value, the work a 256-bit number stands for: for a share target, the hashes one share
// takes on average, which is what the pool credits for it; for a share's digest, the difficulty
// that share would have met. Zero counts as one, so the result is at most 2^256. Pure; any
// thread.
double difficulty(const Uint256& value);

}  // namespace velmora_algo_tamberline::protocol
