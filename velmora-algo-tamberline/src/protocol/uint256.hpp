#pragma once

#include <array>
#include <cstdint>

namespace velmora_algo_tamberline::protocol {

// A 256-bit unsigned number as 32 bytes, most significant first: byte-wise comparison
// (operator<, memcmp) is numeric order.
using Uint256 = std::array<std::uint8_t, 32>;

// The 32-byte SHA-256 digest, H0 first, each state word big-endian.
using Digest = std::array<std::uint8_t, 32>;

}  // namespace velmora_algo_tamberline::protocol
