#pragma once

// A thin binding over the NVIDIA driver library, loaded at run time. The few types and
// signatures it needs are declared here, so the build needs no vendor header and the
// executable links no driver library.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "velmora_runtime/error.hpp"

namespace velmora_tamberline_cuda::device {

using CUresult = int;
using CUdevice = int;
using CUdevice_attribute = int;
using CUdeviceptr = unsigned long long;
using CUcontext = struct CUctx_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;
using CUstream = struct CUstream_st*;
using CUevent = struct CUevent_st*;

// A device's identifier: 16 bytes.
struct CUuuid {
    char bytes[16];
};

inline constexpr CUresult CUDA_SUCCESS = 0;

inline constexpr CUresult CUDA_ERROR_NOT_READY = 600;

inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115;
inline constexpr unsigned int CU_MEMHOSTALLOC_WRITECOMBINED = 4;
// Ordinary page-locked memory: fast for the CPU to read.
inline constexpr unsigned int CU_MEMHOSTALLOC_DEFAULT = 0;
inline constexpr unsigned int CU_EVENT_BLOCKING_SYNC = 1;
inline constexpr unsigned int CU_EVENT_DISABLE_TIMING = 2;

// The library the binding loads; errors about loading and binding name it.
inline constexpr std::string_view DRIVER_LIBRARY = "libcuda.so.1";

// The identifier as the vendor's tools print it and the GPU exporters label their series:
// "GPU-" and the 16 bytes in lower-case hexadecimal, grouped 8-4-4-4-12.
std::string uuid_text(const CUuuid& uuid);

// One driver function: its exact exported name and its address, null when the loaded library
// does not export it. Calls go through `Driver::call`, which turns both a missing function and
// a failed call into an error.
template <typename Signature>
struct DriverFunction;

template <typename... Params>
struct DriverFunction<CUresult(Params...)> {
    using Pointer = CUresult (*)(Params...);

    std::string_view name;
    Pointer address = nullptr;
};

// The loaded driver library with every function the program uses. The library is loaded and
// all functions are looked up once, at the first `Driver::get`; the object then lives until
// the process ends and may be used from any thread. A library that lacks any of them, apart from
// the two that name and describe errors, is refused at that first use: better than a failure
// in the middle of mining.
class Driver {
  public:
    // The bound driver, or an error naming the library: with the loader's message as cause
    // when it cannot be loaded, or with the first function it lacks. Every later call gives the
    // same outcome.
    static velmora_runtime::Result<const Driver*> get();
    // The bound driver after cuInit(0): what every use of a device starts with.
    static velmora_runtime::Result<const Driver*> initialised();

    // Calls `function` with `args`. A function the library lacks gives an error naming the
    // library and the function; a result other than CUDA_SUCCESS gives `error(result, name)`.
    template <typename... Params, typename... Args>
    velmora_runtime::Result<void> call(const DriverFunction<CUresult(Params...)>& function,
                                       Args... args) const {
        if (function.address == nullptr) {
            return std::unexpected(missing(function.name));
        }
        const CUresult result = function.address(args...);
        if (result != CUDA_SUCCESS) {
            return std::unexpected(error(result, function.name));
        }
        return {};
    }

    // The error for `result` returned by the driver function `call_name`, e.g. "cuInit failed:
    // CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is detected". The name and text come
    // from the driver and are left out when it cannot give them.
    velmora_runtime::Error error(CUresult result, std::string_view call_name) const;

    DriverFunction<CUresult(unsigned int flags)> cuInit{"cuInit"};
    DriverFunction<CUresult(int* version)> cuDriverGetVersion{"cuDriverGetVersion"};
    DriverFunction<CUresult(int* count)> cuDeviceGetCount{"cuDeviceGetCount"};
    DriverFunction<CUresult(CUdevice* device, int ordinal)> cuDeviceGet{"cuDeviceGet"};
    DriverFunction<CUresult(CUcontext* context, CUdevice device)> cuDevicePrimaryCtxRetain{
        "cuDevicePrimaryCtxRetain"};
    DriverFunction<CUresult(CUdevice device)> cuDevicePrimaryCtxRelease_v2{
        "cuDevicePrimaryCtxRelease_v2"};
    DriverFunction<CUresult(CUcontext* context)> cuCtxGetCurrent{"cuCtxGetCurrent"};
    DriverFunction<CUresult(CUcontext context)> cuCtxSetCurrent{"cuCtxSetCurrent"};
    DriverFunction<CUresult(int* value, CUdevice_attribute attribute, CUdevice device)>
        cuDeviceGetAttribute{"cuDeviceGetAttribute"};
    DriverFunction<CUresult(char* name, int length, CUdevice device)> cuDeviceGetName{
        "cuDeviceGetName"};
    DriverFunction<CUresult(char* bus_id, int length, CUdevice device)> cuDeviceGetPCIBusId{
        "cuDeviceGetPCIBusId"};
    DriverFunction<CUresult(std::size_t* bytes, CUdevice device)> cuDeviceTotalMem_v2{
        "cuDeviceTotalMem_v2"};
    DriverFunction<CUresult(CUuuid* uuid, CUdevice device)> cuDeviceGetUuid_v2{
        "cuDeviceGetUuid_v2"};
    DriverFunction<CUresult(int* blocks, CUfunction function, int block_size,
                            std::size_t dynamic_shared_bytes)>
        cuOccupancyMaxActiveBlocksPerMultiprocessor{"cuOccupancyMaxActiveBlocksPerMultiprocessor"};
    DriverFunction<CUresult(CUmodule* module, const char* path)> cuModuleLoad{"cuModuleLoad"};
    DriverFunction<CUresult(CUmodule module)> cuModuleUnload{"cuModuleUnload"};
    DriverFunction<CUresult(CUfunction* function, CUmodule module, const char* name)>
        cuModuleGetFunction{"cuModuleGetFunction"};
    DriverFunction<CUresult(CUdeviceptr* pointer, std::size_t bytes, CUstream stream)>
        cuMemAllocAsync{"cuMemAllocAsync"};
    DriverFunction<CUresult(CUdeviceptr* pointer, std::size_t bytes)> cuMemAlloc_v2{
        "cuMemAlloc_v2"};
    DriverFunction<CUresult(CUdeviceptr pointer, CUstream stream)> cuMemFreeAsync{"cuMemFreeAsync"};
    DriverFunction<CUresult(CUdeviceptr pointer)> cuMemFree_v2{"cuMemFree_v2"};
    DriverFunction<CUresult(CUdeviceptr destination, unsigned char value, std::size_t count,
                            CUstream stream)>
        cuMemsetD8Async{"cuMemsetD8Async"};
    DriverFunction<CUresult(void** pointer, std::size_t bytes, unsigned int flags)> cuMemHostAlloc{
        "cuMemHostAlloc"};
    DriverFunction<CUresult(void* pointer)> cuMemFreeHost{"cuMemFreeHost"};
    DriverFunction<CUresult(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                            unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                            unsigned int block_z, unsigned int shared_bytes, CUstream stream,
                            void** parameters, void** extra)>
        cuLaunchKernel{"cuLaunchKernel"};
    DriverFunction<CUresult(void* destination, CUdeviceptr source, std::size_t bytes,
                            CUstream stream)>
        cuMemcpyDtoHAsync_v2{"cuMemcpyDtoHAsync_v2"};
    DriverFunction<CUresult(CUevent* event, unsigned int flags)> cuEventCreate{"cuEventCreate"};
    DriverFunction<CUresult(CUevent event, CUstream stream)> cuEventRecord{"cuEventRecord"};
    DriverFunction<CUresult(CUevent event)> cuEventSynchronize{"cuEventSynchronize"};
    DriverFunction<CUresult(float* milliseconds, CUevent start, CUevent end)> cuEventElapsedTime{
        "cuEventElapsedTime"};
    DriverFunction<CUresult(CUstream stream, CUevent event, unsigned int flags)> cuStreamWaitEvent{
        "cuStreamWaitEvent"};
    DriverFunction<CUresult(CUstream stream)> cuStreamSynchronize{"cuStreamSynchronize"};
    DriverFunction<CUresult(CUevent event)> cuEventDestroy_v2{"cuEventDestroy_v2"};
    DriverFunction<CUresult(CUresult error, const char** name)> cuGetErrorName{"cuGetErrorName"};
    DriverFunction<CUresult(CUresult error, const char** text)> cuGetErrorString{
        "cuGetErrorString"};

  private:
    Driver() = default;

    // Every function member, for the one-time lookup. A new member must be added here too.
    auto functions() {
        return std::tie(
            cuInit, cuDriverGetVersion, cuDeviceGetCount, cuDeviceGet, cuDevicePrimaryCtxRetain,
            cuDevicePrimaryCtxRelease_v2, cuCtxGetCurrent, cuCtxSetCurrent, cuDeviceGetAttribute,
            cuDeviceGetName, cuDeviceGetPCIBusId, cuDeviceTotalMem_v2, cuDeviceGetUuid_v2,
            cuOccupancyMaxActiveBlocksPerMultiprocessor, cuModuleLoad, cuModuleUnload,
            cuModuleGetFunction, cuMemAllocAsync, cuMemAlloc_v2, cuMemFreeAsync, cuMemFree_v2,
            cuMemsetD8Async, cuMemHostAlloc, cuMemFreeHost, cuLaunchKernel, cuMemcpyDtoHAsync_v2,
            cuEventCreate, cuEventRecord, cuEventSynchronize, cuEventElapsedTime, cuStreamWaitEvent,
            cuStreamSynchronize, cuEventDestroy_v2, cuGetErrorName, cuGetErrorString);
    }

    static velmora_runtime::Result<Driver> load();
    static velmora_runtime::Error missing(std::string_view function_name);
};

}  // namespace velmora_tamberline_cuda::device
