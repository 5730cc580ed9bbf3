/*
 * Decodes UTF-8 strictly, one character per call, and builds validation and white-space trimming
 * on that decoder. Callers move forward by the decoded length and stop at the first failure, so
 * malformed bytes end a scan and are not skipped.
 */
#include "text/utf8.hpp"

#include <optional>

namespace velmora_algo_tamberline::text {

namespace {

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

std::optional<Decoded> decode_utf8(std::string_view bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) {
        return Decoded{lead, 1};
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    // The least code point that needs this many bytes; anything below it is an overlong form.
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
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    // C1 81 decodes to 0x41, which is below 0x80 and so refused. This test has to wait until all
    // the bits are gathered.
    if (code_point < smallest || code_point > 0x10FFFF || surrogate) {
        return std::nullopt;
    }
    return Decoded{code_point, length};
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The length of the white space at the start of `text`.
std::size_t leading_white_space(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto decoded = decode_utf8(text.substr(at));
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
        // Steps back over continuation bytes to reach the lead byte of the last character.
        while (start > 0 && continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        const auto decoded = decode_utf8(text.substr(start, end - start));
        // The length must match exactly; otherwise stray continuation bytes after a complete
        // character would be cut off along with it.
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
        const auto decoded = decode_utf8(bytes);
        if (!decoded) {
            return false;
        }
        bytes.remove_prefix(decoded->length);
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    // The front goes first, so text made up of white space alone is already empty when its end is
    // searched, and the result is empty.
    text.remove_prefix(leading_white_space(text));
    return text.substr(0, trailing_white_space_start(text));
}

}  // namespace velmora_algo_tamberline::text
