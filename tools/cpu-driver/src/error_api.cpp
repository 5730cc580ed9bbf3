// The two functions that name and describe a result code.

#include <string_view>

#include "abi.hpp"
#include "errors.hpp"
#include "state.hpp"

// Unknown codes get CUDA_ERROR_INVALID_VALUE and a null text, as from the real driver.
namespace {

using velmora_cpu_driver::CUresult;

template <typename Field>
CUresult describe(std::string_view call, CUresult error, const char** out, Field field) {
    if (const CUresult injected = velmora_cpu_driver::DriverState::instance().enter(call);
        injected != velmora_cpu_driver::CUDA_SUCCESS) {
        return injected;
    }
    if (out == nullptr) {
        return velmora_cpu_driver::CUDA_ERROR_INVALID_VALUE;
    }
    const auto info = velmora_cpu_driver::find_error(error);
    if (!info) {
        *out = nullptr;
        return velmora_cpu_driver::CUDA_ERROR_INVALID_VALUE;
    }
    // The table's texts are literals, so they end in a NUL and live for the whole process.
    *out = field(*info).data();
    return velmora_cpu_driver::CUDA_SUCCESS;
}

}  // namespace

VELMORA_CPU_DRIVER_EXPORT CUresult cuGetErrorName(CUresult error, const char** name) {
    return describe("cuGetErrorName", error, name,
                    [](const velmora_cpu_driver::ErrorInfo& e) { return e.name; });
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
    return describe("cuGetErrorString", error, text,
                    [](const velmora_cpu_driver::ErrorInfo& e) { return e.text; });
}
