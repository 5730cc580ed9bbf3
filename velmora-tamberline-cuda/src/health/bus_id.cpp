#include "health/bus_id.hpp"

#include <regex>

#include <fmt/format.h>

namespace velmora_tamberline_cuda::health {

std::optional<std::string> nvml_bus_id(std::string_view bus_id) {
    // domain (up to 32 bits) : bus (8 bits) : device (5 bits) . function (3 bits)
    static const std::regex form(
        "([0-9A-Fa-f]{1,8}):([0-9A-Fa-f]{1,2}):([0-9A-Fa-f]{1,2})\\.([0-7])");
    std::match_results<std::string_view::const_iterator> fields;
    if (!std::regex_match(bus_id.begin(), bus_id.end(), fields, form)) {
        return std::nullopt;
    }
    const auto number = [&](std::size_t field) {
        return std::stoul(fields[field].str(), nullptr, 16);
    };
    if (number(3) > 0x1f) {
        return std::nullopt;
    }
    return fmt::format("{:08X}:{:02X}:{:02X}.{:X}", number(1), number(2), number(3), number(4));
}

}  // namespace velmora_tamberline_cuda::health
