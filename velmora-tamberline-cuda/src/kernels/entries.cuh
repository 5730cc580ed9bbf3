#pragma once

// The entries of the kernel image: three kinds of work, each built three ways. The device
// module, the CPU stand-in driver and the tests enumerate them from here; kernels.cu defines one
// `extern "C"` function per entry under the name given here.

#include <array>
#include <cstddef>
#include <string_view>

namespace velmora_tamberline_cuda {

// How much of the hash a thread computes: all of it (scan), block 1 from round 12 with block 2's
// schedule precomputed (prepared), or block 1 from round 13 with most of its schedule precomputed
// too (specialized). Each has a parameter block of its own (blocks.cuh).
enum class Work { scan, prepared, specialized };

// How an entry spreads its integer work over the SM's logic and multiply-add pipes. Balanced:
// additions and shifts as multiply-adds, and one rotation of Σ1 on the multiply-add pipe in the
// rounds where that evens the two pipes out (the default entries). Plain: the compiler's own
// instructions, fewer in all; faster where integer instructions are not split between two pipes.
// Aggressive: more rotations on the multiply-add pipe than balance asks for; faster only where
// IMAD.HI issues at full rate.
enum class Variant { balanced, plain, aggressive };

struct Entry {
    Work work;
    Variant variant;

    friend constexpr bool operator==(Entry a, Entry b) {
        return a.work == b.work && a.variant == b.variant;
    }
    friend constexpr bool operator!=(Entry a, Entry b) { return !(a == b); }
};

inline constexpr std::size_t ENTRY_COUNT = 9;

// Every entry; the three balanced ones first, in the order of Work.
inline constexpr std::array<Entry, ENTRY_COUNT> ALL_ENTRIES = {{
    {Work::scan, Variant::balanced},
    {Work::prepared, Variant::balanced},
    {Work::specialized, Variant::balanced},
    {Work::scan, Variant::plain},
    {Work::prepared, Variant::plain},
    {Work::specialized, Variant::plain},
    {Work::scan, Variant::aggressive},
    {Work::prepared, Variant::aggressive},
    {Work::specialized, Variant::aggressive},
}};

// The entry's place in ALL_ENTRIES.
constexpr std::size_t entry_index(Entry entry) {
    return static_cast<std::size_t>(entry.variant) * 3 + static_cast<std::size_t>(entry.work);
}

constexpr bool indices_follow_the_table() {
    for (std::size_t i = 0; i < ENTRY_COUNT; ++i) {
        if (entry_index(ALL_ENTRIES[i]) != i) {
            return false;
        }
    }
    return true;
}
static_assert(indices_follow_the_table());

// The entry's exported name in the kernel image, e.g. "velmora_tamberline_specialized_plain".
constexpr std::string_view entry_name(Entry entry) {
    constexpr std::array<std::string_view, ENTRY_COUNT> NAMES = {
        "velmora_tamberline_scan",
        "velmora_tamberline_prepared",
        "velmora_tamberline_specialized",
        "velmora_tamberline_scan_plain",
        "velmora_tamberline_prepared_plain",
        "velmora_tamberline_specialized_plain",
        "velmora_tamberline_scan_aggressive",
        "velmora_tamberline_prepared_aggressive",
        "velmora_tamberline_specialized_aggressive",
    };
    return NAMES[entry_index(entry)];
}

}  // namespace velmora_tamberline_cuda
