// Driver start-up and device enumeration.

#include <algorithm>
#include <cstring>

#include "abi.hpp"
#include "state.hpp"

using namespace velmora_cpu_driver;

namespace {

// The ordinal of a valid device handle (a CUdevice is its ordinal), or -1.
long device_ordinal(CUdevice device) {
    const auto devices = DriverState::instance().settings().devices;
    return device >= 0 && static_cast<std::uint32_t>(device) < devices ? device : -1;
}

}  // namespace

VELMORA_CPU_DRIVER_EXPORT CUresult cuInit(unsigned int flags) {
    auto& state = DriverState::instance();
    if (const CUresult injected = state.enter("cuInit"); injected != CUDA_SUCCESS) {
        return injected;
    }
    // The real driver defines no flags yet and refuses any.
    if (flags != 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    state.mark_initialized();
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuDeviceGetCount(int* count) {
    auto& state = DriverState::instance();
    if (const CUresult injected = state.enter("cuDeviceGetCount"); injected != CUDA_SUCCESS) {
        return injected;
    }
    if (count == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    if (!state.initialized()) {
        return CUDA_ERROR_NOT_INITIALIZED;
    }
    *count = static_cast<int>(state.settings().devices);
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    if (const CUresult begun = begin_call("cuDeviceGet"); begun != CUDA_SUCCESS) {
        return begun;
    }
    if (device == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    if (device_ordinal(ordinal) < 0) {
        return CUDA_ERROR_INVALID_DEVICE;
    }
    *device = ordinal;
    return CUDA_SUCCESS;
}

// Only the attributes a miner asks for; any other is refused rather than invented.
VELMORA_CPU_DRIVER_EXPORT CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute,
                                                        CUdevice device) {
    if (const CUresult begun = begin_call("cuDeviceGetAttribute"); begun != CUDA_SUCCESS) {
        return begun;
    }
    if (value == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const long ordinal = device_ordinal(device);
    if (ordinal < 0) {
        return CUDA_ERROR_INVALID_DEVICE;
    }
    const auto& settings = DriverState::instance().settings();
    const auto index = static_cast<std::uint32_t>(ordinal);
    switch (attribute) {
        case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR:
            *value = settings.compute_capability(index).major;
            return CUDA_SUCCESS;
        case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR:
            *value = settings.compute_capability(index).minor;
            return CUDA_SUCCESS;
        case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED:
            *value = settings.has_memory_pools(index) ? 1 : 0;
            return CUDA_SUCCESS;
        default:
            return CUDA_ERROR_INVALID_VALUE;
    }
}

// Copies at most length - 1 bytes and a terminating NUL, as the real driver does.
VELMORA_CPU_DRIVER_EXPORT CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
    if (const CUresult begun = begin_call("cuDeviceGetName"); begun != CUDA_SUCCESS) {
        return begun;
    }
    if (name == nullptr || length <= 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const long ordinal = device_ordinal(device);
    if (ordinal < 0) {
        return CUDA_ERROR_INVALID_DEVICE;
    }
    const std::string& text =
        DriverState::instance().settings().name(static_cast<std::uint32_t>(ordinal));
    const std::size_t copied = std::min(text.size(), static_cast<std::size_t>(length) - 1);
    std::memcpy(name, text.data(), copied);
    name[copied] = '\0';
    return CUDA_SUCCESS;
}
