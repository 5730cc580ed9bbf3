// The one file of this library that compiles the kernel bodies (fully unrolled they are slow to
// build, especially under the sanitizers).

#include "launch.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "kernels/bodies.cuh"

namespace velmora_cpu_driver {

namespace vtc = velmora_tamberline_cuda;

namespace {

// Runs `body` once for each thread index of the grid, split by contiguous block ranges over at
// most LAUNCH_WORKERS host threads. The workers share `launch.hits_buffer`, so the body itself has
// to update it atomically. The call returns only when the whole grid has run.
template <typename Block, typename Body>
void run_blocks(const Launch& launch, Body body) {
    Block block;
    // The span holds plain bytes with no promise of Block's alignment, so the bytes are copied
    // into a real Block instead of being cast. The span must hold at least sizeof(Block) bytes.
    std::memcpy(&block, launch.block.data(), sizeof block);
    const auto run_range = [&](std::uint32_t first_block, std::uint32_t last_block) {
        for (std::uint32_t b = first_block; b < last_block; ++b) {
            for (std::uint32_t t = 0; t < launch.block_threads; ++t) {
                // blockIdx.x * blockDim.x + threadIdx.x in 32-bit arithmetic, as on the device.
                body(block, b * launch.block_threads + t, launch.count, launch.hits_buffer);
            }
        }
    };
    // Capped at the block count so that no worker gets an empty range; a grid of 0 or 1 blocks
    // runs on the calling thread.
    const unsigned workers = std::min<std::uint32_t>(LAUNCH_WORKERS, launch.grid_blocks);
    if (workers <= 1) {
        run_range(0, launch.grid_blocks);
        return;
    }
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        // Widened to 64 bits so the product cannot wrap. One worker's end is the next one's start,
        // so no block is skipped or run twice: 5 blocks over 2 workers give [0, 2) and [2, 5).
        const auto first =
            static_cast<std::uint32_t>(std::uint64_t{launch.grid_blocks} * w / workers);
        const auto last =
            static_cast<std::uint32_t>(std::uint64_t{launch.grid_blocks} * (w + 1) / workers);
        // `run_range` refers to `block` and `launch` by reference. This holds because `pool` is
        // declared after them: its jthreads join in their destructors, before `block` goes away.
        pool.emplace_back(run_range, first, last);
    }
}

void run_bodies(const Launch& launch) {
    // Turns the run-time entry into a body of its own static type, whose nested Block selects the
    // matching run_blocks instance.
    vtc::visit_host_body(
        launch.entry, [&](auto body) { run_blocks<typename decltype(body)::Block>(launch, body); });
}

// The registers of one multiprocessor and what each thread of the scan kernels takes.
constexpr std::uint32_t REGISTERS_PER_MULTIPROCESSOR = 65536;
constexpr std::uint32_t REGISTERS_PER_THREAD = 40;
constexpr std::uint32_t MAX_BLOCKS_PER_MULTIPROCESSOR = 16;

}  // namespace

std::size_t parameter_block_bytes(Entry entry) {
    switch (entry.work) {
        case vtc::Work::scan:
            return sizeof(vtc::ScanBlock);
        case vtc::Work::prepared:
            return sizeof(vtc::PreparedBlock);
        case vtc::Work::specialized:
            return sizeof(vtc::SpecializedBlock);
    }
    return 0;
}

std::size_t hit_buffer_bytes() {
    return vtc::HIT_BUFFER_WORDS * sizeof(std::uint32_t);
}

// Planted and fabricated hits are recorded the way the kernels record theirs.
void run_launch(const Launch& launch) {
    switch (launch.hits) {
        case TimedHits::hash:
            run_bodies(launch);
            break;
        case TimedHits::planted:
            for (const std::uint32_t offset : launch.planted) {
                if (offset < launch.count) {
                    vtc::bodies_detail::record_hit(launch.hits_buffer, offset);
                }
            }
            break;
        case TimedHits::none:
            break;
    }
    // Stands outside the switch, so the extra hit is added in each mode, even `none`, and after
    // the launch's own hits.
    if (launch.fake_hit) {
        vtc::bodies_detail::record_hit(launch.hits_buffer, 0);
    }
}

std::uint32_t resident_blocks(const Settings& settings, std::uint32_t ordinal,
                              std::uint32_t block_threads) {
    if (block_threads == 0) {
        return 0;
    }
    // Each limit rounds down. With 2048 threads per multiprocessor and blocks of 256: 2048 / 256 =
    // 8, 65536 / (40 * 256) = 6, and 16, so 6 blocks. A block larger than the thread limit gives
    // 0, which launch_duration raises to 1.
    return std::min({settings.threads_per_multiprocessor_of(ordinal) / block_threads,
                     REGISTERS_PER_MULTIPROCESSOR / (REGISTERS_PER_THREAD * block_threads),
                     MAX_BLOCKS_PER_MULTIPROCESSOR});
}

DeviceClock::duration launch_duration(const Settings& settings, std::uint32_t ordinal, Entry entry,
                                      std::uint32_t grid_blocks, std::uint32_t block_threads) {
    const double rate = settings.entry_rates(ordinal).of(entry);
    const std::uint64_t wave_blocks =
        std::uint64_t{settings.multiprocessor_count(ordinal)} *
        std::max<std::uint32_t>(resident_blocks(settings, ordinal, block_threads), 1);
    // Rounds up. With 10 multiprocessors of 6 resident blocks a wave is 60 blocks, so a grid of
    // 100 takes (100 + 59) / 60 = 2 waves and is charged for 120 blocks.
    const std::uint64_t waves = (grid_blocks + wave_blocks - 1) / wave_blocks;
    const double seconds = static_cast<double>(waves * wave_blocks * block_threads) / rate;
    return std::chrono::duration_cast<DeviceClock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace velmora_cpu_driver
