// Nonces per second of the host build of every kernel body: the same code the GPU runs, so the
// ratios show what the precompute saves per nonce (the absolute figures are CPU figures; a CPU
// has no pipes to balance, so there the plain variants are the fastest).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <type_traits>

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

template <typename Body>
void run(benchmark::State& state, Body body, const Blocks& b) {
    using Block = typename Body::Block;
    const Block* block = nullptr;
    if constexpr (std::is_same_v<Block, vtc::ScanBlock>) {
        block = &b.scan;
    } else if constexpr (std::is_same_v<Block, vtc::PreparedBlock>) {
        block = &b.prepared;
    } else {
        block = &b.specialized;
    }
    std::array<std::uint32_t, vtc::HIT_BUFFER_WORDS> hits{};
    for (auto _ : state) {
        hits[0] = 0;
        for (std::uint32_t idx = 0; idx < BATCH; ++idx) {
            body(*block, idx, BATCH, hits.data());
        }
        benchmark::DoNotOptimize(hits);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * BATCH);
}

}  // namespace

// One benchmark per entry, named BM_Body/<entry name>.
int main(int argc, char** argv) {
    const Blocks blocks = make_blocks();
    for (const vtc::Entry entry : vtc::ALL_ENTRIES) {
        vtc::visit_host_body(entry, [&](auto body) {
            benchmark::RegisterBenchmark(
                ("BM_Body/" + std::string(vtc::entry_name(entry))).c_str(),
                [body, &blocks](benchmark::State& state) { run(state, body, blocks); });
        });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
