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

template <typename Block, typename Body>
void run_blocks(const Launch& launch, Body body) {
    Block block;
    std::memcpy(&block, launch.block.data(), sizeof block);
    const auto run_range = [&](std::uint32_t first_block, std::uint32_t last_block) {
        for (std::uint32_t b = first_block; b < last_block; ++b) {
            for (std::uint32_t t = 0; t < launch.block_threads; ++t) {
                // blockIdx.x * blockDim.x + threadIdx.x in 32-bit arithmetic, as on the device.
                body(block, b * launch.block_threads + t, launch.count, launch.hits);
            }
        }
    };
    const unsigned workers = std::min<std::uint32_t>(LAUNCH_WORKERS, launch.grid_blocks);
    if (workers <= 1) {
        run_range(0, launch.grid_blocks);
        return;
    }
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        const auto first =
            static_cast<std::uint32_t>(std::uint64_t{launch.grid_blocks} * w / workers);
        const auto last =
            static_cast<std::uint32_t>(std::uint64_t{launch.grid_blocks} * (w + 1) / workers);
        pool.emplace_back(run_range, first, last);
    }
}

void record_fabricated_hit(std::uint32_t* hits) {
    const std::uint32_t previous = vtc::atomic_increment(&hits[0]);
    if (previous < vtc::HIT_SLOTS) {
        hits[previous + 1] = 0;
    }
}

}  // namespace

std::string_view entry_name(Entry entry) {
    switch (entry) {
        case Entry::scan:
            return "velmora_tamberline_scan";
        case Entry::prepared:
            return "velmora_tamberline_prepared";
        case Entry::specialized:
            return "velmora_tamberline_specialized";
    }
    return {};
}

std::size_t parameter_block_bytes(Entry entry) {
    switch (entry) {
        case Entry::scan:
            return sizeof(vtc::ScanBlock);
        case Entry::prepared:
            return sizeof(vtc::PreparedBlock);
        case Entry::specialized:
            return sizeof(vtc::SpecializedBlock);
    }
    return 0;
}

std::size_t hit_buffer_bytes() {
    return vtc::HIT_BUFFER_WORDS * sizeof(std::uint32_t);
}

void run_launch(const Launch& launch) {
    switch (launch.entry) {
        case Entry::scan:
            run_blocks<vtc::ScanBlock>(launch,
                                       [](const auto& block, auto idx, auto count, auto* hits) {
                                           vtc::scan_body(block, idx, count, hits);
                                       });
            break;
        case Entry::prepared:
            run_blocks<vtc::PreparedBlock>(launch,
                                           [](const auto& block, auto idx, auto count, auto* hits) {
                                               vtc::prepared_body(block, idx, count, hits);
                                           });
            break;
        case Entry::specialized:
            run_blocks<vtc::SpecializedBlock>(
                launch, [](const auto& block, auto idx, auto count, auto* hits) {
                    vtc::specialized_body(block, idx, count, hits);
                });
            break;
    }
    if (launch.fake_hit) {
        record_fabricated_hit(launch.hits);
    }
}

}  // namespace velmora_cpu_driver
