#include "text/decimal.hpp"

namespace velmora_algo_tamberline::text {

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
        if (!too_large && (digit > max || value > (max - digit) / 10)) {
            too_large = true;
        }
        value = value * 10 + digit;
    }
    if (too_large) {
        return velmora_runtime::fail("number too large to fit in target type");
    }
    return value;
}

}  // namespace velmora_algo_tamberline::text
