#pragma once

// A thin binding over the NVIDIA management library, loaded at run time for the GPUs' health
// figures. The few types and signatures it needs are declared here, so the build needs no
// vendor header and the executable links no management library. Unlike the driver it is
// optional: a machine without it just has no health figures.

#include <string_view>
#include <tuple>

#include "velmora_runtime/error.hpp"

namespace velmora_tamberline_cuda::health {

using nvmlReturn_t = int;
using nvmlDevice_t = struct nvmlDevice_st*;
using nvmlTemperatureSensors_t = int;
using nvmlClockType_t = int;

inline constexpr nvmlReturn_t NVML_SUCCESS = 0;
inline constexpr nvmlTemperatureSensors_t NVML_TEMPERATURE_GPU = 0;
inline constexpr nvmlClockType_t NVML_CLOCK_SM = 1;

// The library the binding loads; errors about loading and binding name it.
inline constexpr std::string_view NVML_LIBRARY = "libnvidia-ml.so.1";

// Whether the binding can do without a function: without an optional one, the figure it gives
// is simply never there.
enum class Need { required, optional };

// One library function: its exact exported name, whether the binding needs it, and its address,
// null when the loaded library does not export it.
template <typename Signature>
struct NvmlFunction {
    std::string_view name;
    Need need;
    Signature* address = nullptr;
};

// The loaded management library with every function the program uses. The library is loaded
// and the functions are looked up once, at the first `Nvml::get`; the object then lives until
// the process ends and may be used from any thread. Starting and stopping the library
// (nvmlInit_v2, nvmlShutdown) is left to the caller.
class Nvml {
  public:
    // The bound library, or an error naming it: with the loader's message as cause when it
    // cannot be loaded, or with the first required function it lacks. Every later call gives
    // the same outcome.
    static velmora_runtime::Result<const Nvml*> get();

    // Calls `function` with `args`. A function the library lacks gives an error naming the
    // library and the function; a result other than NVML_SUCCESS gives `error(result, name)`.
    template <typename... Params, typename... Args>
    velmora_runtime::Result<void> call(const NvmlFunction<nvmlReturn_t(Params...)>& function,
                                       Args... args) const {
        if (function.address == nullptr) {
            return std::unexpected(missing(function.name));
        }
        const nvmlReturn_t result = function.address(args...);
        if (result != NVML_SUCCESS) {
            return std::unexpected(error(result, function.name));
        }
        return {};
    }

    // The error for `result` returned by `call_name`, e.g. "nvmlInit_v2 failed: NVML error 9:
    // Driver Not Loaded"; the text comes from the library and is left out when it has none.
    velmora_runtime::Error error(nvmlReturn_t result, std::string_view call_name) const;

    NvmlFunction<nvmlReturn_t()> nvmlInit_v2{"nvmlInit_v2", Need::required};
    NvmlFunction<nvmlReturn_t()> nvmlShutdown{"nvmlShutdown", Need::required};
    NvmlFunction<nvmlReturn_t(const char* bus_id, nvmlDevice_t* device)>
        nvmlDeviceGetHandleByPciBusId_v2{"nvmlDeviceGetHandleByPciBusId_v2", Need::required};
    NvmlFunction<nvmlReturn_t(nvmlDevice_t device, nvmlTemperatureSensors_t sensor,
                              unsigned int* celsius)>
        nvmlDeviceGetTemperature{"nvmlDeviceGetTemperature", Need::optional};
    NvmlFunction<nvmlReturn_t(nvmlDevice_t device, unsigned int* milliwatts)>
        nvmlDeviceGetPowerUsage{"nvmlDeviceGetPowerUsage", Need::optional};
    NvmlFunction<nvmlReturn_t(nvmlDevice_t device, unsigned int* percent)> nvmlDeviceGetFanSpeed{
        "nvmlDeviceGetFanSpeed", Need::optional};
    NvmlFunction<nvmlReturn_t(nvmlDevice_t device, nvmlClockType_t type, unsigned int* mhz)>
        nvmlDeviceGetClockInfo{"nvmlDeviceGetClockInfo", Need::optional};
    // Why the clocks are held down, a mask of reason bits; the second name is the older one
    // of the same function, for libraries before the rename.
    NvmlFunction<nvmlReturn_t(nvmlDevice_t device, unsigned long long* reasons)>
        nvmlDeviceGetCurrentClocksEventReasons{"nvmlDeviceGetCurrentClocksEventReasons",
                                               Need::optional};
    NvmlFunction<nvmlReturn_t(nvmlDevice_t device, unsigned long long* reasons)>
        nvmlDeviceGetCurrentClocksThrottleReasons{"nvmlDeviceGetCurrentClocksThrottleReasons",
                                                  Need::optional};
    NvmlFunction<nvmlReturn_t(nvmlDevice_t device, unsigned int* replays)>
        nvmlDeviceGetPcieReplayCounter{"nvmlDeviceGetPcieReplayCounter", Need::optional};
    NvmlFunction<const char*(nvmlReturn_t result)> nvmlErrorString{"nvmlErrorString",
                                                                   Need::optional};

  private:
    Nvml() = default;

    // Every function member, for the one-time lookup. A new member must be added here too.
    auto functions() {
        return std::tie(nvmlInit_v2, nvmlShutdown, nvmlDeviceGetHandleByPciBusId_v2,
                        nvmlDeviceGetTemperature, nvmlDeviceGetPowerUsage, nvmlDeviceGetFanSpeed,
                        nvmlDeviceGetClockInfo, nvmlDeviceGetCurrentClocksEventReasons,
                        nvmlDeviceGetCurrentClocksThrottleReasons, nvmlDeviceGetPcieReplayCounter,
                        nvmlErrorString);
    }

    static velmora_runtime::Result<Nvml> load();
    static velmora_runtime::Error missing(std::string_view function_name);
};

}  // namespace velmora_tamberline_cuda::health
