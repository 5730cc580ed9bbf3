#pragma once

// The slice of the driver ABI this library implements, declared here so that it builds
// without any vendor header. Handles and values have the sizes and meanings of the real ones.

#include <array>
#include <string_view>

namespace velmora_cpu_driver {

using CUresult = int;

inline constexpr CUresult CUDA_SUCCESS = 0;
inline constexpr CUresult CUDA_ERROR_INVALID_VALUE = 1;
inline constexpr CUresult CUDA_ERROR_NOT_INITIALIZED = 3;

// Every function this library exports, by its exact exported name. An injected failure may
// only name one of these, so that a misspelt setting cannot silently never fire.
inline constexpr std::array<std::string_view, 4> EXPORTED_CALLS{
    "cuInit",
    "cuDeviceGetCount",
    "cuGetErrorName",
    "cuGetErrorString",
};

}  // namespace velmora_cpu_driver

// Marks a function as part of the library's exported driver interface.
#define VELMORA_CPU_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))
