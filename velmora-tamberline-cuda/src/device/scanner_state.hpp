#pragma once

// What a Scanner holds. Private to the device module.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "device/driver.hpp"
#include "device/scan_plan.hpp"
#include "device/scanner.hpp"
#include "kernels/blocks.cuh"

namespace velmora_tamberline_cuda::device {

// The bytes of a kernel's parameter block, as large as the largest block.
struct ParameterBlock {
    std::array<std::byte, sizeof(SpecializedBlock)> bytes{};
    std::size_t size = 0;
};

// The whole parameter block of `kernel` for a scan block, its precomputed values worked out
// afresh. Every kernel's block begins with the scan block.
ParameterBlock assemble_parameter_block(Kernel kernel, const ScanBlock& scan);

// The buffers and the completion event of one batch in flight, and what its overflow retry
// needs: the parameter block and count it was launched with.
struct Slot {
    CUdeviceptr device_hits = 0;
    std::uint32_t* host_hits = nullptr;
    CUevent done = nullptr;  // recorded after the copy of the hit buffer
    ParameterBlock block;
    std::uint32_t count = 0;
};

// A kernel autotune measures (tune.cpp).
struct TimingCandidate;

// The handles are released in the destructor, in the reverse order of acquisition, so a
// partly opened state cleans up exactly what it got.
struct Scanner::State {
    State(const Driver& api, CUdevice device) : api(api), device(device) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();

    // Makes the context current on the calling thread unless it already is.
    velmora_runtime::Result<void> make_current() const;

    // The parameter block of the chosen kernel for this message and target, from the cache of
    // precomputed values where it still fits.
    ParameterBlock parameter_block(MessageBytes message, std::span<const std::uint8_t, 32> target);

    // Queues memset, launch of `function` over `count` nonces with the slot's block, copy and
    // event record.
    velmora_runtime::Result<void> launch(Slot& slot, CUfunction launched);

    // Scans with `chosen`, whose entry is `entry` in the module, from now on.
    void use(Kernel chosen, CUfunction entry);

    // Adds a slot with its buffers and event at the end of `slots`.
    velmora_runtime::Result<void> add_slot();

    // Autotune's measurement of several kernels (tune.cpp).
    struct ChainTimes {
        std::vector<float> milliseconds;  // per candidate, on the device's clock
        bool host_kept_up = false;        // the device never waited for the host
    };
    velmora_runtime::Result<ChainTimes> time_chain(const std::vector<TimingCandidate*>& chain);

    const Driver& api;
    const CUdevice device;
    CUcontext context = nullptr;  // retained primary context, null until retained
    CUmodule module = nullptr;
    CUfunction function = nullptr;
    bool pooled_hits = false;  // device hit buffers come from the device's memory pool
    Launching launching = Launching::serial;
    // The most batches in flight, and the slots of those queued so far: a pipeline is given its
    // depth by autotune and gets its slots as the batches come, up to the depth.
    std::size_t depth = 1;
    std::vector<Slot> slots;
    std::deque<std::size_t> in_flight;   // slot indices, oldest first
    std::vector<CUevent> timing_events;  // created by autotune

    std::string name;
    std::string pci_bus_id;
    std::string uuid;
    Kernel kernel = default_kernel(0, 0);
    std::string kernel_text;
    std::uint32_t threads = DEFAULT_THREADS;
    std::uint32_t batch_cap = DEFAULT_BATCH_CAP;
    double measured_rate = 0;
    std::vector<KernelTiming> timings;  // of the last autotune, fastest first

    // The chosen kernel's block, valid for every message equal to cache_key outside the low
    // nonce word.
    std::optional<std::array<std::uint8_t, blocks::MESSAGE_BYTES>> cache_key;
    ParameterBlock cached_block;
};

}  // namespace velmora_tamberline_cuda::device
