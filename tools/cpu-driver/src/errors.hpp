#pragma once

#include <optional>
#include <string_view>

#include "abi.hpp"

namespace velmora_cpu_driver {

// One driver result code with the name and description the real driver reports for it.
struct ErrorInfo {
    CUresult code;
    std::string_view name;
    std::string_view text;
};

std::optional<ErrorInfo> find_error(CUresult code);
std::optional<ErrorInfo> find_error(std::string_view name);

}  // namespace velmora_cpu_driver
