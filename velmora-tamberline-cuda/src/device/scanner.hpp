#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/scan_plan.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_tamberline_cuda::device {

// What one scan tested and found.
struct ScanResult {
    std::vector<std::uint32_t> hits;  // offsets from the message's nonce, ascending
    std::uint32_t covered = 0;        // nonces tested: offsets 0 to covered - 1
};

// How a scanner launches. Serial: one batch at a time, its hits copied into write-combined host
// memory. Pipelined: several batches queued on the device, each with hit buffers and an event of
// its own, its hits copied into ordinary page-locked memory (the CPU reads it after every batch,
// and write-combined memory is slow to read): PIPELINE_DEPTH from the opening, and after autotune
// as many as keep PIPELINE_SECONDS of its launches queued (pipeline_depth).
enum class Launching { serial, pipelined };

// Which kernel autotune leaves in use: the one the scanner was opened with, or the one of all the
// image's entries that tested the most nonces per second on the device.
enum class KernelChoice { keep, fastest };

// One kernel as autotune timed it on the device.
struct KernelTiming {
    std::string kernel;  // the option text, e.g. "specialized-plain"
    double rate = 0;     // nonces per second

    friend bool operator==(const KernelTiming&, const KernelTiming&) = default;
};

// One opened CUDA device, ready to scan batches of nonces: its primary context (retained), the
// kernel module loaded from the embedded image, the chosen entry, the hit buffers and the cache
// of precomputed parameter blocks. Owned and used by one thread at a time; every operation makes
// the device's context current on the calling thread first. A moved-from scanner may only be
// destroyed or assigned to.
class Scanner {
  public:
    // Initialises the driver and returns the number of CUDA devices. Fails with the driver's
    // error, or with an error naming the driver library when it cannot be loaded or lacks a
    // function the miner uses.
    static velmora_runtime::Result<std::uint32_t> count();

    // Opens the device with the kernel suited to its compute capability ("specialized" on 8.6,
    // else "sha256") and 128 threads per block.
    static velmora_runtime::Result<Scanner> open(std::uint64_t ordinal,
                                                 Launching launching = Launching::serial);

    // Opens the device with the kernel option text ("sha256", "prepared" or "specialized") and
    // threads per block (64, 128 or 256). The kernel image is written to a temporary file that
    // is gone again when this returns; a failure releases everything already acquired.
    static velmora_runtime::Result<Scanner> open_config(std::uint64_t ordinal,
                                                        std::string_view kernel,
                                                        std::uint32_t threads,
                                                        Launching launching = Launching::serial);

    Scanner(Scanner&& other) noexcept;
    Scanner& operator=(Scanner&& other) noexcept;
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    ~Scanner();

    // Measures the device: with KernelChoice::fastest it times every kernel of the image briefly
    // (a wave or more, until the device's own clock sees a couple of milliseconds) and keeps the
    // fastest; with KernelChoice::keep only the kernel in use. Then batch_cap = the launch size of
    // whole waves (multiprocessors x resident blocks x threads) lasting about
    // TARGET_LAUNCH_SECONDS at the measured rate, never above `batch` or MAX_BATCH_COUNT, and a
    // pipelined scanner gets the hit buffers to keep PIPELINE_SECONDS of such launches in flight.
    // Call it with no batch in flight. A `stop` that is set ends the measuring between two
    // timed runs with success, the kernel and launch size as they were.
    velmora_runtime::Result<void> autotune(std::uint32_t batch,
                                           KernelChoice choice = KernelChoice::keep,
                                           const std::atomic<bool>* stop = nullptr);

    // Scans with another kernel of the image from now on (an option text, as open_config takes
    // it), keeping threads, batch cap and depth. Needs no batch in flight.
    velmora_runtime::Result<void> select(std::string_view kernel);

    // Tests `count` (1 to MAX_BATCH_COUNT) consecutive nonces from the nonce in the 84-byte packed
    // message against the 32-byte target. Fewer may be covered: a batch stops at the largest
    // nonce, the prepared and specialized kernels stop at the next multiple of 2^32, and a launch
    // with more hits than the buffer's slots is repeated over its first half. Needs no batch in
    // flight.
    velmora_runtime::Result<ScanResult> scan(MessageBytes message,
                                             std::span<const std::uint8_t, 32> target,
                                             std::uint32_t count);

    // The pipeline: `submit` queues a batch as `scan` would launch it and returns how many nonces
    // it covers after the caps (at most depth() batches may be in flight); `collect` waits for the
    // oldest batch in flight and returns its result as `scan` would, including the retry over
    // the first half when its hits overflowed (that retry runs after the batches queued behind
    // it, and covers less than submitted); `discard` waits for every batch in flight and forgets
    // them. Batches complete in the order submitted.
    // `wait(n)` waits until the oldest n batches in flight (1 to in_flight()) have completed, so
    // that collecting them then waits no more: one wake-up of the calling thread for n batches.
    velmora_runtime::Result<std::uint32_t> submit(MessageBytes message,
                                                  std::span<const std::uint8_t, 32> target,
                                                  std::uint32_t count);
    velmora_runtime::Result<ScanResult> collect();
    velmora_runtime::Result<void> wait(std::size_t batches);
    velmora_runtime::Result<void> discard();
    std::size_t in_flight() const;
    // The most batches in flight: 1 when serial; when pipelined PIPELINE_DEPTH, then what
    // autotune chose.
    std::size_t depth() const;

    const std::string& name() const;        // as the driver reports it
    const std::string& pci_bus_id() const;  // e.g. "0000:01:00.0", as the driver reports it
    const std::string& uuid() const;        // e.g. "GPU-5e1f...", as the vendor's tools print it
    const std::string& kernel() const;      // the kernel option text
    std::uint32_t threads() const;
    std::uint32_t batch_cap() const;
    // Nonces per second the chosen kernel tested during autotune; 0 before.
    double measured_rate() const;
    // The kernels the last autotune timed, fastest first (the one in use at the front); empty
    // before autotune.
    const std::vector<KernelTiming>& timings() const;

  private:
    struct State;  // defined in scanner_state.hpp

    explicit Scanner(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace velmora_tamberline_cuda::device
