#pragma once

#include <cstdint>
#include <string>

#include "velmora_runtime/error.hpp"

namespace velmora_tamberline_cuda::device {

// What the driver tells about a device without opening it: enough for the operator's start-up
// table, read before any GPU is put to work.
struct DeviceFacts {
    std::string name;
    std::string pci_bus_id;  // "0000:01:00.0", as the driver and nvidia-smi write it
    std::uint64_t memory_bytes = 0;
    int compute_major = 0;
    int compute_minor = 0;
};

// The driver's version as "12.8" (from cuDriverGetVersion's 12080). Initialises the driver.
velmora_runtime::Result<std::string> driver_version();

// The device's facts. Initialises the driver; retains no context.
velmora_runtime::Result<DeviceFacts> describe(std::uint64_t ordinal);

}  // namespace velmora_tamberline_cuda::device
