#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora_tamberline_cuda::health {

// The management library's own form of a PCI bus id, "00000000:01:00.0" (8-digit domain,
// upper-case hexadecimal), from any domain:bus:device.function text, such as the CUDA driver's
// "0000:01:00.0". None for text that is no such id. Handing the library its own form spares
// relying on how leniently a given library version reads other forms.
std::optional<std::string> nvml_bus_id(std::string_view bus_id);

}  // namespace velmora_tamberline_cuda::health
