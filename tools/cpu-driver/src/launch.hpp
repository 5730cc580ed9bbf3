#pragma once

// Running the scan kernels: the host build of the miner's kernel bodies over a launch grid.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kernels/entries.cuh"
#include "settings.hpp"
#include "stream.hpp"

namespace velmora_cpu_driver {

// The kernel entries this library can run: every entry of the miner's image, by the names of
// velmora_tamberline_cuda::entry_name.
using velmora_tamberline_cuda::ALL_ENTRIES;
using velmora_tamberline_cuda::entry_name;

// Size of the entry's first parameter, its parameter block passed by value.
std::size_t parameter_block_bytes(Entry entry);
// Words of the hit buffer the kernels write: the counter and the offset slots.
std::size_t hit_buffer_bytes();

struct Launch {
    Entry entry;
    std::span<const std::byte> block;  // parameter_block_bytes(entry) bytes
    std::uint32_t count;
    std::uint32_t* hits_buffer;  // hit_buffer_bytes() bytes
    std::uint32_t grid_blocks;
    std::uint32_t block_threads;
    bool fake_hit;  // also record offset 0, whatever its digest
    // Hash (the bodies decide the hits), plant the given offsets, or write nothing.
    TimedHits hits = TimedHits::hash;
    std::span<const std::uint32_t> planted{};
};

// Host threads a launch is split over (by ranges of blocks).
inline constexpr unsigned LAUNCH_WORKERS = 2;

// Hashing: runs every thread of the grid, idx = block * block_threads + thread, each with the
// entry's body; the hit counter is updated atomically, as on the device. Planting: records each
// planted offset below the count, in order, as a kernel would record a hit.
void run_launch(const Launch& launch);

// Blocks of `block_threads` threads resident on one multiprocessor of device `ordinal`: limited by
// its threads, by 65,536 registers at the kernels' 40 per thread, and by 16 blocks.
std::uint32_t resident_blocks(const Settings& settings, std::uint32_t ordinal,
                              std::uint32_t block_threads);

// How long a launch runs on a timed device: the grid runs in waves of (multiprocessors x resident
// blocks) blocks, each wave as long as the entry's rate needs for a full wave's threads, so a
// partly filled last wave costs a whole one.
DeviceClock::duration launch_duration(const Settings& settings, std::uint32_t ordinal, Entry entry,
                                      std::uint32_t grid_blocks, std::uint32_t block_threads);

}  // namespace velmora_cpu_driver
