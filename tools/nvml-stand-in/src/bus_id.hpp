#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora_nvml_stand_in {

// A GPU's place on the PCI bus.
struct PciAddress {
    std::uint32_t domain = 0;
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;

    friend auto operator<=>(const PciAddress&, const PciAddress&) = default;
};

// Reads a PCI bus id in one of the forms the real library accepts, every number hexadecimal in
// either case and of any width: domain:bus:device.function, domain:bus:device and
// bus:device.function (a missing domain or function is 0). So "0000:01:00.0" from the CUDA
// driver and the library's own "00000000:01:00.0" name the same GPU. Limits: bus 0xff, device
// 0x1f, function 7.
std::optional<PciAddress> parse_bus_id(std::string_view text);

}  // namespace velmora_nvml_stand_in
