// The health figures of one device.

#include <cstdint>
#include <optional>
#include <string_view>

#include "abi.hpp"
#include "state.hpp"

using namespace velmora_nvml_stand_in;

namespace {

// The checks every query shares (use counted, library started, a known handle, somewhere to
// write), then `figure(index, *out)`, which gives the call's result.
template <typename Out, typename Figure>
nvmlReturn_t query(std::string_view call, nvmlDevice_t device, Out* out, Figure figure) {
    if (const nvmlReturn_t begun = begin_call(call); begun != NVML_SUCCESS) {
        return begun;
    }
    const std::optional<std::uint32_t> index = LibraryState::instance().index_of(device);
    if (!index || out == nullptr) {
        return NVML_ERROR_INVALID_ARGUMENT;
    }
    return figure(*index, *out);
}

const Settings& settings() {
    return LibraryState::instance().settings();
}

nvmlReturn_t clock_reasons(std::string_view call, nvmlDevice_t device, unsigned long long* mask) {
    return query(call, device, mask, [](auto index, auto& out) {
        out = settings().clock_reason_mask(index);
        return NVML_SUCCESS;
    });
}

}  // namespace

// Only the GPU's own sensor exists; the real enumeration has no other value.
VELMORA_NVML_EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device,
                                                          nvmlTemperatureSensors_t sensor,
                                                          unsigned int* celsius) {
    return query("nvmlDeviceGetTemperature", device, celsius, [sensor](auto index, auto& out) {
        if (sensor != NVML_TEMPERATURE_GPU) {
            return NVML_ERROR_INVALID_ARGUMENT;
        }
        const FileTemperature temperature = LibraryState::instance().temperature(index);
        if (temperature.failure != NVML_SUCCESS) {
            return temperature.failure;
        }
        out = temperature.celsius;
        return NVML_SUCCESS;
    });
}

VELMORA_NVML_EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device,
                                                         unsigned int* milliwatts) {
    return query("nvmlDeviceGetPowerUsage", device, milliwatts, [](auto index, auto& out) {
        out = settings().power_mw(index);
        return NVML_SUCCESS;
    });
}

// A fanless device (cooled by its chassis) has no fan speed, as on the real library.
VELMORA_NVML_EXPORT nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int* percent) {
    return query("nvmlDeviceGetFanSpeed", device, percent, [](auto index, auto& out) {
        const std::optional<unsigned> fan = settings().fan_percent(index);
        if (!fan) {
            return NVML_ERROR_NOT_SUPPORTED;
        }
        out = *fan;
        return NVML_SUCCESS;
    });
}

// Only the SM clock is modelled; the other clock domains exist but are not supported here.
VELMORA_NVML_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                                        unsigned int* mhz) {
    return query("nvmlDeviceGetClockInfo", device, mhz, [type](auto index, auto& out) {
        if (type == NVML_CLOCK_SM) {
            out = settings().sm_clock_mhz(index);
            return NVML_SUCCESS;
        }
        const bool other_domain =
            type == NVML_CLOCK_GRAPHICS || type == NVML_CLOCK_MEM || type == NVML_CLOCK_VIDEO;
        return other_domain ? NVML_ERROR_NOT_SUPPORTED : NVML_ERROR_INVALID_ARGUMENT;
    });
}

// The same mask under its current name and under the name older libraries export.
VELMORA_NVML_EXPORT nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device,
                                                                        unsigned long long* mask) {
    return clock_reasons("nvmlDeviceGetCurrentClocksEventReasons", device, mask);
}

VELMORA_NVML_EXPORT nvmlReturn_t
nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device, unsigned long long* mask) {
    return clock_reasons("nvmlDeviceGetCurrentClocksThrottleReasons", device, mask);
}

VELMORA_NVML_EXPORT nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device,
                                                                unsigned int* replays) {
    return query("nvmlDeviceGetPcieReplayCounter", device, replays, [](auto index, auto& out) {
        out = settings().pcie_replay_count(index);
        return NVML_SUCCESS;
    });
}
