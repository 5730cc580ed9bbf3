// Nonces per second of the host build of the three kernel bodies: the same code the GPU runs, so
// the ratios show what the precompute saves per nonce (the absolute figures are CPU figures).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>

#include "kernels/block_assembly.hpp"
#include "kernels/bodies.cuh"
#include "precompute.hpp"

namespace {

namespace vtc = velmora_tamberline_cuda;
namespace pre = vtc::precompute;
namespace blocks = vtc::blocks;

constexpr std::uint32_t BATCH = 4096;

struct Blocks {
    vtc::ScanBlock scan;
    vtc::PreparedBlock prepared;
    vtc::SpecializedBlock specialized;
};

// A random message with a realistic share target (a hit about once per 2^24 nonces).
Blocks make_blocks() {
    std::mt19937_64 rng(2024);
    std::array<std::uint8_t, 84> message{};
    for (auto& b : message) {
        b = static_cast<std::uint8_t>(rng());
    }
    message[48] = 0;  // keep the batches inside one 2^32-aligned run
    std::array<std::uint8_t, 32> target{};
    target.fill(0xff);
    target[0] = 0;
    target[1] = 0;
    target[2] = 0;
    Blocks b{};
    b.scan = blocks::scan_block(message, target);
    const pre::Prepared p = pre::prepare(b.scan.message);
    const pre::Specialized s =
        pre::specialize(std::span(b.scan.message).first<16>(), p.round12_state);
    b.prepared = blocks::prepared_block(b.scan, p);
    b.specialized = blocks::specialized_block(b.scan, p, s);
    return b;
}

template <typename Block>
void run(benchmark::State& state, const Block& block,
         void (*body)(const Block&, std::uint32_t, std::uint32_t, std::uint32_t*)) {
    std::array<std::uint32_t, vtc::HIT_BUFFER_WORDS> hits{};
    for (auto _ : state) {
        hits[0] = 0;
        for (std::uint32_t idx = 0; idx < BATCH; ++idx) {
            body(block, idx, BATCH, hits.data());
        }
        benchmark::DoNotOptimize(hits);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * BATCH);
}

void BM_ScanBody(benchmark::State& state) {
    const Blocks b = make_blocks();
    run(state, b.scan, &vtc::scan_body);
}

void BM_PreparedBody(benchmark::State& state) {
    const Blocks b = make_blocks();
    run(state, b.prepared, &vtc::prepared_body);
}

void BM_SpecializedBody(benchmark::State& state) {
    const Blocks b = make_blocks();
    run(state, b.specialized, &vtc::specialized_body);
}

BENCHMARK(BM_ScanBody);
BENCHMARK(BM_PreparedBody);
BENCHMARK(BM_SpecializedBody);

}  // namespace

BENCHMARK_MAIN();
