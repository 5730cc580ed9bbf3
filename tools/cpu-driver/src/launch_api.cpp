// Kernel launches. Left out of the variant that plays a driver without cuLaunchKernel.

#ifndef VELMORA_CPU_DRIVER_WITHOUT_LAUNCH

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <vector>

#include "abi.hpp"
#include "launch.hpp"
#include "state.hpp"

using namespace velmora_cpu_driver;

namespace {

// The real limits of a launch; the stand-in runs one-dimensional grids only, which is all the
// scan kernels use, so other shapes are refused rather than run wrongly.
constexpr unsigned int MAX_BLOCK_THREADS = 1024;
constexpr unsigned int MAX_GRID_BLOCKS = 0x7fffffff;
constexpr unsigned int MAX_SHARED_BYTES = 48 * 1024;

// The launch of VELMORA_STANDIN_HANG: the device never finishes it, so whatever waits for it
// waits forever, as behind a kernel that never ends.
[[noreturn]] void never_complete() {
    std::promise<void> never;
    never.get_future().wait();
    std::abort();
}

bool valid_shape(unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                 unsigned int block_x, unsigned int block_y, unsigned int block_z,
                 unsigned int shared_bytes) {
    return grid_x >= 1 && grid_x <= MAX_GRID_BLOCKS && grid_y == 1 && grid_z == 1 && block_x >= 1 &&
           block_x <= MAX_BLOCK_THREADS && block_y == 1 && block_z == 1 &&
           shared_bytes <= MAX_SHARED_BYTES;
}

}  // namespace

// kernelParams holds one pointer per kernel parameter, each pointing at the argument's value:
// the parameter block, the 32-bit count and the 64-bit hit buffer address. The values are copied
// now, as the real driver does; the launch itself runs when the stream is synchronised.
VELMORA_CPU_DRIVER_EXPORT CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x,
                                                  unsigned int grid_y, unsigned int grid_z,
                                                  unsigned int block_x, unsigned int block_y,
                                                  unsigned int block_z, unsigned int shared_bytes,
                                                  CUstream stream, void** kernel_params,
                                                  void** extra) {
    if (const CUresult begun = begin_call("cuLaunchKernel"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    const auto context = state.stream_context(stream);
    if (!context) {
        return context.error();
    }
    const CUfunc_st* live = state.live_function(function);
    if (live == nullptr || live->module->context != *context) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    if (!valid_shape(grid_x, grid_y, grid_z, block_x, block_y, block_z, shared_bytes) ||
        kernel_params == nullptr || extra != nullptr || kernel_params[0] == nullptr ||
        kernel_params[1] == nullptr || kernel_params[2] == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const Entry entry = live->entry;
    std::vector<std::byte> block(parameter_block_bytes(entry));
    std::memcpy(block.data(), kernel_params[0], block.size());
    std::uint32_t count = 0;
    std::memcpy(&count, kernel_params[1], sizeof count);
    CUdeviceptr hits = 0;
    std::memcpy(&hits, kernel_params[2], sizeof hits);
    const Settings& settings = state.settings();
    const bool timed = settings.mode == Mode::timed;
    const bool hangs = state.next_launch_hangs();
    const TimedHits hits_mode = timed ? settings.timed_hits : TimedHits::hash;
    const std::uint32_t ordinal = (*context)->ordinal;
    auto work = [=, block = std::move(block), &settings](DeviceTime) {
        if (hangs) {
            never_complete();
        }
        // A bad buffer address faults when the kernel runs, as on the device.
        std::byte* buffer = DriverState::instance().device_range(hits, hit_buffer_bytes());
        if (buffer == nullptr) {
            return CUDA_ERROR_ILLEGAL_ADDRESS;
        }
        run_launch(Launch{entry, block, count, reinterpret_cast<std::uint32_t*>(buffer), grid_x,
                          block_x, settings.fake_hit, hits_mode, settings.planted_hits});
        return CUDA_SUCCESS;
    };
    const auto duration = timed ? launch_duration(settings, ordinal, entry, grid_x, block_x)
                                : DeviceClock::duration{};
    (*context)->stream.enqueue_launch(std::move(work), duration, count);
    return CUDA_SUCCESS;
}

#endif
