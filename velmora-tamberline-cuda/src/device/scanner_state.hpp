#pragma once

// What a Scanner holds. Private to the device module.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "device/driver.hpp"
#include "device/scan_plan.hpp"
#include "device/scanner.hpp"
#include "kernels/blocks.cuh"

namespace velmora_tamberline_cuda::device {

// The handles are released in the destructor, in the reverse order of acquisition, so a
// partly opened state cleans up exactly what it got.
struct Scanner::State {
    State(const Driver& api, CUdevice device) : api(api), device(device) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();

    // Makes the context current on the calling thread unless it already is.
    velmora_runtime::Result<void> make_current() const;

    const Driver& api;
    const CUdevice device;
    CUcontext context = nullptr;  // retained primary context, null until retained
    CUmodule module = nullptr;
    CUfunction function = nullptr;
    CUevent copied = nullptr;  // recorded after each copy of the hit buffer
    CUdeviceptr device_hits = 0;
    bool pooled_hits = false;  // allocated from the device's memory pool
    std::uint32_t* host_hits = nullptr;

    std::string name;
    Kernel kernel = Kernel::sha256;
    std::string kernel_text;
    std::uint32_t threads = DEFAULT_THREADS;
    std::uint32_t batch_cap = DEFAULT_BATCH_CAP;

    // Valid for every message equal to cache_key outside the low nonce word.
    std::optional<std::array<std::uint8_t, blocks::MESSAGE_BYTES>> cache_key;
    PreparedBlock prepared{};
    SpecializedBlock specialized{};
};

}  // namespace velmora_tamberline_cuda::device
