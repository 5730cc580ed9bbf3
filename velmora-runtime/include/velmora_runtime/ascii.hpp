#pragma once

#include <algorithm>
#include <string_view>

namespace velmora_runtime {

// 'A'..'Z' to 'a'..'z'; every other byte, those of multi-byte characters included, unchanged.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal length in bytes and equal bytes after ascii_lower: no other case folding.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

}  // namespace velmora_runtime
