#include "health/bus_id.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace velmora_tamberline_cuda::health {

namespace {

// A field of domain:bus:device.function: how many hexadecimal digits it may have, the
// character after it (none for the last), and its largest value.
struct Field {
    std::size_t max_digits;
    std::optional<char> end;
    std::uint32_t limit;
};

constexpr std::array<Field, 4> FIELDS{{
    {8, ':', 0xffffffff},
    {2, ':', 0xff},
    {2, '.', 0x1f},
    {1, std::nullopt, 7},
}};

}  // namespace

std::optional<std::string> nvml_bus_id(std::string_view bus_id) {
    std::array<std::uint32_t, FIELDS.size()> values{};
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        const Field& field = FIELDS[i];
        const std::size_t stop = field.end ? bus_id.find(*field.end) : bus_id.size();
        if (stop == std::string_view::npos || stop == 0 || stop > field.max_digits) {
            return std::nullopt;
        }
        const char* last = bus_id.data() + stop;
        const auto [end, error] = std::from_chars(bus_id.data(), last, values[i], 16);
        if (error != std::errc{} || end != last || values[i] > field.limit) {
            return std::nullopt;
        }
        bus_id.remove_prefix(field.end ? stop + 1 : stop);
    }
    return fmt::format("{:08X}:{:02X}:{:02X}.{:X}", values[0], values[1], values[2], values[3]);
}

}  // namespace velmora_tamberline_cuda::health
