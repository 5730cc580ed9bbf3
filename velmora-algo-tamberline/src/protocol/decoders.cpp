/*
 * Turns number and byte text into fixed-size big-endian arrays. decode_fixed insists on the prefix
 * and an exact byte count, while uint picks hex or decimal by that prefix and right-aligns the
 * value in 32 bytes. Failures come back as messages that name no field, and no state is kept
 * between calls.
 */
#include "protocol/decoders.hpp"

#include <fmt/format.h>

#include "protocol/literal.hpp"

namespace velmora_algo_tamberline::protocol {

namespace {

constexpr std::string_view HEX_PREFIX = "0x";
// 64 hex digits fill exactly 32 bytes, so hex text that passes this limit cannot overflow.
constexpr std::size_t MAX_HEX_DIGITS = 64;
// 2^256 - 1 has 78 decimal digits. Some 78-digit texts are still too large, which the final carry
// detects. Leading zeros count towards the limit.
constexpr std::size_t MAX_DECIMAL_DIGITS = 78;

// The value of one hex digit of either case, or -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool has_hex_prefix(std::string_view text) {
    return text.starts_with(HEX_PREFIX);
}

velmora_runtime::Result<Uint256> uint_from_hex(std::string_view digits) {
    if (digits.empty() || digits.size() > MAX_HEX_DIGITS) {
        return velmora_runtime::fail("invalid uint256");
    }
    Uint256 out{};
    // Fill from the least significant digit, two digits per byte.
    std::size_t byte = out.size();
    bool low_nibble = true;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        const int value = hex_value(*it);
        if (value < 0) {
            return velmora_runtime::fail("invalid uint256");
        }
        // The right-hand digit of a pair opens a new byte and the left-hand one fills its upper
        // half. An odd count just leaves that half zero: "abc" ends in the bytes 0x0a, 0xbc.
        if (low_nibble) {
            --byte;
            out[byte] = static_cast<std::uint8_t>(value);
        } else {
            out[byte] = static_cast<std::uint8_t>(out[byte] | (value << 4));
        }
        low_nibble = !low_nibble;
    }
    return out;
}

velmora_runtime::Result<Uint256> uint_from_decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > MAX_DECIMAL_DIGITS) {
        return velmora_runtime::fail("invalid uint256");
    }
    // Checked before any arithmetic, so a bad character is reported as invalid even when the
    // digits before it would overflow.
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return velmora_runtime::fail("invalid uint256");
        }
    }
    Uint256 out{};
    for (char c : digits) {
        // out = out * 10 + digit, from the least significant byte up.
        unsigned carry = static_cast<unsigned>(c - '0');
        // With 25 stored and digit 6, the last byte gives 25 * 10 + 6 = 256: it becomes 0 and 1
        // carries into the next byte.
        for (std::size_t i = out.size(); i-- > 0;) {
            const unsigned product = out[i] * 10U + carry;
            out[i] = static_cast<std::uint8_t>(product & 0xFFU);
            carry = product >> 8;
        }
        // A carry out of the top byte means the value has reached 2^256.
        if (carry != 0) {
            return velmora_runtime::fail("uint256 overflow");
        }
    }
    return out;
}

}  // namespace

velmora_runtime::Result<void> decode_fixed(std::string_view text, std::span<std::uint8_t> out) {
    if (!has_hex_prefix(text)) {
        return velmora_runtime::fail("missing 0x");
    }
    const std::string_view digits = text.substr(HEX_PREFIX.size());
    // Parity comes first, then characters, then length; text with several faults gets the message
    // of the earliest check.
    if (digits.size() % 2 != 0) {
        return velmora_runtime::fail("Odd number of digits");
    }
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (hex_value(digits[i]) < 0) {
            return velmora_runtime::fail(
                fmt::format("Invalid character {} at position {}",
                            char_literal(static_cast<std::uint8_t>(digits[i])), i));
        }
    }
    if (digits.size() / 2 != out.size()) {
        return velmora_runtime::fail(fmt::format("expected {} bytes", out.size()));
    }
    // Writing starts only after every check has passed, so a failed call leaves out untouched and
    // hex_value cannot return -1 here.
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] =
            static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
    }
    return {};
}

velmora_runtime::Result<Uint256> uint(std::string_view text) {
    if (has_hex_prefix(text)) {
        return uint_from_hex(text.substr(HEX_PREFIX.size()));
    }
    return uint_from_decimal(text);
}

}  // namespace velmora_algo_tamberline::protocol
