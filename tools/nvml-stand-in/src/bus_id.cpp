#include "bus_id.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace velmora_nvml_stand_in {

namespace {

// One to eight hexadecimal digits, at most `limit`.
std::optional<std::uint32_t> hex_field(std::string_view text, std::uint32_t limit) {
    const bool digits_only = std::ranges::all_of(
        text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (text.empty() || text.size() > 8 || !digits_only) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (value > limit) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<PciAddress> parse_bus_id(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t at = text.find(':'); at != std::string_view::npos; at = text.find(':')) {
        fields.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    // The last field is the device, with the function after a dot.
    const auto dot = text.find('.');
    const std::string_view device_text = text.substr(0, dot);
    const std::optional<std::string_view> function_text =
        dot == std::string_view::npos ? std::nullopt : std::optional(text.substr(dot + 1));
    // Without a domain the function is required: "01:00" is not a bus id.
    if (fields.size() > 2 || fields.empty() || (fields.size() == 1 && !function_text)) {
        return std::nullopt;
    }
    const auto domain = fields.size() == 2 ? hex_field(fields[0], UINT32_MAX) : 0u;
    const auto bus = hex_field(fields.back(), 0xff);
    const auto device = hex_field(device_text, 0x1f);
    const auto function = function_text ? hex_field(*function_text, 7) : 0u;
    if (!domain || !bus || !device || !function) {
        return std::nullopt;
    }
    return PciAddress{*domain, *bus, *device, *function};
}

}  // namespace velmora_nvml_stand_in
