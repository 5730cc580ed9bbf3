/*
 * Matches a candidate against a plug-in's name, then its aliases, stopping at the first hit;
 * without aliases only the name can match.
 */
#include "velmora_algorithm/algorithm.hpp"

#include <algorithm>

#include "velmora_runtime/ascii.hpp"

namespace velmora_algorithm {

bool AlgorithmDescriptor::matches(std::string_view candidate) const {
    using velmora_runtime::equal_ignoring_ascii_case;
    if (equal_ignoring_ascii_case(candidate, name)) {
        return true;
    }
    return std::ranges::any_of(aliases, [&](std::string_view alias) {
        return equal_ignoring_ascii_case(candidate, alias);
    });
}

}  // namespace velmora_algorithm
