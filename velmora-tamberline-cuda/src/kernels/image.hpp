#pragma once

#include <cstddef>
#include <span>

namespace velmora_tamberline_cuda {

// The fatbin holding the three scan entries for every architecture of the build plus PTX. It is
// part of the program's read-only data: valid for the whole run, never modified.
std::span<const std::byte> kernel_image();

}  // namespace velmora_tamberline_cuda
