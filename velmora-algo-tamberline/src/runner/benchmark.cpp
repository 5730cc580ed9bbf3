#include "runner/benchmark.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "runner/mining.hpp"
#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

using std::chrono::steady_clock;

// How often the synthetic pool takes the shares out of the hub.
constexpr std::chrono::milliseconds POOL_PAUSE{10};

// Every GPU gets its slice of 2^64 nonces; a share in 2^32 hashes keeps the CPU re-check idle.
protocol::Job synthetic_job() {
    protocol::Job job;
    job.id = "benchmark";
    job.miner.fill(0x42);
    job.challenge.fill(0x17);
    job.share_target[4] = 0x01;
    job.target[31] = 0x01;
    job.nonce_end.fill(0);
    for (std::size_t i = 24; i < 32; ++i) {
        job.nonce_end[i] = 0xFF;
    }
    return job;
}

// When the mining window began and ended: it starts once every GPU has passed its self-test.
struct Window {
    std::optional<steady_clock::time_point> started;
    std::optional<steady_clock::time_point> ended;
};

bool all_ready(const status::Board& board) {
    for (const auto& gpu : board.snapshot(steady_clock::now()).gpus) {
        if (!gpu.identity) {
            return false;
        }
    }
    return true;
}

// The pool side of a benchmark: publishes the job, keeps the hub's queues empty, and returns
// SECONDS after every GPU is ready (the run then stops), or at once on stop.
velmora_runtime::Result<void> synthetic_pool(rig::Hub& hub, status::Board& board,
                                             const std::atomic<bool>& stop,
                                             std::chrono::seconds duration, Window& window) {
    hub.publish(synthetic_job());
    std::size_t cursor = 0;
    while (!stop.load()) {
        while (hub.pop(true, cursor) || hub.pop(false, cursor)) {
        }
        const auto now = steady_clock::now();
        if (!window.started && all_ready(board)) {
            window.started = now;
        }
        if (window.started && now - *window.started >= duration) {
            break;
        }
        std::this_thread::sleep_for(POOL_PAUSE);
    }
    window.ended = steady_clock::now();
    return {};
}

}  // namespace

velmora_runtime::Result<void> benchmark(const Cli& cli, MiningPlan plan,
                                        const velmora_runtime::Console& console) {
    auto window = std::make_shared<Window>();
    MiningParts parts =
        MiningParts::system(console, ReporterSettings{.debug = cli.debug, .benchmark = true});
    const std::chrono::seconds duration(*cli.benchmark);
    parts.network = [duration, window](const rig::NetworkSettings&, rig::Hub& hub,
                                       status::Board& board, rig::PoolSwitch&,
                                       const std::atomic<bool>& stop) {
        return synthetic_pool(hub, board, stop, duration, *window);
    };
    std::optional<status::Snapshot> figures;
    parts.summary = [&figures](const status::Snapshot& snapshot) { figures = snapshot; };
    if (auto mined = mine(cli, std::move(plan), parts); !mined) {
        return mined;
    }
    if (!figures || !window->started || !window->ended) {
        return {};  // stopped before every GPU was ready: nothing to sum up
    }
    const double seconds = std::chrono::duration<double>(*window->ended - *window->started).count();
    double total = 0;
    for (const auto& gpu : figures->gpus) {
        const double rate = static_cast<double>(gpu.hashes) / seconds / 1e6;
        total += rate;
        static_cast<void>(
            console.out(fmt::format("benchmark: GPU {}: kernel={} batch={} {:.3f} MH/s\n",
                                    gpu.ordinal, gpu.identity ? gpu.identity->kernel : "",
                                    gpu.identity ? gpu.identity->batch : 0, rate)));
    }
    static_cast<void>(
        console.out(fmt::format("benchmark: total {:.3f} MH/s over {:.1f} s\n", total, seconds)));
    return {};
}

}  // namespace velmora_algo_tamberline::runner
