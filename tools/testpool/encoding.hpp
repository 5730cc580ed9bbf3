#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora_testpool {

// A 256-bit unsigned number as 32 bytes, most significant first, so that byte-wise comparison
// is numeric order.
using Uint256 = std::array<std::uint8_t, 32>;

// The pool's own small codecs, one of each for the library and its executables. They are
// written here rather than taken from the miner so that the pool stays an independent check.

// "0x" followed by two lower-case hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// A submitted nonce: "0x" and exactly 64 lower-case hex digits, the only form a miner sends.
std::optional<Uint256> parse_nonce(std::string_view text);

// A number given on a command line: decimal, or "0x" and 1 to 64 hex digits of either case;
// nothing when it is malformed or does not fit in 256 bits.
std::optional<Uint256> parse_uint256(std::string_view text);

// Decimal digits only, at most `max`; nothing otherwise (no sign, no spaces, not empty).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// The member `key` of an object; null when `value` is no object or lacks it.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key);

}  // namespace velmora_testpool
