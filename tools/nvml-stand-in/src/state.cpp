/*
 * Keeps the process-wide state behind the exported calls. The first call to instance builds it
 * from the environment, and settings that are refused end the process there. Queries come in
 * through begin_call, which counts the use, lets an injected failure win, and then requires a
 * start. A device handle is the address of an element of devices_, so that list must not be
 * resized or reordered once handles are given out.
 */
#include "state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora_nvml_stand_in {

namespace {

[[noreturn]] void end_process(const std::string& message) {
    std::fprintf(stderr, "velmora stand-in management library: %s\n", message.c_str());
    std::abort();
}

Settings settings_from_environment() {
    std::vector<std::string_view> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    auto settings = read_settings(environment);
    if (!settings) {
        end_process(settings.error());
    }
    return std::move(*settings);
}

std::vector<nvmlDevice_st> make_devices(std::uint32_t count) {
    std::vector<nvmlDevice_st> devices;
    for (std::uint32_t index = 0; index < count; ++index) {
        devices.push_back(nvmlDevice_st{index});
    }
    return devices;
}

}  // namespace

LibraryState& LibraryState::instance() {
    // Built once, even when several threads make the first call together. Later changes to the
    // environment have no effect.
    static LibraryState state(settings_from_environment());
    return state;
}

// devices_ is built from settings_, not from the moved-from parameter, so settings_ must be
// declared first in the class.
LibraryState::LibraryState(Settings settings)
    : settings_(std::move(settings)), devices_(make_devices(settings_.devices)) {}

nvmlReturn_t LibraryState::enter(std::string_view call) {
    const auto at = std::ranges::find(EXPORTED_CALLS, call);
    if (at == EXPORTED_CALLS.end()) {
        end_process("a use of " + std::string(call) + ", which is missing from EXPORTED_CALLS");
    }
    // With "nvmlDeviceGetCount_v2:2:15" the first use works, the second returns 15 and the third
    // works again. Uses that fail count too.
    const std::uint64_t use = ++uses_[static_cast<std::size_t>(at - EXPORTED_CALLS.begin())];
    for (const auto& failure : settings_.failures) {
        if (failure.call == call && (!failure.use || *failure.use == use)) {
            return failure.result;
        }
    }
    return NVML_SUCCESS;
}

void LibraryState::start() {
    std::lock_guard lock(mutex_);
    ++starts_;
}

bool LibraryState::shut_down() {
    std::lock_guard lock(mutex_);
    if (starts_ == 0) {
        return false;
    }
    --starts_;
    return true;
}

bool LibraryState::started() {
    std::lock_guard lock(mutex_);
    return starts_ > 0;
}

std::optional<std::uint32_t> LibraryState::index_of(nvmlDevice_t device) const {
    // Addresses are compared without reading through the handle, so a null or foreign one gives no
    // index.
    const auto it =
        std::ranges::find_if(devices_, [device](const nvmlDevice_st& d) { return &d == device; });
    if (it == devices_.end()) {
        return std::nullopt;
    }
    return it->index;
}

nvmlDevice_t LibraryState::find(const PciAddress& address) {
    for (std::uint32_t index = 0; index < devices_.size(); ++index) {
        if (settings_.bus_id(index) == address) {
            return &devices_[index];
        }
    }
    return nullptr;
}

FileTemperature LibraryState::temperature(std::uint32_t index) const {
    if (!settings_.temperature_file) {
        return FileTemperature{.celsius = settings_.temperature(index)};
    }
    const std::string& path = *settings_.temperature_file;
    std::ifstream file(path);
    if (!file) {
        end_process("cannot open the temperature file " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    const auto temperatures = parse_temperature_file(text.str());
    if (!temperatures) {
        end_process(path + ": " + temperatures.error());
    }
    // A file holding a single entry serves every device.
    return for_device(*temperatures, index);
}

nvmlReturn_t begin_call(std::string_view call) {
    auto& state = LibraryState::instance();
    if (const nvmlReturn_t injected = state.enter(call); injected != NVML_SUCCESS) {
        return injected;
    }
    return state.started() ? NVML_SUCCESS : NVML_ERROR_UNINITIALIZED;
}

}  // namespace velmora_nvml_stand_in
