// Primary contexts and the calling thread's current context.

#include "abi.hpp"
#include "state.hpp"

using namespace velmora_cpu_driver;

VELMORA_CPU_DRIVER_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
    if (const CUresult begun = begin_call("cuDevicePrimaryCtxRetain"); begun != CUDA_SUCCESS) {
        return begun;
    }
    if (context == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    auto& state = DriverState::instance();
    CUctx_st* primary =
        device < 0 ? nullptr : state.primary_context(static_cast<std::uint32_t>(device));
    if (primary == nullptr) {
        return CUDA_ERROR_INVALID_DEVICE;
    }
    state.retain(primary);
    *context = primary;
    return CUDA_SUCCESS;
}

// The last release finishes the context's queued work; its handle stays valid but inactive
// until the next retain. When no context is left in use, the statistics file is written.
VELMORA_CPU_DRIVER_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
    if (const CUresult begun = begin_call("cuDevicePrimaryCtxRelease_v2"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    CUctx_st* primary =
        device < 0 ? nullptr : state.primary_context(static_cast<std::uint32_t>(device));
    if (primary == nullptr) {
        return CUDA_ERROR_INVALID_DEVICE;
    }
    const int left = state.release(primary);
    if (left < 0) {
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    if (left == 0) {
        primary->stream.drain();
        if (state.all_contexts_released()) {
            state.write_stats();
        }
    }
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuCtxGetCurrent(CUcontext* context) {
    if (const CUresult begun = begin_call("cuCtxGetCurrent"); begun != CUDA_SUCCESS) {
        return begun;
    }
    if (context == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    *context = DriverState::current();
    return CUDA_SUCCESS;
}

// Null unbinds the thread; a context must be an active primary context of this library.
VELMORA_CPU_DRIVER_EXPORT CUresult cuCtxSetCurrent(CUcontext context) {
    if (const CUresult begun = begin_call("cuCtxSetCurrent"); begun != CUDA_SUCCESS) {
        return begun;
    }
    if (context != nullptr && !DriverState::instance().active(context)) {
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    DriverState::current() = context;
    return CUDA_SUCCESS;
}
