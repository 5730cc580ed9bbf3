#pragma once

#include <cstdint>
#include <string>

#include "protocol/uint256.hpp"

// Small builders shared by the protocol tests.
namespace velmora_algo_tamberline::protocol::test {

// `value` as a 256-bit number.
inline Uint256 number(std::uint64_t value) {
    Uint256 out{};
    for (std::size_t i = out.size(); i-- > 0 && value != 0;) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return out;
}

// 2^256 - 1 - value.
inline Uint256 max_minus(std::uint64_t value) {
    Uint256 out = number(value);
    for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(~byte);
    }
    return out;
}

inline constexpr Uint256 MAX = [] {
    Uint256 out{};
    for (auto& byte : out) {
        byte = 0xFF;
    }
    return out;
}();

// `count` hex digits cycling through 0-9a-f.
inline std::string digits(std::size_t count) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += HEX[i % 16];
    }
    return out;
}

}  // namespace velmora_algo_tamberline::protocol::test
