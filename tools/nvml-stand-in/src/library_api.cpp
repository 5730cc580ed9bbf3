// Start and shutdown, result texts, and finding devices.

#include <cstring>

#include "abi.hpp"
#include "bus_id.hpp"
#include "results.hpp"
#include "state.hpp"

using namespace velmora_nvml_stand_in;

// The use is counted and any injected failure returned before the start is recorded, so a start
// that fails by injection leaves the start count as it was. It calls enter itself because
// begin_call would demand an earlier start.
VELMORA_NVML_EXPORT nvmlReturn_t nvmlInit_v2() {
    auto& state = LibraryState::instance();
    if (const nvmlReturn_t injected = state.enter("nvmlInit_v2"); injected != NVML_SUCCESS) {
        return injected;
    }
    state.start();
    return NVML_SUCCESS;
}

VELMORA_NVML_EXPORT nvmlReturn_t nvmlShutdown() {
    auto& state = LibraryState::instance();
    if (const nvmlReturn_t injected = state.enter("nvmlShutdown"); injected != NVML_SUCCESS) {
        return injected;
    }
    // Starts are counted, so after two of them the first shutdown leaves the library started, and
    // a third shutdown gives NVML_ERROR_UNINITIALIZED.
    return state.shut_down() ? NVML_SUCCESS : NVML_ERROR_UNINITIALIZED;
}

// Works without a start, as the real function does, and has a text for every code.
VELMORA_NVML_EXPORT const char* nvmlErrorString(nvmlReturn_t result) {
    const auto info = find_result(result);
    // The table's texts are literals: NUL terminated and alive for the whole process.
    return info ? info->text.data() : "Unknown Error";
}

VELMORA_NVML_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* count) {
    if (const nvmlReturn_t begun = begin_call("nvmlDeviceGetCount_v2"); begun != NVML_SUCCESS) {
        return begun;
    }
    // Checked after begin_call, so a null pointer still uses up one counted use, and a library
    // that is not started reports that first.
    if (count == nullptr) {
        return NVML_ERROR_INVALID_ARGUMENT;
    }
    *count = LibraryState::instance().settings().devices;
    return NVML_SUCCESS;
}

VELMORA_NVML_EXPORT nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char* bus_id,
                                                                  nvmlDevice_t* device) {
    if (const nvmlReturn_t begun = begin_call("nvmlDeviceGetHandleByPciBusId_v2");
        begun != NVML_SUCCESS) {
        return begun;
    }
    if (bus_id == nullptr || device == nullptr) {
        return NVML_ERROR_INVALID_ARGUMENT;
    }
    const auto address = parse_bus_id(std::string_view(bus_id, std::strlen(bus_id)));
    if (!address) {
        return NVML_ERROR_INVALID_ARGUMENT;
    }
    // The handle is the address of a record the library state owns, so the caller must not free
    // it. An unknown address leaves *device unwritten.
    nvmlDevice_t found = LibraryState::instance().find(*address);
    if (found == nullptr) {
        return NVML_ERROR_NOT_FOUND;
    }
    *device = found;
    return NVML_SUCCESS;
}
