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
// The shortest interval between two rate lines of one GPU.
constexpr std::chrono::seconds STATUS_WINDOW{10};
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

    Result<void> autotune(std::uint32_t batch, KernelChoice choice) override {
        return scanner_.autotune(batch, choice);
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

  private:
    Scanner scanner_;
};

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

// The worker's own state between passes.
class Worker {
  public:
    Worker(const Cli& cli, std::size_t lane, rig::Hub& hub, status::Board& board,
           const std::atomic<bool>& stop, const GpuSeams& seams, Device& device,
           std::uint32_t limit, bool pipelined)
        : cli_(cli),
          lane_(lane),
          ordinal_(hub.gpus[lane]),
          hub_(hub),
          board_(board),
          stop_(stop),
          seams_(seams),
          device_(device),
          limit_(limit),
          pipelined_(pipelined),
          window_start_(seams.clock->now()) {}

    // Batches still in flight when this returns are left to the device's release, which waits
    // for them.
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
        report_rate();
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
        report_rate();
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

    // The GPU reached its temperature limit.
    bool held() const { return hub_.held[lane_].load(std::memory_order_relaxed); }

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
        if (auto discarded = device_.discard(); !discarded) {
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

    void count_scanned(std::uint32_t covered) {
        hub_.hashes.fetch_add(covered, std::memory_order_relaxed);
        board_.add_hashes(lane_, covered);
        window_hashes_ += covered;
    }

    // Re-checks each hit of a batch on the CPU and offers it; a hit the CPU refuses ends the
    // worker (the ones before it stay offered). When the pool replaced the job while the GPU
    // worked, the ordinary shares belong to no current job and are dropped, but block
    // candidates are still offered: the hub keeps them unless the pool declared the old work
    // void, and reports them lost otherwise.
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
            board_.share_found(lane_, block);
            if (replaced && !block) {
                hub_.report_loss(
                    rig::Loss{lane_, false, status::LossReason::discarded_on_job_change});
                continue;
            }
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

    void report_rate() {
        const auto now = seams_.clock->now();
        const auto elapsed = now - window_start_;
        if (elapsed < STATUS_WINDOW) {
            return;
        }
        const double seconds = std::chrono::duration<double>(elapsed).count();
        say(fmt::format("GPU {}: {:.3f} MH/s; accepted {}\n", ordinal_,
                        static_cast<double>(window_hashes_) / seconds / 1e6,
                        hub_.accepted[lane_].load(std::memory_order_relaxed)));
        const std::uint64_t dropped = hub_.dropped[lane_].load(std::memory_order_relaxed);
        if (cli_.debug && dropped != 0) {
            say(fmt::format("GPU {}: ordinary shares dropped under backpressure {}\n", ordinal_,
                            dropped));
        }
        window_start_ = now;
        window_hashes_ = 0;
    }

    void say(const std::string& line) { static_cast<void>(seams_.console.out(line)); }

    const Cli& cli_;
    const std::size_t lane_;
    const std::uint64_t ordinal_;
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
    velmora_runtime::Instant window_start_;
    std::uint64_t window_hashes_ = 0;
};

}  // namespace

GpuSeams GpuSeams::system() {
    return GpuSeams{
        .open = [](std::uint64_t ordinal,
                   Launching launching) { return as_device(Scanner::open(ordinal, launching)); },
        .open_config =
            [](std::uint64_t ordinal, std::string_view kernel, std::uint32_t threads,
               Launching launching) {
                return as_device(Scanner::open_config(ordinal, kernel, threads, launching));
            },
        .clock = std::make_shared<velmora_runtime::SteadyClock>(),
        .console = velmora_runtime::Console::standard(),
    };
}

Result<void> gpu(const Cli& cli, std::size_t lane, rig::Hub& hub, status::Board& board,
                 const std::atomic<bool>& stop) {
    return gpu(cli, lane, hub, board, stop, GpuSeams::system());
}

Result<void> gpu(const Cli& cli, std::size_t lane, rig::Hub& hub, status::Board& board,
                 const std::atomic<bool>& stop, const GpuSeams& seams) {
    const std::uint64_t ordinal = hub.gpus[lane];
    const Launching launching = cli.no_tune ? Launching::serial : Launching::pipelined;
    auto opened = cli.kernel ? seams.open_config(ordinal, *cli.kernel, cli.threads, launching)
                             : seams.open(ordinal, launching);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    Device& device = **opened;
    static_cast<void>(seams.console.out(fmt::format("GPU {}: {}\n", ordinal, device.name())));
    // A kernel named on the command line is kept; its launches are still sized by time.
    if (!cli.no_tune) {
        // Tuning launches on the device: a GPU that hangs here is the watchdog's business too.
        const DeviceWait waiting(hub.waiting_since[lane]);
        if (auto tuned =
                device.autotune(cli.batch, cli.kernel ? KernelChoice::keep : KernelChoice::fastest);
            !tuned) {
            return tuned;
        }
    }
    const std::uint32_t limit = std::min(device.batch_cap(), cli.batch);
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
            return tested;
        }
        // The operator checks new hardware by this line: say what was verified.
        static_cast<void>(seams.console.out(
            fmt::format("benchmark: GPU {}: self-test passed by all {} kernels ({} of {} known "
                        "shares each, no other hit)\n",
                        ordinal, SELF_TEST_KERNELS, SELF_TEST_SHARES, SELF_TEST_SHARES)));
    }
    board.set_identity(lane, status::GpuIdentity{.name = std::string(device.name()),
                                                 .pci_bus_id = std::string(device.pci_bus_id()),
                                                 .kernel = std::string(device.kernel()),
                                                 .threads_per_block = device.threads(),
                                                 .batch = limit});
    Worker worker(cli, lane, hub, board, stop, seams, device, limit, !cli.no_tune);
    return worker.run();
}

}  // namespace velmora_algo_tamberline::runner
