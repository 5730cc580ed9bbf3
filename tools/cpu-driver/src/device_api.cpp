// Driver start-up and device enumeration.

#include <algorithm>
#include <cstring>

#include "abi.hpp"
#include "launch.hpp"
#include "objects.hpp"
#include "state.hpp"

using namespace velmora_cpu_driver;

namespace {

// The ordinal of a valid device handle (a CUdevice is its ordinal), or -1.
long device_ordinal(CUdevice device) {
    // With two devices, 0 and 1 come back unchanged, while 2 and -1 both give -1. The sign is
    // tested before the cast, because a negative int would turn into a large unsigned number.
    const auto devices = DriverState::instance().settings().devices;
    return device >= 0 && static_cast<std::uint32_t>(device) < devices ? device : -1;
}

// Copies a device's text, at most length - 1 bytes and a terminating NUL.
template <typename Text>
CUresult copy_device_text(const char* call, char* out, int length, CUdevice device, Text text_of) {
    // The call name is a parameter because begin_call takes the exported function's name, and its
    // error is returned before the arguments are looked at. A null or empty buffer is then
    // reported ahead of a bad device.
    if (const CUresult begun = begin_call(call); begun != CUDA_SUCCESS) {
        return begun;
    }
    if (out == nullptr || length <= 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const long ordinal = device_ordinal(device);
    if (ordinal < 0) {
        return CUDA_ERROR_INVALID_DEVICE;
    }
    const std::string text =
        text_of(DriverState::instance().settings(), static_cast<std::uint32_t>(ordinal));
    // The check above keeps length at 1 or more, so the subtraction cannot wrap. For the 12
    // characters of "0000:01:00.0", a length of 8 copies 7 bytes and puts the NUL at index 7, a
    // length of 13 holds the whole text, and a length of 1 leaves an empty string. Truncation is
    // not reported; the result is still CUDA_SUCCESS.
    const std::size_t copied = std::min(text.size(), static_cast<std::size_t>(length) - 1);
    std::memcpy(out, text.data(), copied);
    out[copied] = '\0';
    return CUDA_SUCCESS;
}

// What the stand-in reports: a driver of CUDA 12.8, and 24 GiB on every device.
constexpr int DRIVER_VERSION = 12080;
// 24 * 2^30 is 25,769,803,776 bytes, which does not fit in 32 bits, so the shift has to be done on
// a std::size_t instead of an int.
constexpr std::size_t DEVICE_MEMORY_BYTES = std::size_t{24} << 30;

}  // namespace

// Answers before cuInit too, as the real driver does.
VELMORA_CPU_DRIVER_EXPORT CUresult cuDriverGetVersion(int* version) {
    if (const CUresult injected = DriverState::instance().enter("cuDriverGetVersion");
        injected != CUDA_SUCCESS) {
        return injected;
    }
    if (version == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    *version = DRIVER_VERSION;
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuDeviceTotalMem_v2(std::size_t* bytes, CUdevice device) {
    if (const CUresult begun = begin_call("cuDeviceTotalMem_v2"); begun != CUDA_SUCCESS) {
        return begun;
    }
    if (bytes == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    // The size is the same for all devices, but the ordinal is still checked so that a device the
    // settings do not have gets an error instead of a size.
    if (device_ordinal(device) < 0) {
        return CUDA_ERROR_INVALID_DEVICE;
    }
    *bytes = DEVICE_MEMORY_BYTES;
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuInit(unsigned int flags) {
    auto& state = DriverState::instance();
    // Uses enter directly instead of begin_call, as cuDriverGetVersion and cuDeviceGetCount do.
    if (const CUresult injected = state.enter("cuInit"); injected != CUDA_SUCCESS) {
        return injected;
    }
    // The real driver defines no flags yet and refuses any.
    if (flags != 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    // Reached only after the injected failure and the flags have been ruled out, so a cuInit that
    // returns an error does not mark the driver as initialized.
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
    // Tested here because this function calls enter, not begin_call. It comes after the null
    // check, so a null count before cuInit gives CUDA_ERROR_INVALID_VALUE, not
    // CUDA_ERROR_NOT_INITIALIZED.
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
    // The ordinal is itself the device handle, so the same range check serves both, and the value
    // stored is the one passed in.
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
    // Every case reads the settings of this one device, so devices can differ in what they report.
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
        case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT:
            *value = static_cast<int>(settings.multiprocessor_count(index));
            return CUDA_SUCCESS;
        // These three share one parse of the same text that cuDeviceGetPCIBusId returns, so the
        // numbers and the string agree. For "0000:01:00.0" the bus is 1 and both the device and
        // the domain are 0.
        case CU_DEVICE_ATTRIBUTE_PCI_BUS_ID:
        case CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID:
        case CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID: {
            // The settings refuse a malformed id, so it always parses.
            const PciAddress address =
                parse_pci_bus_id(settings.pci_bus_id(index)).value_or(PciAddress{});
            *value =
                static_cast<int>(attribute == CU_DEVICE_ATTRIBUTE_PCI_BUS_ID      ? address.bus
                                 : attribute == CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID ? address.device
                                                                                  : address.domain);
            return CUDA_SUCCESS;
        }
        // An attribute not listed above leaves *value untouched. A new one needs both a constant
        // in abi.hpp and a case here.
        default:
            return CUDA_ERROR_INVALID_VALUE;
    }
}

// Copies at most length - 1 bytes and a terminating NUL, as the real driver does.
VELMORA_CPU_DRIVER_EXPORT CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
    return copy_device_text(
        "cuDeviceGetName", name, length, device,
        [](const Settings& settings, std::uint32_t ordinal) { return settings.name(ordinal); });
}

// "domain:bus:device.function", e.g. "0000:01:00.0"; truncated like the name.
VELMORA_CPU_DRIVER_EXPORT CUresult cuDeviceGetPCIBusId(char* bus_id, int length, CUdevice device) {
    return copy_device_text("cuDeviceGetPCIBusId", bus_id, length, device,
                            [](const Settings& settings, std::uint32_t ordinal) {
                                return settings.pci_bus_id(ordinal);
                            });
}

// The device's 16-byte identifier; the vendor's tools print it as GPU-xxxxxxxx-xxxx-...
VELMORA_CPU_DRIVER_EXPORT CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice device) {
    if (const CUresult begun = begin_call("cuDeviceGetUuid_v2"); begun != CUDA_SUCCESS) {
        return begun;
    }
    if (uuid == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const long ordinal = device_ordinal(device);
    if (ordinal < 0) {
        return CUDA_ERROR_INVALID_DEVICE;
    }
    // The identifier is raw bytes with no terminating NUL. The copy length comes from Uuid, so
    // that type must not grow beyond the 16 bytes of CUuuid.
    const Uuid bytes = DriverState::instance().settings().uuid(static_cast<std::uint32_t>(ordinal));
    std::memcpy(uuid->bytes, bytes.data(), bytes.size());
    return CUDA_SUCCESS;
}

// How many blocks of `block_size` threads of the function's kernel one multiprocessor of its
// context's device holds at once.
VELMORA_CPU_DRIVER_EXPORT CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(
    int* blocks, CUfunction function, int block_size, std::size_t dynamic_shared_bytes) {
    if (const CUresult begun = begin_call("cuOccupancyMaxActiveBlocksPerMultiprocessor");
        begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    // The handle is looked up before anything is read through it, because the code below follows
    // function to its module and context. An unknown handle is therefore reported ahead of any bad
    // argument.
    if (state.live_function(function) == nullptr) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // Block sizes from 1 to 1024 are accepted, so 0 and 1025 are both refused. Dynamic shared
    // memory has no part in the calculation below, so a nonzero amount is an error instead of
    // being ignored.
    if (blocks == nullptr || block_size <= 0 || block_size > 1024 || dynamic_shared_bytes != 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    *blocks = static_cast<int>(resident_blocks(state.settings(), function->module->context->ordinal,
                                               static_cast<std::uint32_t>(block_size)));
    return CUDA_SUCCESS;
}
