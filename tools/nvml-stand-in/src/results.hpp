#pragma once

#include <optional>
#include <string_view>

#include "abi.hpp"

namespace velmora_nvml_stand_in {

// One result code with its name and the short text nvmlErrorString gives for it.
struct ResultInfo {
    nvmlReturn_t code;
    std::string_view name;
    std::string_view text;
};

std::optional<ResultInfo> find_result(nvmlReturn_t code);
std::optional<ResultInfo> find_result(std::string_view name);

}  // namespace velmora_nvml_stand_in
