// Arbitrary pool text through the console's escaping: what comes out must be safe to put on an
// operator's terminal, whatever came in, and never longer than the cap allows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/printable.hpp"
#include "text/utf8.hpp"

namespace {

using namespace velmora_algo_tamberline::text;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Characters a terminal acts on or that reorder or hide text: never printed as they are.
bool forbidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
           c == 0x2029;
}

// The longest escape is "\u{e007f}" (9 bytes) for a 4-byte character, "\u{001b}" (8) for one
// byte: no input byte grows to more than 8 output bytes.
constexpr std::size_t LONGEST_GROWTH = 8;
constexpr std::size_t CUT_NOTE = sizeof("...[18446744073709551615 more bytes]") - 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        require(printable({}).empty());
        return 0;
    }
    // The first byte picks the cap, so that cutting inside a character is reached.
    const std::size_t limit = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string shown = printable(text, limit);

    require(shown.size() <= LONGEST_GROWTH * std::min(text.size(), limit) + CUT_NOTE);
    if (text.size() <= limit) {
        require(shown.find("more bytes]") == std::string::npos ||
                text.find("more bytes]") != std::string_view::npos);
    }
    std::string_view rest = shown;
    while (!rest.empty()) {
        const auto decoded = decode_utf8(rest);
        require(decoded.has_value());
        require(!forbidden(decoded->code_point));
        rest.remove_prefix(decoded->length);
    }
    return 0;
}
