#include "device/scanner.hpp"

#include "device/driver.hpp"

namespace velmora_tamberline_cuda::device {

velmora_runtime::Result<std::uint32_t> Scanner::count() {
    const auto driver = Driver::get();
    if (!driver) {
        return std::unexpected(driver.error());
    }
    const Driver& api = **driver;
    if (auto initialised = api.call(api.cuInit, 0u); !initialised) {
        return std::unexpected(initialised.error());
    }
    int devices = 0;
    if (auto counted = api.call(api.cuDeviceGetCount, &devices); !counted) {
        return std::unexpected(counted.error());
    }
    if (devices < 0) {
        return velmora_runtime::fail("cuDeviceGetCount reported a negative device count");
    }
    return static_cast<std::uint32_t>(devices);
}

}  // namespace velmora_tamberline_cuda::device
