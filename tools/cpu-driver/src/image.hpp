#pragma once

// What the library reads from a kernel image file: the fatbin container's magic number and the
// names of the entries it holds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "launch.hpp"

namespace velmora_cpu_driver {

// The first four bytes of a fatbin container, little-endian.
inline constexpr std::uint32_t FATBIN_MAGIC = 0xBA55ED50;

bool has_fatbin_magic(std::span<const std::byte> image);

// The runnable entries whose names the image holds as whole identifiers (an entry name that is
// only the prefix of a longer name does not count).
std::vector<Entry> entries_in(std::span<const std::byte> image);

}  // namespace velmora_cpu_driver
