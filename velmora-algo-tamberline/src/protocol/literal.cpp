/*
 * Builds quoted, escaped text for messages. Both public functions add the delimiters and share
 * append_escaped, but char_literal treats its byte as a code point while string_literal treats its
 * input as UTF-8.
 */
#include "protocol/literal.hpp"

#include <fmt/format.h>

namespace velmora_algo_tamberline::protocol {

namespace {

// Appends the code point `code` (below 0x100) escaped as needed inside `quote` delimiters.
void append_escaped(std::string& out, std::uint32_t code, char quote) {
    switch (code) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\0':
            out += "\\0";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    // Only the delimiter in use is escaped: an apostrophe inside double quotes stays as it is.
    if (code == static_cast<std::uint8_t>(quote)) {
        out += '\\';
        out += quote;
    } else if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
        out += fmt::format("\\u{{{:x}}}", code);
    } else if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        // Two-byte UTF-8 form of U+00A0..U+00FF.
        out += static_cast<char>(0xC0 | (code >> 6));
        // For 0xE9 the two bytes are 0xC3 and 0xA9.
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string char_literal(std::uint8_t byte) {
    std::string out = "'";
    append_escaped(out, byte, '\'');
    out += '\'';
    return out;
}

std::string string_literal(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        // These bytes are parts of UTF-8 sequences; escaping them one by one would encode them a
        // second time.
        if (byte >= 0x80) {
            out += c;
        } else {
            append_escaped(out, byte, '"');
        }
    }
    out += '"';
    return out;
}

}  // namespace velmora_algo_tamberline::protocol
