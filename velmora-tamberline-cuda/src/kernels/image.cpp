#include "kernels/image.hpp"

#include <cstdint>

// Defined in image.S around the bytes nvcc produced.
extern "C" const unsigned char velmora_tamberline_kernel_image[];
extern "C" const std::uint64_t velmora_tamberline_kernel_image_size;

namespace velmora_tamberline_cuda {

std::span<const std::byte> kernel_image() {
    return std::as_bytes(std::span(velmora_tamberline_kernel_image,
                                   static_cast<std::size_t>(velmora_tamberline_kernel_image_size)));
}

}  // namespace velmora_tamberline_cuda
