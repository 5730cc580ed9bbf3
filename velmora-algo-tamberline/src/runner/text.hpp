#pragma once

// Checks and conversions of command-line and host-name text.

#include <cstdint>
#include <string_view>

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing characters of the Unicode White_Space
// property.
std::string_view trim_white_space(std::string_view text);

enum class PlusSign { refused, allowed };

// A decimal number from 0 to `max`: digits only, with one leading '+' when allowed. Errors
// name the fault: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
velmora_runtime::Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max,
                                                     PlusSign plus);

}  // namespace velmora_algo_tamberline::runner
