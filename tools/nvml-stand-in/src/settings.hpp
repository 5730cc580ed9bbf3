#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abi.hpp"
#include "bus_id.hpp"

namespace velmora_nvml_stand_in {

// Every setting is an environment variable with this prefix; an unknown one is refused.
inline constexpr std::string_view SETTING_PREFIX = "VELMORA_NVML_";
// The stand-in driver's device count, followed when VELMORA_NVML_DEVICES is not set so that one
// setting gives both libraries the same GPUs.
inline constexpr std::string_view DRIVER_DEVICES_SETTING = "VELMORA_STANDIN_DEVICES";
inline constexpr std::uint32_t DEFAULT_DEVICES = 1;
inline constexpr std::uint32_t MAX_DEVICES = 1024;
inline constexpr unsigned DEFAULT_TEMPERATURE_C = 60;
inline constexpr unsigned MAX_TEMPERATURE_C = 200;
inline constexpr unsigned DEFAULT_POWER_MW = 150000;
inline constexpr unsigned DEFAULT_FAN_PERCENT = 40;
inline constexpr unsigned DEFAULT_SM_CLOCK_MHZ = 1800;

// Use number `use` (counted from 1; none: every use) of the exported function `call` returns
// `result` instead of doing its work.
struct InjectedFailure {
    std::string call;
    std::optional<std::uint64_t> use;
    nvmlReturn_t result = 0;

    friend bool operator==(const InjectedFailure&, const InjectedFailure&) = default;
};

// The GPUs the library pretends to manage. The per-device lists hold one value for every device
// or one per index; devices past the end of a list take its last value.
struct Settings {
    std::uint32_t devices = DEFAULT_DEVICES;
    // Bus ids of devices 0, 1, ...; a device past the end has the default id (`bus_id`).
    std::vector<PciAddress> bus_ids{};
    std::vector<unsigned> temperatures{DEFAULT_TEMPERATURE_C};
    // When set, the temperatures come from this file, read again at every temperature query.
    std::optional<std::string> temperature_file{};
    std::vector<unsigned> powers_mw{DEFAULT_POWER_MW};
    // None: the device has no fan.
    std::vector<std::optional<unsigned>> fans{DEFAULT_FAN_PERCENT};
    std::vector<unsigned> sm_clocks_mhz{DEFAULT_SM_CLOCK_MHZ};
    // Masks of clock-event (throttle) reason bits, as the library defines them.
    std::vector<std::uint64_t> clock_reasons{0};
    std::vector<unsigned> pcie_replays{0};
    std::vector<InjectedFailure> failures{};

    // Device i's explicit bus id, or by default domain 0, bus i + 1, device 0, function 0: the
    // ids the stand-in driver reports.
    PciAddress bus_id(std::uint32_t index) const;
    unsigned temperature(std::uint32_t index) const;
    unsigned power_mw(std::uint32_t index) const;
    std::optional<unsigned> fan_percent(std::uint32_t index) const;
    unsigned sm_clock_mhz(std::uint32_t index) const;
    std::uint64_t clock_reason_mask(std::uint32_t index) const;
    unsigned pcie_replay_count(std::uint32_t index) const;
};

// Reads the settings from environment entries ("NAME=VALUE"); entries without the prefix are
// ignored, apart from the driver's device count. A malformed or unknown setting, or settings
// that contradict each other, give a message naming the setting.
std::expected<Settings, std::string> read_settings(std::span<const std::string_view> environment);

// One entry of a temperature file: degrees C, or the result a temperature query gets instead.
struct FileTemperature {
    unsigned celsius = 0;
    nvmlReturn_t failure = NVML_SUCCESS;

    friend bool operator==(const FileTemperature&, const FileTemperature&) = default;
};

// The text of a temperature file: a list like VELMORA_NVML_TEMPERATURES, surrounding white space
// ignored, where an entry may also be a result name (NVML_ERROR_GPU_IS_LOST): that device's
// temperature queries fail with it while the file says so.
std::expected<std::vector<FileTemperature>, std::string> parse_temperature_file(
    std::string_view text);

// The value of a per-device list for device `index`: its own, or the list's last one.
template <typename T>
const T& for_device(const std::vector<T>& values, std::uint32_t index) {
    return values[std::min<std::size_t>(index, values.size() - 1)];
}

}  // namespace velmora_nvml_stand_in
