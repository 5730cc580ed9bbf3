/*
 * Copies foreign text to a new string one decoded character at a time, writing out what a terminal
 * would act on or hide. The limit counts source bytes, so escapes can make the result longer than
 * the limit.
 */
#include "text/printable.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace velmora_algo_tamberline::text {

namespace {

bool shown_as_is(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return false;  // C0, DEL, C1
    }
    const bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                      (c >= 0x2066 && c <= 0x2069);
    const bool invisible = (c >= 0x200B && c <= 0x200D) || c == 0x2028 || c == 0x2029 ||
                           (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
                           (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
                           (c >= 0xE0000 && c <= 0xE007F);
    return !bidi && !invisible;
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto decoded = decode_utf8(text.substr(at));
        // A malformed byte counts as one, so decoding resumes at the very next byte.
        const std::size_t length = decoded ? decoded->length : 1;
        // With limit 4, three letters and then a two-byte character stop at 3, since 3 + 2 exceeds
        // 4.
        if (at + length > limit) {
            out += fmt::format("...[{} more bytes]", text.size() - at);
            break;
        }
        if (!decoded) {
            // Doubled braces print as single ones: byte 0xFF becomes \x{ff}.
            out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[at]));
        } else if (!shown_as_is(decoded->code_point)) {
            out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(decoded->code_point));
        } else {
            out += text.substr(at, length);
        }
        at += length;
    }
    return out;
}

}  // namespace velmora_algo_tamberline::text
