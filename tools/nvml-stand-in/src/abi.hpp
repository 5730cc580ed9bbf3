#pragma once

// The slice of the management library's C interface this library implements, declared here so
// that it builds without any vendor header. Codes and enumeration values are the real ones.

#include <array>
#include <string_view>

// A device handle points at one of these; the library defines it (state.hpp).
struct nvmlDevice_st;

namespace velmora_nvml_stand_in {

using nvmlReturn_t = int;
using nvmlDevice_t = nvmlDevice_st*;
using nvmlTemperatureSensors_t = int;
using nvmlClockType_t = int;

inline constexpr nvmlReturn_t NVML_SUCCESS = 0;
inline constexpr nvmlReturn_t NVML_ERROR_UNINITIALIZED = 1;
inline constexpr nvmlReturn_t NVML_ERROR_INVALID_ARGUMENT = 2;
inline constexpr nvmlReturn_t NVML_ERROR_NOT_SUPPORTED = 3;
inline constexpr nvmlReturn_t NVML_ERROR_NOT_FOUND = 6;

inline constexpr nvmlTemperatureSensors_t NVML_TEMPERATURE_GPU = 0;

inline constexpr nvmlClockType_t NVML_CLOCK_GRAPHICS = 0;
inline constexpr nvmlClockType_t NVML_CLOCK_SM = 1;
inline constexpr nvmlClockType_t NVML_CLOCK_MEM = 2;
inline constexpr nvmlClockType_t NVML_CLOCK_VIDEO = 3;

// Every exported function that returns a result code, by its exact exported name. An injected
// failure may only name one of these, so that a misspelt setting cannot silently never fire.
// nvmlErrorString returns a text, not a code, and is not among them.
inline constexpr std::array<std::string_view, 11> EXPORTED_CALLS{
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByPciBusId_v2",
    "nvmlDeviceGetTemperature",
    "nvmlDeviceGetPowerUsage",
    "nvmlDeviceGetFanSpeed",
    "nvmlDeviceGetClockInfo",
    "nvmlDeviceGetCurrentClocksEventReasons",
    "nvmlDeviceGetCurrentClocksThrottleReasons",
    "nvmlDeviceGetPcieReplayCounter",
};

}  // namespace velmora_nvml_stand_in

// Marks a function as part of the library's exported interface.
#define VELMORA_NVML_EXPORT extern "C" __attribute__((visibility("default")))
