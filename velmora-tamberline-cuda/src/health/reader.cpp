/*
 * Reads health figures for a fixed list of GPUs through the management library. `open` starts the
 * library, turns the bus ids into its own form and looks up a device handle for each; `read` then
 * queries each GPU that has a handle and retries the lookup for the others. The reader owns the
 * started library, so destroying it shuts the library down.
 */
#include "health/reader.hpp"

#include <utility>

#include <fmt/format.h>

#include "health/bus_id.hpp"

namespace velmora_tamberline_cuda::health {

namespace {

// The value a query writes through its last argument, or none when the query fails or the
// library lacks it.
template <typename Value = unsigned int, typename... Params, typename... Args>
std::optional<Value> figure(const Nvml& nvml, const NvmlFunction<nvmlReturn_t(Params...)>& function,
                            Args... args) {
    // The output pointer is passed last, so this suits only functions whose result is their final
    // parameter. On failure the zero is dropped and cannot pass for a real figure.
    Value value = 0;
    if (!nvml.call(function, args..., &value)) {
        return std::nullopt;
    }
    return value;
}

// The choice rests on which name the library exports, not on whether the call succeeds: a failure
// of the newer function is not retried with the older. With neither present, `call` fails on the
// null address and the result is none.
std::optional<unsigned long long> clock_reasons(const Nvml& nvml, nvmlDevice_t device) {
    if (nvml.nvmlDeviceGetCurrentClocksEventReasons.address != nullptr) {
        return figure<unsigned long long>(nvml, nvml.nvmlDeviceGetCurrentClocksEventReasons,
                                          device);
    }
    return figure<unsigned long long>(nvml, nvml.nvmlDeviceGetCurrentClocksThrottleReasons, device);
}

Reading read_gpu(const Nvml& nvml, nvmlDevice_t device) {
    Reading reading;
    reading.temperature_c =
        figure(nvml, nvml.nvmlDeviceGetTemperature, device, NVML_TEMPERATURE_GPU);
    // The library reports milliwatts: 125500 becomes 125.5 W, and an absent figure stays absent.
    reading.power_w =
        figure(nvml, nvml.nvmlDeviceGetPowerUsage, device).transform([](unsigned milliwatts) {
            return milliwatts / 1000.0;
        });
    reading.fan_percent = figure(nvml, nvml.nvmlDeviceGetFanSpeed, device);
    reading.sm_clock_mhz = figure(nvml, nvml.nvmlDeviceGetClockInfo, device, NVML_CLOCK_SM);
    reading.clock_reasons = clock_reasons(nvml, device);
    reading.pcie_replays = figure(nvml, nvml.nvmlDeviceGetPcieReplayCounter, device);
    return reading;
}

}  // namespace

// Not run for a null pointer, so a moved-from reader does not shut the library down a second time.
void Reader::Shutdown::operator()(const Nvml* nvml) const {
    // Nothing is left to do about a failed shutdown.
    static_cast<void>(nvml->call(nvml->nvmlShutdown));
}

velmora_runtime::Result<Reader> Reader::open(std::span<const std::string> bus_ids) {
    const auto nvml = Nvml::get();
    if (!nvml) {
        return std::unexpected(nvml.error());
    }
    if (const auto started = (*nvml)->call((*nvml)->nvmlInit_v2); !started) {
        return velmora_runtime::fail(
            fmt::format("cannot start the NVIDIA management library {}", NVML_LIBRARY),
            {started.error().chain()});
    }
    std::vector<Gpu> gpus;
    for (const std::string& bus_id : bus_ids) {
        // A text that is no bus id still takes its place in the list, which keeps the readings in
        // the order of the ids given.
        gpus.push_back(Gpu{nvml_bus_id(bus_id), nullptr});
    }
    // Built before the lookups because `find` calls through `started_`, which the reader holds
    // from here on.
    Reader reader(*nvml, std::move(gpus));
    for (Gpu& gpu : reader.gpus_) {
        reader.find(gpu);
    }
    return reader;
}

Reader::Reader(const Nvml* started, std::vector<Gpu> gpus)
    : started_(started), gpus_(std::move(gpus)) {}

// A failed lookup leaves the handle null, the state in which `read` tries again.
void Reader::find(Gpu& gpu) const {
    if (!gpu.bus_id) {
        return;
    }
    nvmlDevice_t device = nullptr;
    if (started_->call(started_->nvmlDeviceGetHandleByPciBusId_v2, gpu.bus_id->c_str(), &device)) {
        gpu.device = device;
    }
}

std::vector<std::optional<Reading>> Reader::read() {
    std::vector<std::optional<Reading>> readings;
    readings.reserve(gpus_.size());
    for (Gpu& gpu : gpus_) {
        // A handle once found is kept for good, and one found just now is already read in this
        // round.
        if (gpu.device == nullptr) {
            find(gpu);
        }
        if (gpu.device == nullptr) {
            readings.emplace_back();
        } else {
            readings.emplace_back(read_gpu(*started_, gpu.device));
        }
    }
    return readings;
}

}  // namespace velmora_tamberline_cuda::health
