#pragma once

// The part of the packed-message hash that stays fixed while only W12, the low nonce word,
// changes: computed once on the CPU and handed to the prepared and specialized kernels in their
// parameter blocks (kernels/block_assembly.hpp places them there).
//
// All functions are pure and callable from any thread.

#include <array>
#include <cstdint>
#include <span>

#include "kernels/blocks.cuh"

namespace velmora_tamberline_cuda::precompute {

struct Prepared {
    std::array<std::uint32_t, 8> round12_state;     // a..h after rounds 0-11 of block 1
    std::array<std::uint32_t, 64> block2_schedule;  // X[i] + K[i] of block 2
};

struct Specialized {
    std::array<std::uint32_t, 8> round13_state;     // after round 12, W12 not yet added to a, e
    std::array<std::uint32_t, 64> block1_schedule;  // each block-1 word without its W12 terms
};

// From W0-W20 of the packed message; reads W0-W11 and W16-W20 only.
Prepared prepare(std::span<const std::uint32_t, MESSAGE_WORDS> message);

// From W0-W15 and the state of prepare; W12 is taken as 0 whatever its value.
Specialized specialize(std::span<const std::uint32_t, 16> block1,
                       const std::array<std::uint32_t, 8>& round12_state);

}  // namespace velmora_tamberline_cuda::precompute
