/*
 * Holds the table of result codes and finds an entry by number or by name. nvmlErrorString goes
 * from a code to its text, while the settings readers go from a name to its code. Both lookups
 * scan the table from the top and return nothing when no entry matches, which leaves the fallback
 * to the caller.
 */
#include "results.hpp"

#include <array>

namespace velmora_nvml_stand_in {

namespace {

// The codes a stand-in call can return or a setting is likely to inject. The texts are NUL
// terminated literals: nvmlErrorString hands them out as C strings.
constexpr std::array<ResultInfo, 23> RESULTS{{
    {0, "NVML_SUCCESS", "Success"},
    {1, "NVML_ERROR_UNINITIALIZED", "Uninitialized"},
    {2, "NVML_ERROR_INVALID_ARGUMENT", "Invalid Argument"},
    {3, "NVML_ERROR_NOT_SUPPORTED", "Not Supported"},
    {4, "NVML_ERROR_NO_PERMISSION", "Insufficient Permissions"},
    {5, "NVML_ERROR_ALREADY_INITIALIZED", "Already Initialized"},
    {6, "NVML_ERROR_NOT_FOUND", "Not Found"},
    {7, "NVML_ERROR_INSUFFICIENT_SIZE", "Insufficient Size"},
    {8, "NVML_ERROR_INSUFFICIENT_POWER", "Insufficient External Power"},
    {9, "NVML_ERROR_DRIVER_NOT_LOADED", "Driver Not Loaded"},
    {10, "NVML_ERROR_TIMEOUT", "Timeout"},
    {11, "NVML_ERROR_IRQ_ISSUE", "Interrupt Request Issue"},
    {12, "NVML_ERROR_LIBRARY_NOT_FOUND", "NVML Shared Library Not Found"},
    {13, "NVML_ERROR_FUNCTION_NOT_FOUND", "Function Not Found"},
    {14, "NVML_ERROR_CORRUPTED_INFOROM", "Corrupted infoROM"},
    {15, "NVML_ERROR_GPU_IS_LOST", "GPU is lost"},
    {16, "NVML_ERROR_RESET_REQUIRED", "GPU requires restart"},
    {17, "NVML_ERROR_OPERATING_SYSTEM", "The operating system has blocked the request."},
    {18, "NVML_ERROR_LIB_RM_VERSION_MISMATCH", "RM has detected an NVML/RM version mismatch."},
    {19, "NVML_ERROR_IN_USE", "In use by another client"},
    {20, "NVML_ERROR_MEMORY", "Insufficient Memory"},
    {21, "NVML_ERROR_NO_DATA", "No data"},
    {999, "NVML_ERROR_UNKNOWN", "Unknown Error"},
}};

}  // namespace

// The entry is returned as a copy, but its views still point at the literals, so they outlive the
// returned object.
std::optional<ResultInfo> find_result(nvmlReturn_t code) {
    for (const ResultInfo& result : RESULTS) {
        if (result.code == code) {
            return result;
        }
    }
    return std::nullopt;
}

// The match is exact and in upper case: "NVML_ERROR_TIMEOUT" gives code 10, while "Timeout", which
// is that entry's text, and "10" both give nothing. Callers that also take numbers must parse them
// separately.
std::optional<ResultInfo> find_result(std::string_view name) {
    for (const ResultInfo& result : RESULTS) {
        if (result.name == name) {
            return result;
        }
    }
    return std::nullopt;
}

}  // namespace velmora_nvml_stand_in
