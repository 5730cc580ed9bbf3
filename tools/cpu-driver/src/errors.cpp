/*
 * Holds the fixed table of driver result codes and searches it from either end, by number or by
 * exact name. Both lookups pass a predicate to one shared linear search, which returns a copy of
 * the matching row or nothing. The table is constant, so lookups need no set-up and change no
 * state.
 */
#include "errors.hpp"

#include <algorithm>
#include <array>

namespace velmora_cpu_driver {

namespace {

// The codes a stand-in call can return or a setting can inject, named and described as the
// real driver does.
constexpr std::array<ErrorInfo, 27> ERRORS{{
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {4, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {34, "CUDA_ERROR_STUB_LIBRARY", "CUDA driver is a stub library"},
    {46, "CUDA_ERROR_DEVICE_UNAVAILABLE", "CUDA-capable device(s) is/are busy or unavailable"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {209, "CUDA_ERROR_NO_BINARY_FOR_GPU",
     "no kernel image is available for execution on the device"},
    {218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION",
     "the provided PTX was compiled with an unsupported toolchain."},
    {301, "CUDA_ERROR_FILE_NOT_FOUND", "file not found"},
    {304, "CUDA_ERROR_OPERATING_SYSTEM", "OS call failed or operation not supported on this OS"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {600, "CUDA_ERROR_NOT_READY", "device not ready"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", "too many resources requested for launch"},
    {702, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
    {709, "CUDA_ERROR_CONTEXT_IS_DESTROYED", "context is destroyed"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {803, "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH",
     "system has unsupported display driver / cuda driver combination"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
}};

template <typename Predicate>
std::optional<ErrorInfo> find_if(Predicate predicate) {
    // The first match wins, so codes and names must stay unique. The array size must equal the
    // number of rows: a spare slot would be zero-filled, and a search for an empty name would then
    // find it.
    const auto it = std::ranges::find_if(ERRORS, predicate);
    if (it == ERRORS.end()) {
        return std::nullopt;
    }
    // The row is copied, but its string views still point at literals, so callers may keep them.
    return *it;
}

}  // namespace

// For example, 101 gives the CUDA_ERROR_INVALID_DEVICE row, while 5 is not in the table and gives
// nullopt.
std::optional<ErrorInfo> find_error(CUresult code) {
    return find_if([code](const ErrorInfo& e) { return e.code == code; });
}

// The whole name must match, including case: "CUDA_ERROR_NO_DEVICE" finds code 100, but
// "NO_DEVICE" finds nothing.
std::optional<ErrorInfo> find_error(std::string_view name) {
    return find_if([name](const ErrorInfo& e) { return e.name == name; });
}

}  // namespace velmora_cpu_driver
