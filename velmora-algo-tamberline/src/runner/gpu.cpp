#include "runner/gpu.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "health/bus_id.hpp"
#include "protocol/difficulty.hpp"
#include "runner/self_test.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

using protocol::Job;
using protocol::Uint256;
using velmora_runtime::Result;
using velmora_tamberline_cuda::device::KernelChoice;
using velmora_tamberline_cuda::device::KernelTiming;
using velmora_tamberline_cuda::device::Launching;
using velmora_tamberline_cuda::device::Scanner;
using velmora_tamberline_cuda::device::ScanResult;

// How long a worker with nothing to scan waits before looking at the hub again.
constexpr std::chrono::milliseconds IDLE_PAUSE{5};
// A pipelining worker sleeps until a margin of queued work is left and then tops the queue up by
// REFILL_SECONDS more: a host stall shorter than the margin does not idle the GPU, and the worker
// wakes about once per REFILL_SECONDS however short the launches are. The margin is twice the
// worst lateness of the worker's recent wake-ups (a loaded rig CPU), fading back to the least over
// half a minute or so of calm, and never more than the device's queue holds.
constexpr double REFILL_SECONDS = 0.025;
constexpr double LEAST_MARGIN_SECONDS = 0.025;
constexpr double MOST_MARGIN_SECONDS =
    velmora_tamberline_cuda::device::PIPELINE_SECONDS - REFILL_SECONDS;
constexpr double MARGIN_FADE = 0.9994;  // per wake-up: halved in some 1,200 of them (30 s)

class ScannerDevice final : public Device {
  public:
    explicit ScannerDevice(Scanner scanner) : scanner_(std::move(scanner)) {}

    Result<void> autotune(std::uint32_t batch, KernelChoice choice,
                          const std::atomic<bool>& stop) override {
        return scanner_.autotune(batch, choice, &stop);
    }
    Result<ScanResult> scan(const protocol::Message& message, const Uint256& target,
                            std::uint32_t count) override {
        return scanner_.scan(message, target, count);
    }
    Result<std::uint32_t> submit(const protocol::Message& message, const Uint256& target,
                                 std::uint32_t count) override {
        return scanner_.submit(message, target, count);
    }
    Result<ScanResult> collect() override { return scanner_.collect(); }
    Result<void> wait(std::size_t batches) override { return scanner_.wait(batches); }
    Result<void> discard() override { return scanner_.discard(); }
    std::size_t depth() const override { return scanner_.depth(); }
    Result<void> select(std::string_view kernel) override { return scanner_.select(kernel); }
    std::string_view name() const override { return scanner_.name(); }
    std::string_view kernel() const override { return scanner_.kernel(); }
    std::uint32_t threads() const override { return scanner_.threads(); }
    std::uint32_t batch_cap() const override { return scanner_.batch_cap(); }
    double measured_rate() const override { return scanner_.measured_rate(); }
    const std::vector<KernelTiming>& timings() const override { return scanner_.timings(); }
    std::string_view pci_bus_id() const override { return scanner_.pci_bus_id(); }
    std::string_view uuid() const override { return scanner_.uuid(); }

  private:
    Scanner scanner_;
};

// The kernel and threads-per-block options are checked when the device is opened: the hint
// names the option and what it accepts.
velmora_runtime::Error with_option_hint(velmora_runtime::Error error, const Cli& cli) {
    if (cli.kernel && !velmora_tamberline_cuda::device::kernel_named(*cli.kernel)) {
        return std::move(error).with_hint(
            fmt::format("--kernel {}: give one of {}", *cli.kernel,
                        velmora_tamberline_cuda::device::kernel_choices()));
    }
    if (cli.kernel && !velmora_tamberline_cuda::device::valid_threads(cli.threads)) {
        return std::move(error).with_hint(
            fmt::format("--threads {}: give 64, 128 or 256 threads per block", cli.threads));
    }
    return error;
}

// What the GPU will run, once it is tuned: the operator compares GPUs by it.
std::string tuned_line(std::uint64_t ordinal, const Device& device, std::uint32_t limit,
                       bool tuned) {
    if (!tuned) {
        return fmt::format(
            "GPU {}: kernel {}, {} threads per block, launches of {} nonces (not "
            "tuned)\n",
            ordinal, device.kernel(), device.threads(), limit);
    }
    return fmt::format(
        "GPU {}: tuned: kernel {}, {} threads per block, launches of {} nonces, {:.3f} MH/s "
        "measured\n",
        ordinal, device.kernel(), device.threads(), limit, device.measured_rate() / 1e6);
}

DeviceResult as_device(Result<Scanner> opened) {
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return std::make_unique<ScannerDevice>(std::move(*opened));
}

// True when the new slice covers the same nonces of the same message as the old one, so the
// cursor may carry over: a new job id, new targets or a new clean flag alone restart nothing.
bool same_slice(const Job& a, const Job& b) {
    return a.challenge == b.challenge && a.miner == b.miner && a.nonce_start == b.nonce_start &&
           a.nonce_end == b.nonce_end;
}

// A batch queued on the device: where it starts, how many nonces it covers, and the job
// generation (with the hub's epoch) and slice it was cut from.
struct InFlight {
    Uint256 base;
    std::uint32_t count;
    std::uint64_t generation;
    std::uint64_t epoch;
    std::shared_ptr<const Job> slice;
};

// How much queued work a pipelining worker wakes up with. Used by the worker's thread only.
class WakeMargin {
  public:
    double seconds() const { return seconds_; }
    // The worker woke `late` seconds (negative: early) after the batches it slept through were
    // due to complete.
    void woke(double late) {
        seconds_ = std::clamp(std::max(seconds_ * MARGIN_FADE, 2 * late), LEAST_MARGIN_SECONDS,
                              MOST_MARGIN_SECONDS);
    }

  private:
    double seconds_ = LEAST_MARGIN_SECONDS;
};

// Marks the lane as waiting for its device while it lives, for the watchdog: a GPU that fell
// off the bus leaves its worker in a driver wait that never returns.
class DeviceWait {
  public:
    explicit DeviceWait(std::atomic<std::int64_t>& since) : since_(since) {
        since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
    }
    ~DeviceWait() { since_.store(0, std::memory_order_relaxed); }
    DeviceWait(const DeviceWait&) = delete;
    DeviceWait& operator=(const DeviceWait&) = delete;

  private:
    std::atomic<std::int64_t>& since_;
};

// Releases the device when the worker leaves, on every way out, under the watchdog's eye: the
// release waits for the batches still in flight, which a GPU that stopped answering never ends.
class WatchedRelease {
  public:
    WatchedRelease(std::unique_ptr<Device>& device, std::atomic<std::int64_t>& since)
        : device_(device), since_(since) {}
    ~WatchedRelease() {
        const DeviceWait waiting(since_);
        device_.reset();
    }
    WatchedRelease(const WatchedRelease&) = delete;
    WatchedRelease& operator=(const WatchedRelease&) = delete;

  private:
    std::unique_ptr<Device>& device_;
    std::atomic<std::int64_t>& since_;
};

// The worker's own state between passes.
class Worker {
  public:
    Worker(std::size_t lane, rig::Hub& hub, status::Board& board, const std::atomic<bool>& stop,
           const GpuSeams& seams, Device& device, std::uint32_t limit, bool pipelined)
        : lane_(lane),
          hub_(hub),
          board_(board),
          stop_(stop),
          seams_(seams),
          device_(device),
          limit_(limit),
          pipelined_(pipelined) {}

    // Batches still in flight when this returns are left to the device's release, which waits
    // for them (under the watchdog's eye, see WatchedRelease).
    Result<void> run() {
        while (!stop_.load(std::memory_order_relaxed)) {
            if (auto passed = pipelined_ ? pipelined_pass() : pass(); !passed) {
                return passed;
            }
        }
        return {};
    }

  private:
    // One batch at a time.
    Result<void> pass() {
        const rig::Work work = hub_.work();
        if (!work.job || held()) {
            seams_.clock->sleep_for(IDLE_PAUSE);
            return {};
        }
        epoch_ = work.epoch;
        if (work.generation != last_generation_) {
            if (auto taken = take_up(*work.job, work.generation); !taken) {
                return taken;
            }
        }
        if (slice_used_up()) {
            hub_.mark_exhausted(lane_, *last_generation_);
            seams_.clock->sleep_for(IDLE_PAUSE);
            return {};
        }
        return scan_batch();
    }

    // Keeps the device's batches queued and takes the oldest one's result: the next batch is
    // queued before the hits of this one are checked and offered.
    Result<void> pipelined_pass() {
        const rig::Work work = hub_.work();
        if (work.job) {
            epoch_ = work.epoch;
        }
        if (work.job && work.generation != last_generation_) {
            if (auto taken = take_up(*work.job, work.generation); !taken) {
                return taken;
            }
        }
        // A held GPU takes in what it has queued and starts nothing new.
        if (work.job && !held()) {
            if (auto filled = fill(); !filled) {
                return filled;
            }
        }
        if (in_flight_.empty()) {
            if (work.job && slice_used_up()) {
                hub_.mark_exhausted(lane_, *last_generation_);
            }
            seams_.clock->sleep_for(IDLE_PAUSE);
            return {};
        }
        return collect_batches();
    }

    // The lane is held (its GPU reached its temperature limit, say): it starts no batch.
    bool held() const { return hub_.held(lane_); }

    bool slice_used_up() const { return !next_nonce_ || slice_job_->nonce_end < *next_nonce_; }

    // Seconds the device needs for `count` nonces at its measured rate; 0 when it has none, which
    // makes the queue one of depth() batches.
    double seconds_of(std::uint32_t count) const {
        const double rate = device_.measured_rate();
        return rate > 0 ? count / rate : 0;
    }

    double queued_seconds() const {
        double seconds = 0;
        for (const InFlight& batch : in_flight_) {
            seconds += seconds_of(batch.count);
        }
        return seconds;
    }

    // Queues batches of the current slice until the margin and a refill's worth are queued or
    // the device holds as many as it can.
    Result<void> fill() {
        double queued = queued_seconds();
        while (in_flight_.size() < device_.depth() && !slice_used_up() &&
               queued < margin_.seconds() + REFILL_SECONDS) {
            const Uint256 base = *next_nonce_;
            const std::uint32_t count = Job::batch_count(*slice_job_, base, limit_);
            auto covers =
                device_.submit(Job::message(*slice_job_, base), slice_job_->share_target, count);
            if (!covers) {
                return std::unexpected(covers.error());
            }
            in_flight_.push_back(InFlight{base, *covers, *last_generation_, epoch_, slice_job_});
            queued += seconds_of(*covers);
            next_nonce_ = protocol::advance(base, *covers);
        }
        return {};
    }

    // How many of the oldest batches to sleep through: as many as leave the margin queued
    // behind them, at least one.
    std::size_t batches_to_wait_for() const {
        double behind = 0;
        for (std::size_t ready = in_flight_.size(); ready-- > 1;) {
            behind += seconds_of(in_flight_[ready].count);
            if (behind >= margin_.seconds()) {
                return ready;
            }
        }
        return 1;
    }

    // One wake-up for every batch that will have finished when only the margin is left.
    Result<void> collect_batches() {
        const std::size_t ready = batches_to_wait_for();
        if (ready > 1) {
            // The oldest batch may have run a while already: lateness comes out a little low.
            double due = 0;
            for (std::size_t i = 0; i < ready; ++i) {
                due += seconds_of(in_flight_[i].count);
            }
            const auto sleeping = seams_.clock->now();
            if (auto waited = wait_for([&] { return device_.wait(ready); }); !waited) {
                return waited;
            }
            const std::chrono::duration<double> slept = seams_.clock->now() - sleeping;
            margin_.woke(slept.count() - due);
        }
        for (std::size_t taken = 0; taken < ready; ++taken) {
            auto cut_short = collect_batch();
            if (!cut_short) {
                return std::unexpected(cut_short.error());
            }
            // The batches behind a short one were dropped; what is queued now is new.
            if (*cut_short) {
                break;
            }
        }
        return {};
    }

    // Takes the oldest batch in; true when it was cut short and the batches behind it dropped.
    Result<bool> collect_batch() {
        const InFlight batch = std::move(in_flight_.front());
        in_flight_.pop_front();
        auto scanned = wait_for([&] { return device_.collect(); });
        if (!scanned) {
            return std::unexpected(scanned.error());
        }
        count_scanned(scanned->covered);
        const bool cut_short = scanned->covered < batch.count;
        if (cut_short) {
            if (auto dropped = drop_queued_after(batch, scanned->covered); !dropped) {
                return std::unexpected(dropped.error());
            }
        }
        // The device works on the next batches while this one's hits are checked.
        if (!stop_.load(std::memory_order_relaxed) && !held() &&
            hub_.published_generation.load(std::memory_order_relaxed) == batch.generation) {
            if (auto filled = fill(); !filled) {
                return std::unexpected(filled.error());
            }
        }
        if (auto offered = offer_hits(batch, scanned->hits); !offered) {
            return std::unexpected(offered.error());
        }
        return cut_short;
    }

    // A batch that covered less than it was queued for (its hits overflowed the buffer and it
    // was repeated over its first half): the batches queued behind it would leave a hole, so
    // they are dropped unscanned and the slice goes on from where the short batch ended.
    Result<void> drop_queued_after(const InFlight& short_batch, std::uint32_t covered) {
        if (auto discarded = wait_for([&] { return device_.discard(); }); !discarded) {
            return discarded;
        }
        std::optional<Uint256> resume;
        if (same_slice(*short_batch.slice, *slice_job_)) {
            resume = protocol::advance(short_batch.base, covered);
        } else {
            for (const InFlight& dropped : in_flight_) {
                if (same_slice(*dropped.slice, *slice_job_)) {
                    resume = dropped.base;
                    break;
                }
            }
        }
        in_flight_.clear();
        if (resume) {
            next_nonce_ = resume;
        }
        return {};
    }

    // Cuts this lane's slice out of a job of a new generation.
    Result<void> take_up(const Job& job, std::uint64_t generation) {
        auto part = Job::partition(job, static_cast<std::uint32_t>(lane_),
                                   static_cast<std::uint32_t>(hub_.gpus.size()));
        if (!part) {
            return std::unexpected(part.error());
        }
        if (!slice_job_ || !same_slice(*part, *slice_job_)) {
            next_nonce_ = part->nonce_start;
        }
        slice_job_ = std::make_shared<const Job>(std::move(*part));
        last_generation_ = generation;
        return {};
    }

    Result<void> scan_batch() {
        const Uint256 base = *next_nonce_;
        const std::uint32_t count = Job::batch_count(*slice_job_, base, limit_);
        auto scanned = wait_for([&] {
            return device_.scan(Job::message(*slice_job_, base), slice_job_->share_target, count);
        });
        if (!scanned) {
            return std::unexpected(scanned.error());
        }
        next_nonce_ = protocol::advance(base, scanned->covered);
        count_scanned(scanned->covered);
        return offer_hits(InFlight{base, scanned->covered, *last_generation_, epoch_, slice_job_},
                          scanned->hits);
    }

    // A device call that waits for the GPU, under the watchdog's eye.
    template <typename Call>
    std::invoke_result_t<Call> wait_for(Call call) {
        const DeviceWait waiting(hub_.waiting_since[lane_]);
        return call();
    }

    void count_scanned(std::uint32_t covered) { board_.add_hashes(lane_, covered); }

    // Re-checks each hit of a batch on the CPU and offers it; a hit the CPU refuses ends the
    // worker (the ones before it stay offered). When the pool replaced the job while the GPU
    // worked, every share is still offered: the hub keeps a block candidate unless the old work
    // was declared void (or its connection ended), and reports each share it refuses lost,
    // with the reason that ended its job.
    Result<void> offer_hits(const InFlight& batch, const std::vector<std::uint32_t>& hits) {
        const bool replaced =
            hub_.published_generation.load(std::memory_order_relaxed) != batch.generation;
        for (const std::uint32_t offset : hits) {
            const auto nonce = protocol::advance(batch.base, offset);
            if (!nonce) {
                throw std::logic_error("bounded offset");
            }
            const protocol::Digest hash = Job::hash(*batch.slice, *nonce);
            if (!protocol::below(hash, batch.slice->share_target)) {
                // A replaced batch is only looked through for block candidates.
                if (replaced) {
                    continue;
                }
                board_.recheck_failed(lane_);
                return velmora_runtime::fail("CUDA/CPU hash mismatch");
            }
            const bool block = protocol::below(hash, batch.slice->target);
            board_.share_found(lane_, block, protocol::difficulty(hash));
            hub_.offer(rig::Proof{.job = batch.slice,
                                  .generation = batch.generation,
                                  .lane = lane_,
                                  .nonce = *nonce,
                                  .block = block,
                                  .epoch = batch.epoch},
                       stop_);
        }
        return {};
    }

    const std::size_t lane_;
    rig::Hub& hub_;
    status::Board& board_;
    const std::atomic<bool>& stop_;
    const GpuSeams& seams_;
    Device& device_;
    const std::uint32_t limit_;
    const bool pipelined_;

    std::shared_ptr<const Job> slice_job_;          // this lane's slice of last_generation_'s job
    std::optional<std::uint64_t> last_generation_;  // the generation slice_job_ was cut for
    std::uint64_t epoch_ = 0;                       // of the hub's work this pass took
    std::optional<Uint256> next_nonce_;             // none: the slice is used up
    std::deque<InFlight> in_flight_;                // oldest first, as the device completes them
    WakeMargin margin_;
};

}  // namespace

GpuSeams GpuSeams::system(velmora_runtime::Console console) {
    return GpuSeams{
        .open = [](std::uint64_t ordinal,
                   Launching launching) { return as_device(Scanner::open(ordinal, launching)); },
        .open_config =
            [](std::uint64_t ordinal, std::string_view kernel, std::uint32_t threads,
               Launching launching) {
                return as_device(Scanner::open_config(ordinal, kernel, threads, launching));
            },
        .clock = std::make_shared<velmora_runtime::SteadyClock>(),
        .console = std::move(console),
    };
}

Result<void> gpu(const Cli& cli, std::size_t lane, rig::Hub& hub, status::Board& board,
                 const std::atomic<bool>& stop, const GpuSeams& seams, const WorkerFailed& failed) {
    const std::uint64_t ordinal = hub.gpus[lane];
    const auto fail = [&failed](velmora_runtime::Error error) -> Result<void> {
        if (failed) {
            failed(error);
        }
        return std::unexpected(std::move(error));
    };
    const Launching launching = cli.no_tune ? Launching::serial : Launching::pipelined;
    DeviceResult opened = [&] {
        // Opening talks to the device too, and releases what it got when it fails.
        const DeviceWait waiting(hub.waiting_since[lane]);
        return cli.kernel ? seams.open_config(ordinal, *cli.kernel, cli.threads, launching)
                          : seams.open(ordinal, launching);
    }();
    if (!opened) {
        return fail(with_option_hint(std::move(opened.error()), cli));
    }
    // Destroyed after `failed` has heard of an error, and before anything else of the worker.
    const WatchedRelease release(*opened, hub.waiting_since[lane]);
    Device& device = **opened;
    static_cast<void>(seams.console.out(fmt::format("GPU {}: {}\n", ordinal, device.name())));
    // A kernel named on the command line is kept; its launches are still sized by time.
    if (!cli.no_tune) {
        const DeviceWait waiting(hub.waiting_since[lane]);
        if (auto tuned = device.autotune(
                cli.batch, cli.kernel ? KernelChoice::keep : KernelChoice::fastest, stop);
            !tuned) {
            return fail(tuned.error());
        }
        if (stop.load(std::memory_order_relaxed)) {
            return {};
        }
    }
    const std::uint32_t limit = std::min(device.batch_cap(), cli.batch);
    static_cast<void>(seams.console.out(tuned_line(ordinal, device, limit, !cli.no_tune)));
    if (cli.debug && device.timings().size() > 1) {
        const KernelTiming& best = device.timings()[0];
        const KernelTiming& next = device.timings()[1];
        static_cast<void>(seams.console.out(fmt::format(
            "GPU {}: fastest of {} kernels: {} {:.3f} MH/s, {:.1f} % ahead of {} {:.3f} MH/s\n",
            ordinal, device.timings().size(), best.kernel, best.rate / 1e6,
            next.rate > 0 ? (best.rate / next.rate - 1) * 100 : 0.0, next.kernel,
            next.rate / 1e6)));
    }
    if (cli.debug) {
        // The bus id is what nvidia-smi and the rig's cabling go by.
        static_cast<void>(seams.console.out(
            fmt::format("GPU {}: kernel={} threads={} batch={} pci={}\n", ordinal, device.kernel(),
                        device.threads(), limit, device.pci_bus_id())));
    }
    if (cli.benchmark) {
        const DeviceWait waiting(hub.waiting_since[lane]);
        if (auto tested = self_test(device, ordinal, known_answers()); !tested) {
            return fail(tested.error());
        }
        // The operator checks new hardware by this line: say what was verified.
        static_cast<void>(seams.console.out(
            fmt::format("benchmark: GPU {}: self-test passed by all {} kernels ({} of {} known "
                        "shares each, no other hit)\n",
                        ordinal, SELF_TEST_KERNELS, SELF_TEST_SHARES, SELF_TEST_SHARES)));
    }
    const std::string bus_id(device.pci_bus_id());
    board.set_identity(
        lane, status::GpuIdentity{
                  .name = std::string(device.name()),
                  .pci_bus_id = bus_id,
                  .bus_id = velmora_tamberline_cuda::health::nvml_bus_id(bus_id).value_or(bus_id),
                  .uuid = std::string(device.uuid()),
                  .kernel = std::string(device.kernel()),
                  .threads_per_block = device.threads(),
                  .batch = limit});
    Worker worker(lane, hub, board, stop, seams, device, limit, !cli.no_tune);
    if (auto mined = worker.run(); !mined) {
        return fail(mined.error());
    }
    return {};
}

}  // namespace velmora_algo_tamberline::runner
