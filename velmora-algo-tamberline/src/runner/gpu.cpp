#include "runner/gpu.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace velmora_algo_tamberline::runner {

namespace {

using protocol::Job;
using protocol::Uint256;
using velmora_runtime::Result;
using velmora_tamberline_cuda::device::Scanner;
using velmora_tamberline_cuda::device::ScanResult;

// How long a worker with nothing to scan waits before looking at the hub again.
constexpr std::chrono::milliseconds IDLE_PAUSE{5};
// The shortest interval between two rate lines of one GPU.
constexpr std::chrono::seconds STATUS_WINDOW{10};

class ScannerDevice final : public Device {
  public:
    explicit ScannerDevice(Scanner scanner) : scanner_(std::move(scanner)) {}

    Result<void> autotune(std::uint32_t batch) override { return scanner_.autotune(batch); }
    Result<ScanResult> scan(const protocol::Message& message, const Uint256& target,
                            std::uint32_t count) override {
        return scanner_.scan(message, target, count);
    }
    std::string_view name() const override { return scanner_.name(); }
    std::string_view kernel() const override { return scanner_.kernel(); }
    std::uint32_t threads() const override { return scanner_.threads(); }
    std::uint32_t batch_cap() const override { return scanner_.batch_cap(); }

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

// The worker's own state between passes.
class Worker {
  public:
    Worker(const Cli& cli, std::size_t lane, rig::Hub& hub, const std::atomic<bool>& stop,
           const GpuSeams& seams, Device& device, std::uint32_t limit)
        : cli_(cli),
          lane_(lane),
          ordinal_(hub.gpus[lane]),
          hub_(hub),
          stop_(stop),
          seams_(seams),
          device_(device),
          limit_(limit),
          window_start_(seams.clock->now()) {}

    Result<void> run() {
        while (!stop_.load(std::memory_order_relaxed)) {
            if (auto passed = pass(); !passed) {
                return passed;
            }
        }
        return {};
    }

  private:
    Result<void> pass() {
        const rig::Work work = hub_.work();
        report_rate();
        if (!work.job) {
            seams_.clock->sleep_for(IDLE_PAUSE);
            return {};
        }
        epoch_ = work.epoch;
        if (work.generation != last_generation_) {
            if (auto taken = take_up(*work.job, work.generation); !taken) {
                return taken;
            }
        }
        if (!next_nonce_ || slice_job_->nonce_end < *next_nonce_) {
            hub_.mark_exhausted(lane_, *last_generation_);
            seams_.clock->sleep_for(IDLE_PAUSE);
            return {};
        }
        return scan_batch();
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
        auto scanned =
            device_.scan(Job::message(*slice_job_, base), slice_job_->share_target, count);
        if (!scanned) {
            return std::unexpected(scanned.error());
        }
        next_nonce_ = protocol::advance(base, scanned->covered);
        hub_.hashes.fetch_add(scanned->covered, std::memory_order_relaxed);
        window_hashes_ += scanned->covered;

        // The pool replaced the job while the GPU worked: these hits belong to no current job.
        if (hub_.published_generation.load(std::memory_order_relaxed) != last_generation_) {
            return {};
        }
        for (const std::uint32_t offset : scanned->hits) {
            const auto nonce = protocol::advance(base, offset);
            if (!nonce) {
                throw std::logic_error("bounded offset");
            }
            const protocol::Digest hash = Job::hash(*slice_job_, *nonce);
            if (!protocol::below(hash, slice_job_->share_target)) {
                return velmora_runtime::fail("CUDA/CPU hash mismatch");
            }
            hub_.offer(rig::Proof{.job = slice_job_,
                                  .generation = *last_generation_,
                                  .lane = lane_,
                                  .nonce = *nonce,
                                  .block = protocol::below(hash, slice_job_->target),
                                  .epoch = epoch_},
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
    const std::atomic<bool>& stop_;
    const GpuSeams& seams_;
    Device& device_;
    const std::uint32_t limit_;

    std::shared_ptr<const Job> slice_job_;          // this lane's slice of last_generation_'s job
    std::optional<std::uint64_t> last_generation_;  // the generation slice_job_ was cut for
    std::uint64_t epoch_ = 0;                       // of the hub's work this pass took
    std::optional<Uint256> next_nonce_;             // none: the slice is used up
    velmora_runtime::Instant window_start_;
    std::uint64_t window_hashes_ = 0;
};

}  // namespace

GpuSeams GpuSeams::system() {
    return GpuSeams{
        .open = [](std::uint64_t ordinal) { return as_device(Scanner::open(ordinal)); },
        .open_config =
            [](std::uint64_t ordinal, std::string_view kernel, std::uint32_t threads) {
                return as_device(Scanner::open_config(ordinal, kernel, threads));
            },
        .clock = std::make_shared<velmora_runtime::SteadyClock>(),
        .console = velmora_runtime::Console::standard(),
    };
}

Result<void> gpu(const Cli& cli, std::size_t lane, rig::Hub& hub, const std::atomic<bool>& stop) {
    return gpu(cli, lane, hub, stop, GpuSeams::system());
}

Result<void> gpu(const Cli& cli, std::size_t lane, rig::Hub& hub, const std::atomic<bool>& stop,
                 const GpuSeams& seams) {
    const std::uint64_t ordinal = hub.gpus[lane];
    auto opened =
        cli.kernel ? seams.open_config(ordinal, *cli.kernel, cli.threads) : seams.open(ordinal);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    Device& device = **opened;
    static_cast<void>(seams.console.out(fmt::format("GPU {}: {}\n", ordinal, device.name())));
    // A kernel chosen on the command line keeps its compiled batch cap.
    if (!cli.kernel && !cli.no_tune) {
        if (auto tuned = device.autotune(cli.batch); !tuned) {
            return tuned;
        }
    }
    const std::uint32_t limit = std::min(device.batch_cap(), cli.batch);
    if (cli.debug) {
        static_cast<void>(
            seams.console.out(fmt::format("GPU {}: kernel={} threads={} batch={}\n", ordinal,
                                          device.kernel(), device.threads(), limit)));
    }
    Worker worker(cli, lane, hub, stop, seams, device, limit);
    return worker.run();
}

}  // namespace velmora_algo_tamberline::runner
