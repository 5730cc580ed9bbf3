/*
 * Loads the driver library at run time and keeps its functions as typed pointers in one object
 * that the tests call through. Building that object opens the library first and then looks up each
 * name, which works because members are initialised in the order they are declared. A test usually
 * goes on to make a context current, load a kernel image from a temporary file, queue a scan and
 * synchronise the stream to get its hits. Once it has given back what it took, it can ask the
 * library's own counters whether anything is left. The helpers record a failed step with EXPECT
 * and carry on.
 */
#pragma once

// The stand-in's exported functions as a program sees them: looked up by name in the library
// with their real signatures, for the API tests.

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kernels/block_assembly.hpp"
#include "kernels/blocks.cuh"
#include "kernels/image.hpp"
#include "velmora_cpu_driver/hooks.h"

namespace api_test {

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
using CUcontext = struct CUctx_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;
using CUstream = struct CUstream_st*;
using CUevent = struct CUevent_st*;

// The codes are compared as plain ints because CUresult is an alias of int here, so a new code
// needs only its number.
constexpr CUresult OK = 0;
constexpr CUresult INVALID_VALUE = 1;
constexpr CUresult INVALID_DEVICE = 101;
constexpr CUresult INVALID_IMAGE = 200;
constexpr CUresult INVALID_CONTEXT = 201;
constexpr CUresult FILE_NOT_FOUND = 301;
constexpr CUresult INVALID_HANDLE = 400;
constexpr CUresult NOT_FOUND = 500;
constexpr CUresult NOT_READY = 600;
constexpr CUresult ILLEGAL_ADDRESS = 700;
constexpr CUresult NOT_SUPPORTED = 801;
// Counted in 32-bit words, not bytes: allocations and copies of the hit buffer multiply it by 4.
constexpr std::uint32_t HIT_WORDS = velmora_tamberline_cuda::HIT_BUFFER_WORDS;

// The driver functions with their real signatures, looked up in the library by name.
struct Api {
    // Has to stay the first member, since the initialisers below pass it to dlsym. RTLD_NOW makes
    // an unresolved symbol fail the load here and not at some later call; RTLD_LOCAL keeps the
    // library's names out of global lookup, so they are reached through this handle.
    void* library = ::dlopen(VELMORA_CPU_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);

    // A name the library lacks comes back as a null pointer and is stored without complaint, so
    // absence shows only when the pointer is tested or called.
    template <typename Function>
    Function find(const char* name) const {
        return reinterpret_cast<Function>(::dlsym(library, name));
    }

    // Each initialiser takes its type from the member it initialises, so a signature is written
    // once. The string is not checked against it: a signature that differs from the exported
    // function still compiles and breaks at the call.
    CUresult (*cuInit)(unsigned) = find<decltype(cuInit)>("cuInit");
    CUresult (*cuDriverGetVersion)(int*) = find<decltype(cuDriverGetVersion)>("cuDriverGetVersion");
    // The _v2 suffix belongs to the exported symbol. dlsym knows nothing of the macros by which
    // the CUDA header maps plain names to suffixed ones, so the string must spell it out.
    CUresult (*cuDeviceTotalMem_v2)(std::size_t*, CUdevice) =
        find<decltype(cuDeviceTotalMem_v2)>("cuDeviceTotalMem_v2");
    CUresult (*cuDeviceGet)(CUdevice*, int) = find<decltype(cuDeviceGet)>("cuDeviceGet");
    CUresult (*cuDeviceGetAttribute)(int*, int, CUdevice) =
        find<decltype(cuDeviceGetAttribute)>("cuDeviceGetAttribute");
    CUresult (*cuDeviceGetName)(char*, int,
                                CUdevice) = find<decltype(cuDeviceGetName)>("cuDeviceGetName");
    CUresult (*cuDevicePrimaryCtxRetain)(CUcontext*, CUdevice) =
        find<decltype(cuDevicePrimaryCtxRetain)>("cuDevicePrimaryCtxRetain");
    CUresult (*cuDevicePrimaryCtxRelease_v2)(CUdevice) =
        find<decltype(cuDevicePrimaryCtxRelease_v2)>("cuDevicePrimaryCtxRelease_v2");
    CUresult (*cuCtxGetCurrent)(CUcontext*) = find<decltype(cuCtxGetCurrent)>("cuCtxGetCurrent");
    CUresult (*cuCtxSetCurrent)(CUcontext) = find<decltype(cuCtxSetCurrent)>("cuCtxSetCurrent");
    CUresult (*cuModuleLoad)(CUmodule*, const char*) = find<decltype(cuModuleLoad)>("cuModuleLoad");
    CUresult (*cuModuleUnload)(CUmodule) = find<decltype(cuModuleUnload)>("cuModuleUnload");
    CUresult (*cuModuleGetFunction)(CUfunction*, CUmodule, const char*) =
        find<decltype(cuModuleGetFunction)>("cuModuleGetFunction");
    CUresult (*cuMemAllocAsync)(CUdeviceptr*, std::size_t,
                                CUstream) = find<decltype(cuMemAllocAsync)>("cuMemAllocAsync");
    CUresult (*cuMemAlloc_v2)(CUdeviceptr*,
                              std::size_t) = find<decltype(cuMemAlloc_v2)>("cuMemAlloc_v2");
    CUresult (*cuMemFreeAsync)(CUdeviceptr,
                               CUstream) = find<decltype(cuMemFreeAsync)>("cuMemFreeAsync");
    CUresult (*cuMemFree_v2)(CUdeviceptr) = find<decltype(cuMemFree_v2)>("cuMemFree_v2");
    CUresult (*cuMemsetD8Async)(CUdeviceptr, unsigned char, std::size_t,
                                CUstream) = find<decltype(cuMemsetD8Async)>("cuMemsetD8Async");
    CUresult (*cuMemHostAlloc)(void**, std::size_t,
                               unsigned) = find<decltype(cuMemHostAlloc)>("cuMemHostAlloc");
    CUresult (*cuMemFreeHost)(void*) = find<decltype(cuMemFreeHost)>("cuMemFreeHost");
    // After the function come the grid's x, y and z, the block's x, y and z, the shared memory
    // size, the stream, the array of pointers to argument values and the extra options.
    CUresult (*cuLaunchKernel)(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned,
                               unsigned, unsigned, CUstream, void**,
                               void**) = find<decltype(cuLaunchKernel)>("cuLaunchKernel");
    CUresult (*cuMemcpyDtoHAsync_v2)(void*, CUdeviceptr, std::size_t, CUstream) =
        find<decltype(cuMemcpyDtoHAsync_v2)>("cuMemcpyDtoHAsync_v2");
    CUresult (*cuEventCreate)(CUevent*, unsigned) = find<decltype(cuEventCreate)>("cuEventCreate");
    CUresult (*cuEventRecord)(CUevent, CUstream) = find<decltype(cuEventRecord)>("cuEventRecord");
    CUresult (*cuEventSynchronize)(CUevent) =
        find<decltype(cuEventSynchronize)>("cuEventSynchronize");
    CUresult (*cuStreamWaitEvent)(CUstream, CUevent, unsigned) =
        find<decltype(cuStreamWaitEvent)>("cuStreamWaitEvent");
    CUresult (*cuStreamSynchronize)(CUstream) =
        find<decltype(cuStreamSynchronize)>("cuStreamSynchronize");
    CUresult (*cuEventDestroy_v2)(CUevent) = find<decltype(cuEventDestroy_v2)>("cuEventDestroy_v2");
    CUresult (*cuDeviceGetPCIBusId)(char*, int, CUdevice) =
        find<decltype(cuDeviceGetPCIBusId)>("cuDeviceGetPCIBusId");
    CUresult (*cuDeviceGetUuid_v2)(unsigned char*, CUdevice) =
        find<decltype(cuDeviceGetUuid_v2)>("cuDeviceGetUuid_v2");
    CUresult (*cuOccupancyMaxActiveBlocksPerMultiprocessor)(int*, CUfunction, int, std::size_t) =
        find<decltype(cuOccupancyMaxActiveBlocksPerMultiprocessor)>(
            "cuOccupancyMaxActiveBlocksPerMultiprocessor");
    CUresult (*cuEventElapsedTime)(float*, CUevent, CUevent) =
        find<decltype(cuEventElapsedTime)>("cuEventElapsedTime");
    // Not a CUDA function but the library's own hook; its name and type both come from hooks.h, so
    // they change together.
    VelmoraStandinLiveFunction live = find<VelmoraStandinLiveFunction>(VELMORA_STANDIN_LIVE);

    // Initialised, with device `ordinal`'s primary context retained and current.
    CUcontext open(int ordinal = 0) const {
        // Stays null if the retain fails. The retain adds one reference, which the caller gives
        // back with cuDevicePrimaryCtxRelease_v2 on the same ordinal. The checks are EXPECT
        // because ASSERT cannot be used in a function that returns a value.
        CUcontext context = nullptr;
        EXPECT_EQ(cuInit(0), OK);
        EXPECT_EQ(cuDevicePrimaryCtxRetain(&context, ordinal), OK);
        EXPECT_EQ(cuCtxSetCurrent(context), OK);
        return context;
    }

    // Call it after the last release and free: a context that is still retained is counted too.
    void expect_nothing_live() const {
        VelmoraStandinLive counts{};
        live(&counts);
        EXPECT_EQ(counts.contexts, 0);
        EXPECT_EQ(counts.modules, 0);
        EXPECT_EQ(counts.device_allocations, 0);
        EXPECT_EQ(counts.host_allocations, 0);
        EXPECT_EQ(counts.events, 0);
    }
};

// Queues a launch of the scan entry over `grid` blocks of `block_threads` threads testing `count`
// nonces, with a target no digest meets (all zero) or every digest meets (all ones).
inline void queue_scan(const Api& api, CUfunction function, std::uint32_t count, unsigned grid,
                       CUdeviceptr hits, std::uint8_t target_byte = 0,
                       unsigned block_threads = 128) {
    // The message stays all zero, so launches differ only in target, count and shape.
    std::array<std::uint8_t, 84> message{};
    std::array<std::uint8_t, 32> target{};
    target.fill(target_byte);
    velmora_tamberline_cuda::ScanBlock block =
        velmora_tamberline_cuda::blocks::scan_block(message, target);
    // These point at this function's own variables, which are gone once it returns, while the
    // kernel may not run before the next synchronisation. It relies on cuLaunchKernel taking the
    // argument values during the call. The memory behind `hits` is different: it must stay
    // allocated until the launch has run.
    void* arguments[] = {&block, &count, &hits};
    EXPECT_EQ(api.cuLaunchKernel(function, grid, 1, 1, block_threads, 1, 1, 0, nullptr, arguments,
                                 nullptr),
              OK);
}

// The process id keeps tests running in parallel children from overwriting each other's files;
// within one process the same name is written over. The caller removes the file.
inline std::string write_file(const std::string& name, const std::string& bytes) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("velmora-api-test-" + std::to_string(::getpid()) + "-" + name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller can open the path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

// The image is passed with its size because it is binary data, and a zero byte in it would end a C
// string early.
inline std::string kernel_image_file() {
    const auto image = velmora_tamberline_cuda::kernel_image();
    return write_file("kernels",
                      std::string(reinterpret_cast<const char*>(image.data()), image.size()));
}

}  // namespace api_test
