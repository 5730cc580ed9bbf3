/*
 * Turns bytes into hex text and checks the numbers and JSON members handed to the pool. Both
 * 256-bit parsers share one path: parse_nonce first insists on a single canonical spelling, then
 * parse_uint256 folds the digits one by one into a big-endian value through multiply_add. The
 * parsers report bad input as an empty optional, and a missing JSON member comes back as a null
 * value.
 */
#include "testpool/encoding.hpp"

#include <algorithm>

namespace velmora_testpool {

namespace {

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

// value = value * factor + addend; false when the result needs more than 256 bits.
bool multiply_add(Uint256& value, unsigned factor, unsigned addend) {
    unsigned carry = addend;
    for (std::size_t i = value.size(); i-- > 0;) {
        // Goes from the least significant byte up. With factor 16 the product is at most 255 * 16
        // + 15 = 4095, so the carry into the next byte is at most 15.
        const unsigned product = value[i] * factor + carry;
        value[i] = static_cast<std::uint8_t>(product);
        carry = product >> 8;
    }
    // A carry left over after the top byte means the number has outgrown 32 bytes.
    return carry == 0;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + 2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
    }
    return out;
}

std::optional<Uint256> parse_nonce(std::string_view text) {
    // 66 is the prefix plus two digits for each of 32 bytes. Upper-case digits must be refused
    // here because parse_uint256 accepts them.
    const bool canonical = text.size() == 66 && text.starts_with("0x") &&
                           std::all_of(text.begin() + 2, text.end(), [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
    if (!canonical) {
        return std::nullopt;
    }
    return parse_uint256(text);
}

std::optional<Uint256> parse_uint256(std::string_view text) {
    Uint256 value{};
    if (text.starts_with("0x")) {
        const std::string_view digits = text.substr(2);
        if (digits.empty() || digits.size() > 64) {
            return std::nullopt;
        }
        for (const char c : digits) {
            const auto digit = hex_digit(c);
            if (!digit || !multiply_add(value, 16, *digit)) {
                return std::nullopt;
            }
        }
        return value;
    }
    if (text.empty()) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9' || !multiply_add(value, 10, static_cast<unsigned>(c - '0'))) {
            return std::nullopt;
        }
    }
    return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
    // Static because callers receive a reference, which has to stay valid after the call.
    static const nlohmann::json null_value;
    if (!value.is_object()) {
        return null_value;
    }
    const auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

}  // namespace velmora_testpool
