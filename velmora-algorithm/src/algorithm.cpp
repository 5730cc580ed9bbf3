#include "velmora_algorithm/algorithm.hpp"

#include <algorithm>

namespace velmora_algorithm {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes of multi-byte characters are compared as they are: only 'A'..'Z' fold.
bool equal_ascii_fold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

bool AlgorithmDescriptor::matches(std::string_view candidate) const {
    if (equal_ascii_fold(candidate, name)) {
        return true;
    }
    return std::ranges::any_of(
        aliases, [&](std::string_view alias) { return equal_ascii_fold(candidate, alias); });
}

}  // namespace velmora_algorithm
