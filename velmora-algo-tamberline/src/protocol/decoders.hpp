#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/uint256.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::protocol {

// "0x"-prefixed hex text into exactly out.size() bytes. Messages: "missing 0x", "Odd number of
// digits", "Invalid character 'g' at position 39", "expected 20 bytes".
velmora_runtime::Result<void> decode_fixed(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
velmora_runtime::Result<std::array<std::uint8_t, N>> fixed(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    if (auto decoded = decode_fixed(text, out); !decoded) {
        return std::unexpected(decoded.error());
    }
    return out;
}

// Decimal text (1..78 digits) or "0x" hex text (1..64 digits) into a 256-bit number.
// Messages: "invalid uint256", "uint256 overflow".
velmora_runtime::Result<Uint256> uint(std::string_view text);

}  // namespace velmora_algo_tamberline::protocol
