#pragma once

// Assembling the kernels' parameter blocks on the host: the message and target bytes read as
// big-endian words, and the precomputed values of the prepared and specialized kernels placed at
// their offsets.
//
// All functions are pure and callable from any thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/blocks.cuh"
#include "precompute.hpp"

namespace velmora_tamberline_cuda::blocks {

inline constexpr std::size_t MESSAGE_BYTES = 84;
inline constexpr std::size_t TARGET_BYTES = 32;

// The 84-byte message and 32-byte target read as big-endian words.
ScanBlock scan_block(std::span<const std::uint8_t, MESSAGE_BYTES> message,
                     std::span<const std::uint8_t, TARGET_BYTES> target);

PreparedBlock prepared_block(const ScanBlock& scan, const precompute::Prepared& prepared);

SpecializedBlock specialized_block(const ScanBlock& scan, const precompute::Prepared& prepared,
                                   const precompute::Specialized& specialized);

}  // namespace velmora_tamberline_cuda::blocks
