#pragma once

// A console that keeps what it is given, for tests that check the lines printed.

#include <string>
#include <string_view>
#include <vector>

#include "velmora_runtime/console.hpp"

namespace velmora_test {

// Single-threaded: every line, in order, per stream. Not copyable: its console writes here.
struct Printed {
    Printed() = default;
    Printed(const Printed&) = delete;
    Printed& operator=(const Printed&) = delete;

    std::vector<std::string> out;
    std::vector<std::string> err;
    velmora_runtime::Console console{[this](std::string_view line) {
                                         out.emplace_back(line);
                                         return true;
                                     },
                                     [this](std::string_view line) {
                                         err.emplace_back(line);
                                         return true;
                                     }};
};

}  // namespace velmora_test
