/*
 * Runs the kernel bodies on the host so that tests can compare their hits with a reference.
 * Parameter blocks are built once per message and target, a single index is dispatched to the
 * block type its body expects, and a launch repeats that over a whole grid. All indices share one
 * hit buffer, with the counter in word 0 and the offsets behind it, so callers must set the
 * counter before launching.
 */
#include "kernels_test_support.hpp"

#include <thread>
#include <type_traits>

#include "kernels/bodies.cuh"

namespace kernels_test {

std::string name_of(Body body) {
    return std::string(velmora_tamberline_cuda::entry_name(body));
}

std::vector<Body> bodies_of(velmora_tamberline_cuda::Work work) {
    std::vector<Body> bodies;
    for (const Body body : ALL_BODIES) {
        if (body.work == work) {
            bodies.push_back(body);
        }
    }
    return bodies;
}

Blocks blocks_for(const Message& m, const Bytes32& target) {
    namespace pre = velmora_tamberline_cuda::precompute;
    namespace blocks = velmora_tamberline_cuda::blocks;
    Blocks b{};
    b.scan = blocks::scan_block(m, target);
    // The order matters: prepare reads the message words of the scan block, and specialize
    // continues from the state prepare returns.
    const pre::Prepared prepared = pre::prepare(b.scan.message);
    const pre::Specialized specialized =
        pre::specialize(std::span(b.scan.message).first<16>(), prepared.round12_state);
    b.prepared = blocks::prepared_block(b.scan, prepared);
    b.specialized = blocks::specialized_block(b.scan, prepared, specialized);
    return b;
}

void run_thread(Body body, const Blocks& b, std::uint32_t idx, std::uint32_t count,
                std::uint32_t* hits) {
    namespace vtc = velmora_tamberline_cuda;
    vtc::visit_host_body(body, [&](auto run) {
        using Block = typename decltype(run)::Block;
        // The branch is chosen at compile time because each body accepts only its own block type.
        if constexpr (std::is_same_v<Block, vtc::ScanBlock>) {
            run(b.scan, idx, count, hits);
        } else if constexpr (std::is_same_v<Block, vtc::PreparedBlock>) {
            run(b.prepared, idx, count, hits);
        } else {
            run(b.specialized, idx, count, hits);
        }
    });
}

void launch(Body body, const Blocks& b, std::uint32_t count, HitBuffer& hits, std::uint32_t threads,
            unsigned workers) {
    // Rounds up in 64 bits so the sum cannot wrap: count 300 with 128 threads gives 3 blocks and a
    // grid of 384, whose last 84 indices lie past count.
    const std::uint64_t blocks =
        std::max<std::uint64_t>(1, (std::uint64_t{count} + threads - 1) / threads);
    const std::uint64_t grid = blocks * threads;
    auto run_range = [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t idx = first; idx < last; ++idx) {
            run_thread(body, b, static_cast<std::uint32_t>(idx), count, hits.data());
        }
    };
    if (workers <= 1) {
        run_range(0, grid);
        return;
    }
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        // Neighbouring slices share a bound, so none overlap or leave a gap. The jthreads join
        // when pool is destroyed, before launch returns.
        pool.emplace_back(run_range, grid * w / workers, grid * (w + 1) / workers);
    }
}

LaunchResult launch_fresh(Body body, const Message& m, const Bytes32& target, std::uint32_t count) {
    HitBuffer hits(velmora_tamberline_cuda::HIT_BUFFER_WORDS, 0);
    launch(body, blocks_for(m, target), count, hits);
    LaunchResult r{hits[0], {}};
    // The counter can exceed the number of slots, so it must be capped before it is used as a
    // length.
    const std::uint32_t stored = std::min(r.counter, velmora_tamberline_cuda::HIT_SLOTS);
    r.offsets.assign(hits.begin() + 1, hits.begin() + 1 + stored);
    std::ranges::sort(r.offsets);
    return r;
}

}  // namespace kernels_test
