#pragma once

#include <cstdint>
#include <string_view>

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::text {

enum class PlusSign { refused, allowed };

// A decimal number from 0 to `max`: digits only, with one leading '+' when allowed. Errors
// name the fault: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
velmora_runtime::Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max,
                                                     PlusSign plus);

}  // namespace velmora_algo_tamberline::text
