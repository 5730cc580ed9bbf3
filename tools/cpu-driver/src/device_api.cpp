// Driver start-up and device enumeration.

#include "abi.hpp"
#include "state.hpp"

using velmora_cpu_driver::CUresult;
using velmora_cpu_driver::DriverState;

VELMORA_CPU_DRIVER_EXPORT CUresult cuInit(unsigned int flags) {
    auto& state = DriverState::instance();
    if (const CUresult injected = state.enter("cuInit");
        injected != velmora_cpu_driver::CUDA_SUCCESS) {
        return injected;
    }
    // The real driver defines no flags yet and refuses any.
    if (flags != 0) {
        return velmora_cpu_driver::CUDA_ERROR_INVALID_VALUE;
    }
    state.mark_initialized();
    return velmora_cpu_driver::CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuDeviceGetCount(int* count) {
    auto& state = DriverState::instance();
    if (const CUresult injected = state.enter("cuDeviceGetCount");
        injected != velmora_cpu_driver::CUDA_SUCCESS) {
        return injected;
    }
    if (count == nullptr) {
        return velmora_cpu_driver::CUDA_ERROR_INVALID_VALUE;
    }
    if (!state.initialized()) {
        return velmora_cpu_driver::CUDA_ERROR_NOT_INITIALIZED;
    }
    *count = static_cast<int>(state.settings().devices);
    return velmora_cpu_driver::CUDA_SUCCESS;
}
