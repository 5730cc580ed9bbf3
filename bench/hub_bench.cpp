// The hub is the one lock shared by every GPU worker and the pool thread. Here several worker
// threads offer proofs as fast as they can while the benchmark thread pops them like the pool
// thread does: proofs popped per second, and offers made and dropped per second beside it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/job.hpp"
#include "rig/hub.hpp"

namespace {

namespace protocol = velmora_algo_tamberline::protocol;
namespace rig = velmora_algo_tamberline::rig;

protocol::Job bench_job() {
    protocol::Job job;
    job.id = "bench";
    job.share_target.fill(0xFF);
    job.target.fill(0xFF);
    job.nonce_end.fill(0xFF);
    return job;
}

// range(0): offering threads, one lane each; range(1): 1 for block candidates (which wait for
// room), 0 for ordinary shares (dropped when their queue is full).
void BM_HubOfferPop(benchmark::State& state) {
    const auto offerers = static_cast<std::size_t>(state.range(0));
    const bool blocks = state.range(1) != 0;

    std::vector<std::uint64_t> gpus;
    for (std::size_t i = 0; i < offerers; ++i) {
        gpus.push_back(i);
    }
    auto hub = rig::Hub::create(gpus);
    hub->publish(bench_job());
    const rig::Work work = hub->work();

    std::atomic<bool> stop{false};
    // Offers are counted only while the timed loop runs, so that the rates match its time.
    std::atomic<bool> measuring{false};
    std::atomic<std::uint64_t> offered{0};
    std::vector<std::thread> workers;
    for (std::size_t lane = 0; lane < offerers; ++lane) {
        workers.emplace_back([&, lane] {
            std::uint64_t mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                rig::Proof proof;
                proof.job = work.job;
                proof.generation = work.generation;
                proof.lane = lane;
                proof.nonce[31] = static_cast<std::uint8_t>(mine);
                proof.block = blocks;
                hub->offer(std::move(proof), stop);
                if (measuring.load(std::memory_order_relaxed)) {
                    ++mine;
                }
            }
            offered.fetch_add(mine);
        });
    }

    const auto total_dropped = [&] {
        std::uint64_t sum = 0;
        for (const auto& count : hub->dropped) {
            sum += count.load();
        }
        return sum;
    };

    std::size_t cursor = 0;
    std::uint64_t popped = 0;
    std::uint64_t empty_pops = 0;
    const std::uint64_t dropped_before = total_dropped();
    measuring.store(true);
    for (auto _ : state) {
        for (;;) {
            auto proof = hub->pop(blocks, cursor);
            if (proof) {
                benchmark::DoNotOptimize(proof->nonce);
                ++popped;
                break;
            }
            ++empty_pops;
        }
    }

    measuring.store(false);
    const std::uint64_t dropped = total_dropped() - dropped_before;
    stop.store(true);
    // Block offers wait for room; a new generation wakes them to find `stop` set.
    hub->publish(std::nullopt);
    for (auto& worker : workers) {
        worker.join();
    }

    state.SetItemsProcessed(static_cast<std::int64_t>(popped));
    state.counters["offers_per_s"] =
        benchmark::Counter(static_cast<double>(offered.load()), benchmark::Counter::kIsRate);
    state.counters["dropped_per_s"] =
        benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kIsRate);
    state.counters["empty_pops_per_pop"] =
        popped == 0 ? 0.0 : static_cast<double>(empty_pops) / static_cast<double>(popped);
}

}  // namespace

BENCHMARK(BM_HubOfferPop)
    ->ArgNames({"offerers", "blocks"})
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->UseRealTime();

BENCHMARK_MAIN();
