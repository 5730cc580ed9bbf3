// The driver's version and a device's facts, for the start-up summary.

#include "device/describe.hpp"

#include <array>
#include <climits>

#include <fmt/format.h>

#include "device/driver.hpp"

namespace velmora_tamberline_cuda::device {

namespace {

// The driver's names are shorter; the call truncates longer ones.
constexpr int NAME_BYTES = 256;
// An identifier such as "0000:01:00.0" takes 12 characters and a terminator, so it fits with room
// to spare.
constexpr int BUS_ID_BYTES = 32;

}  // namespace

velmora_runtime::Result<std::string> driver_version() {
    const auto driver = Driver::initialised();
    if (!driver) {
        return std::unexpected(driver.error());
    }
    // The first dereference opens the Result, the second the pointer to the process-wide driver.
    const Driver& api = **driver;
    int version = 0;
    // Even this query goes through Driver::call, so a failure carries the driver's own name for
    // the error.
    if (auto read = api.call(api.cuDriverGetVersion, &version); !read) {
        return std::unexpected(read.error());
    }
    // 12080 is 12.8: thousands the major version, tens the minor.
    return fmt::format("{}.{}", version / 1000, (version % 1000) / 10);
}

// Runs the queries one after another and returns at the first failure, so a caller gets complete
// facts or an error, not a half-filled struct.
velmora_runtime::Result<DeviceFacts> describe(std::uint64_t ordinal) {
    const auto driver = Driver::initialised();
    if (!driver) {
        return std::unexpected(driver.error());
    }
    const Driver& api = **driver;
    // cuDeviceGet takes an int. Without this check the cast could turn a huge ordinal into a valid
    // one: 4294967296 would become 0 and describe the first device.
    if (ordinal > static_cast<std::uint64_t>(INT_MAX)) {
        return velmora_runtime::fail(fmt::format("no device {}", ordinal));
    }
    CUdevice device = 0;
    if (auto got = api.call(api.cuDeviceGet, &device, static_cast<int>(ordinal)); !got) {
        return std::unexpected(got.error());
    }
    DeviceFacts facts;
    std::array<char, NAME_BYTES> name{};
    if (auto read = api.call(api.cuDeviceGetName, name.data(), NAME_BYTES, device); !read) {
        return std::unexpected(read.error());
    }
    // The assignment copies up to the terminator, so the string does not depend on the local
    // buffer.
    facts.name = name.data();
    std::array<char, BUS_ID_BYTES> bus_id{};
    if (auto read = api.call(api.cuDeviceGetPCIBusId, bus_id.data(), BUS_ID_BYTES, device); !read) {
        return std::unexpected(read.error());
    }
    facts.pci_bus_id = bus_id.data();
    // The driver writes through a size_t pointer, so the value goes by way of a local instead of
    // straight into the 64-bit field.
    std::size_t memory = 0;
    if (auto read = api.call(api.cuDeviceTotalMem_v2, &memory, device); !read) {
        return std::unexpected(read.error());
    }
    facts.memory_bytes = memory;
    // Each pair joins an attribute to the address of its field in facts, so the driver writes the
    // two numbers directly into the struct.
    for (auto [attribute, value] :
         {std::pair{CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, &facts.compute_major},
          std::pair{CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, &facts.compute_minor}}) {
        if (auto read = api.call(api.cuDeviceGetAttribute, value, attribute, device); !read) {
            return std::unexpected(read.error());
        }
    }
    return facts;
}

}  // namespace velmora_tamberline_cuda::device
