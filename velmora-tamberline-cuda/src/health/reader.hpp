#pragma once

// The health figures of the mining GPUs, read through the management library when the caller
// asks: nothing here runs on its own or starts a thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "health/nvml.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_tamberline_cuda::health {

// What the library says of one GPU in one round. A figure is absent when its query failed this
// round (a fanless GPU never has a fan speed) or the library lacks the function for it.
struct Reading {
    std::optional<unsigned> temperature_c;
    std::optional<double> power_w;
    std::optional<unsigned> fan_percent;
    std::optional<unsigned> sm_clock_mhz;
    // Why the clocks are held down: the library's mask of reason bits (0: they are not).
    std::optional<unsigned long long> clock_reasons{};
    // PCIe transfers the link had to repeat since the driver loaded; a failing riser shows here
    // first.
    std::optional<unsigned> pcie_replays{};

    friend bool operator==(const Reading&, const Reading&) = default;
};

// Reads the figures of a fixed list of GPUs, named by PCI bus id. Holds one start of the
// library (nvmlInit_v2) from `open` to its destruction (nvmlShutdown). One thread at a time may
// use a reader; it may move to another thread between uses.
class Reader {
  public:
    // Loads and starts the library and finds the GPU of each bus id, in the CUDA driver's form
    // ("0000:01:00.0") or the library's ("00000000:01:00.0"). An error naming the library when
    // it is absent, lacks a function the reader needs or does not start: the caller then has
    // no health figures. A bus id the library does not know is no error; that GPU has no
    // reading.
    static velmora_runtime::Result<Reader> open(std::span<const std::string> bus_ids);

    // One entry per bus id given to `open`, in that order: none for a GPU the library does not
    // know (looked up again at every call, as a lookup may fail for a while), else its reading.
    std::vector<std::optional<Reading>> read();

    // The number of GPUs the reader was opened for.
    std::size_t size() const { return gpus_.size(); }

  private:
    struct Gpu {
        std::optional<std::string> bus_id;  // the library's form; none when the text was no id
        nvmlDevice_t device = nullptr;      // null until the library has found it
    };

    // Ends the start the reader holds.
    struct Shutdown {
        void operator()(const Nvml* nvml) const;
    };

    Reader(const Nvml* started, std::vector<Gpu> gpus);
    void find(Gpu& gpu) const;

    std::unique_ptr<const Nvml, Shutdown> started_;  // null once moved from
    std::vector<Gpu> gpus_;
};

}  // namespace velmora_tamberline_cuda::health
