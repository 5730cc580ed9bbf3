#pragma once

// The slice of the driver ABI this library implements, declared here so that it builds
// without any vendor header. Handles and values have the sizes and meanings of the real ones.

#include <array>
#include <cstddef>
#include <string_view>

// The handle types are pointers to these; the library defines them (objects.hpp).
struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUevent_st;
struct CUstream_st;

// The driver's device identifier: 16 bytes.
struct CUuuid_st {
    char bytes[16];
};

namespace velmora_cpu_driver {

using CUresult = int;
using CUdevice = int;
using CUdevice_attribute = int;
using CUdeviceptr = unsigned long long;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUevent = CUevent_st*;
using CUstream = CUstream_st*;
using CUuuid = CUuuid_st;

static_assert(sizeof(CUdeviceptr) == 8, "device pointers are 64-bit");

inline constexpr CUresult CUDA_SUCCESS = 0;
inline constexpr CUresult CUDA_ERROR_INVALID_VALUE = 1;
inline constexpr CUresult CUDA_ERROR_OUT_OF_MEMORY = 2;
inline constexpr CUresult CUDA_ERROR_NOT_INITIALIZED = 3;
inline constexpr CUresult CUDA_ERROR_INVALID_DEVICE = 101;
inline constexpr CUresult CUDA_ERROR_INVALID_IMAGE = 200;
inline constexpr CUresult CUDA_ERROR_INVALID_CONTEXT = 201;
inline constexpr CUresult CUDA_ERROR_FILE_NOT_FOUND = 301;
inline constexpr CUresult CUDA_ERROR_INVALID_HANDLE = 400;
inline constexpr CUresult CUDA_ERROR_NOT_FOUND = 500;
inline constexpr CUresult CUDA_ERROR_NOT_READY = 600;
inline constexpr CUresult CUDA_ERROR_ILLEGAL_ADDRESS = 700;
inline constexpr CUresult CUDA_ERROR_NOT_SUPPORTED = 801;

inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_PCI_BUS_ID = 33;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID = 34;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID = 50;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115;

// cuMemHostAlloc: PORTABLE | DEVICEMAP | WRITECOMBINED.
inline constexpr unsigned int HOST_ALLOC_FLAGS = 0x1 | 0x2 | 0x4;
// cuEventCreate: BLOCKING_SYNC | DISABLE_TIMING | INTERPROCESS.
inline constexpr unsigned int EVENT_FLAGS = 0x1 | 0x2 | 0x4;
inline constexpr unsigned int EVENT_DISABLE_TIMING = 0x2;

// The legacy and per-thread default streams have these reserved handle values besides null.
inline const CUstream STREAM_LEGACY = reinterpret_cast<CUstream>(0x1);
inline const CUstream STREAM_PER_THREAD = reinterpret_cast<CUstream>(0x2);

// Every function this library exports, by its exact exported name. An injected failure may
// only name one of these, so that a misspelt setting cannot silently never fire.
inline constexpr std::array<std::string_view, 35> EXPORTED_CALLS{
    "cuInit",
    "cuDriverGetVersion",
    "cuDeviceGetCount",
    "cuDeviceGet",
    "cuDeviceGetAttribute",
    "cuDeviceGetName",
    "cuDeviceGetPCIBusId",
    "cuDeviceTotalMem_v2",
    "cuDeviceGetUuid_v2",
    "cuOccupancyMaxActiveBlocksPerMultiprocessor",
    "cuDevicePrimaryCtxRetain",
    "cuDevicePrimaryCtxRelease_v2",
    "cuCtxGetCurrent",
    "cuCtxSetCurrent",
    "cuModuleLoad",
    "cuModuleUnload",
    "cuModuleGetFunction",
    "cuMemAllocAsync",
    "cuMemAlloc_v2",
    "cuMemFreeAsync",
    "cuMemFree_v2",
    "cuMemsetD8Async",
    "cuMemHostAlloc",
    "cuMemFreeHost",
    "cuLaunchKernel",
    "cuMemcpyDtoHAsync_v2",
    "cuEventCreate",
    "cuEventRecord",
    "cuEventSynchronize",
    "cuEventElapsedTime",
    "cuStreamWaitEvent",
    "cuStreamSynchronize",
    "cuEventDestroy_v2",
    "cuGetErrorName",
    "cuGetErrorString",
};

// Calls that describe errors rather than do driver work: the "fail the Nth call" setting skips
// them, so the error it injects is still reported with its name and text.
inline constexpr bool describes_errors(std::string_view call) {
    return call == "cuGetErrorName" || call == "cuGetErrorString";
}

}  // namespace velmora_cpu_driver

// Marks a function as part of the library's exported driver interface.
#define VELMORA_CPU_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))
