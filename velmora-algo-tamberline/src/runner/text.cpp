/*
 * Decodes UTF-8 one character at a time and builds both the validity check and the white-space
 * trimming on that single decoder; decimal parsing stands apart and works on plain bytes. The
 * validity check gives up at the first malformed sequence, whereas trimming stops there and keeps
 * it. Nothing here holds state, and a trimmed result is a view into the caller's bytes, which must
 * outlive it.
 */
#include "runner/text.hpp"

#include <optional>

namespace velmora_algo_tamberline::runner {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The character at the start of `bytes`, or nothing when it is not well-formed.
std::optional<Decoded> decode_one(std::string_view bytes) {
    // Reads the first byte unchecked, so `bytes` must not be empty; each of the loops that call
    // this tests for that first.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) {
        return Decoded{lead, 1};
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    // The least value that needs this many bytes. It catches overlong forms: C0 80 decodes to 0,
    // which is below 0x80.
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code_point = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code_point = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code_point = lead & 0x07;
        smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (bytes.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (!continuation(byte)) {
            return std::nullopt;
        }
        // Each further byte adds six low bits: E2 80 89 goes 0x2, 0x80, 0x2009, a white space of
        // three bytes.
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (code_point < smallest || code_point > 0x10FFFF || surrogate) {
        return std::nullopt;
    }
    return Decoded{code_point, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The length of the white space at the start of `text`.
std::size_t leading_white_space(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto decoded = decode_one(text.substr(at));
        if (!decoded || !is_white_space(decoded->code_point)) {
            break;
        }
        at += decoded->length;
    }
    return at;
}

// Where the white space at the end of `text` begins.
std::size_t trailing_white_space_start(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        const auto decoded = decode_one(text.substr(start, end - start));
        // The character must fill the whole stretch: a space followed by a stray continuation byte
        // decodes with length 1 of 2, so trimming stops and keeps both.
        if (!decoded || decoded->length != end - start || !is_white_space(decoded->code_point)) {
            break;
        }
        end = start;
    }
    return end;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto decoded = decode_one(bytes);
        if (!decoded) {
            return false;
        }
        bytes.remove_prefix(decoded->length);
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    text.remove_prefix(leading_white_space(text));
    return text.substr(0, trailing_white_space_start(text));
}

velmora_runtime::Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max,
                                                     PlusSign plus) {
    if (text.empty()) {
        return velmora_runtime::fail("cannot parse integer from empty string");
    }
    if (plus == PlusSign::allowed && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) {
            return velmora_runtime::fail("invalid digit found in string");
        }
    }
    std::uint64_t value = 0;
    bool too_large = false;
    // Every character is checked even after an overflow, so that a bad digit anywhere is
    // reported as such rather than as an overflow.
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return velmora_runtime::fail("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit against `max` without computing it: with max 255 and value 25,
        // digit 5 passes ((255 - 5) / 10 is 25) and digit 6 does not (24). Testing digit > max
        // first keeps max - digit from wrapping when `max` is below 9.
        if (!too_large && (digit > max || value > (max - digit) / 10)) {
            too_large = true;
        }
        // This may wrap once too_large is set, but the value is then dropped.
        value = value * 10 + digit;
    }
    if (too_large) {
        return velmora_runtime::fail("number too large to fit in target type");
    }
    return value;
}

}  // namespace velmora_algo_tamberline::runner
