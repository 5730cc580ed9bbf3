#pragma once

// UTF-8 as the command line and the host-name sources deliver it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora_algo_tamberline::text {

// One character: its code point and its length in bytes.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The character at the start of `bytes`, or nothing when it is empty or not well-formed
// (overlong forms, surrogates and values above U+10FFFF are not).
std::optional<Decoded> decode_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing characters of the Unicode White_Space
// property.
std::string_view trim_white_space(std::string_view text);

}  // namespace velmora_algo_tamberline::text
