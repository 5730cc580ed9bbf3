#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "device/scanner.hpp"
#include "protocol/job.hpp"
#include "protocol/uint256.hpp"
#include "rig/hub.hpp"
#include "status/board.hpp"
#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// An opened GPU as the worker drives it. The program's is the CUDA Scanner; tests script one.
// Used by one thread only.
class Device {
  public:
    virtual ~Device() = default;
    // Measures the device and sizes its launches (batch_cap), never above `batch`; with
    // KernelChoice::fastest it also keeps the fastest kernel. Returns early, with success, once
    // `stop` is set.
    virtual velmora_runtime::Result<void> autotune(
        std::uint32_t batch, velmora_tamberline_cuda::device::KernelChoice choice,
        const std::atomic<bool>& stop) = 0;
    // Tests up to `count` nonces from the message's nonce against `target`: the hit offsets
    // (ascending) and how many nonces were covered. Only with no batch in flight.
    virtual velmora_runtime::Result<velmora_tamberline_cuda::device::ScanResult> scan(
        const protocol::Message& message, const protocol::Uint256& target, std::uint32_t count) = 0;
    // The pipeline: queue a batch as `scan` would run it (up to depth() in flight) and learn how
    // many nonces it covers; take the oldest batch's result (which may cover fewer after a hit
    // overflow); forget every batch in flight.
    virtual velmora_runtime::Result<std::uint32_t> submit(const protocol::Message& message,
                                                          const protocol::Uint256& target,
                                                          std::uint32_t count) = 0;
    virtual velmora_runtime::Result<velmora_tamberline_cuda::device::ScanResult> collect() = 0;
    // Waits until the oldest `batches` batches in flight have completed, so that collecting them
    // waits no more.
    virtual velmora_runtime::Result<void> wait(std::size_t batches) = 0;
    virtual velmora_runtime::Result<void> discard() = 0;
    virtual std::size_t depth() const = 0;
    // Scans with another kernel (an option text) from now on; only with no batch in flight.
    virtual velmora_runtime::Result<void> select(std::string_view kernel) = 0;
    virtual std::string_view name() const = 0;
    virtual std::string_view kernel() const = 0;
    virtual std::uint32_t threads() const = 0;
    virtual std::uint32_t batch_cap() const = 0;
    // The kernels autotune timed, fastest first.
    virtual const std::vector<velmora_tamberline_cuda::device::KernelTiming>& timings() const = 0;
    // As the driver reports it, e.g. "0000:01:00.0"; what nvidia-smi shows.
    virtual std::string_view pci_bus_id() const = 0;
    // Nonces per second the kernel in use tested while tuning; 0 when it was not tuned.
    virtual double measured_rate() const { return 0; }
    // "GPU-" and 32 hex digits in groups, as the vendor's tools print it.
    virtual std::string_view uuid() const = 0;
};

using DeviceResult = velmora_runtime::Result<std::unique_ptr<Device>>;

// What a worker needs from the machine. `system()` gives the CUDA scanner, the steady clock and
// the standard console; tests substitute scripted devices and a virtual clock.
struct GpuSeams {
    // Opens a device with the kernel suited to it.
    std::function<DeviceResult(std::uint64_t ordinal,
                               velmora_tamberline_cuda::device::Launching launching)>
        open;
    // Opens a device with the given kernel option text and threads per block.
    std::function<DeviceResult(std::uint64_t ordinal, std::string_view kernel,
                               std::uint32_t threads,
                               velmora_tamberline_cuda::device::Launching launching)>
        open_config;
    std::shared_ptr<velmora_runtime::Clock> clock;
    // Only `out` is used. A refused status line is ignored: mining goes on without it.
    velmora_runtime::Console console;

    static GpuSeams system(velmora_runtime::Console console);
};

// Hears a worker's error the moment its loop (or the device's opening or tuning) returns it, before
// the device is released: a release can hang on a GPU that stopped answering.
using WorkerFailed = std::function<void(const velmora_runtime::Error&)>;

// One GPU worker, the body of its thread: opens the device of lane `lane` (hub.gpus[lane]),
// then scans its slice of the hub's current job in batches, re-checks every hit on the CPU and
// offers each share to the hub; its hashes go to the board, whose totals the reporter prints.
// Returns success once it sees `stop`; any error (opening, partitioning, scanning, "CUDA/CPU hash
// mismatch") ends it at once and is returned unchanged. Throws std::logic_error("bounded offset")
// when the device reports a hit past the largest nonce, which a working scanner never does.
//
// Unless --no-tune, the device is tuned at start (the fastest kernel unless --kernel names one,
// launches sized by time) and batches are pipelined: the worker keeps batches queued on the GPU
// and sleeps until a margin of them is left (more after it was woken late, up to
// PIPELINE_SECONDS), then takes in every batch that finished, so the GPU works on while the
// worker checks and offers hits or its host stalls. A
// batch of a replaced generation still counts as scanned and none of its hits is offered; a batch
// cut short by a hit overflow makes the worker drop the batches queued behind it and go on from
// where the short one ended, so no nonce of a slice is repeated or skipped. With --no-tune the
// worker runs one batch at a time on the compiled batch cap.
//
// Every call that may wait for the GPU is marked in hub.waiting_since for the watchdog: the
// opening, the tuning, every batch, dropping batches in flight, and the release on every way
// out. An error goes to `failed` (when given) before the device is released, and is returned.
velmora_runtime::Result<void> gpu(const Cli& cli, std::size_t lane, rig::Hub& hub,
                                  status::Board& board, const std::atomic<bool>& stop,
                                  const GpuSeams& seams, const WorkerFailed& failed = {});

}  // namespace velmora_algo_tamberline::runner
