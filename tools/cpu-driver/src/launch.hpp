#pragma once

// Running the scan kernels: the host build of the miner's kernel bodies over a launch grid.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora_cpu_driver {

// The kernel entries this library can run.
enum class Entry { scan, prepared, specialized };

inline constexpr Entry ALL_ENTRIES[] = {Entry::scan, Entry::prepared, Entry::specialized};

// The entry's exported name in the kernel image, e.g. "velmora_tamberline_scan".
std::string_view entry_name(Entry entry);
// Size of the entry's first parameter, its parameter block passed by value.
std::size_t parameter_block_bytes(Entry entry);
// Words of the hit buffer the kernels write: the counter and the offset slots.
std::size_t hit_buffer_bytes();

struct Launch {
    Entry entry;
    std::span<const std::byte> block;  // parameter_block_bytes(entry) bytes
    std::uint32_t count;
    std::uint32_t* hits;  // hit_buffer_bytes() bytes
    std::uint32_t grid_blocks;
    std::uint32_t block_threads;
    bool fake_hit;  // also record offset 0, whatever its digest
};

// Host threads a launch is split over (by ranges of blocks).
inline constexpr unsigned LAUNCH_WORKERS = 2;

// Runs every thread of the grid, idx = block * block_threads + thread, each with the entry's
// body; the hit counter is updated atomically, as on the device.
void run_launch(const Launch& launch);

}  // namespace velmora_cpu_driver
