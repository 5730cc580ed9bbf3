#pragma once

#include <cstdint>

#include "velmora_runtime/error.hpp"

namespace velmora_tamberline_cuda::device {

// One opened CUDA device, ready to scan batches of nonces.
class Scanner {
  public:
    // Initialises the driver and returns the number of CUDA devices. Fails with the driver's
    // error, or with an error naming the driver library when it cannot be loaded.
    static velmora_runtime::Result<std::uint32_t> count();
};

}  // namespace velmora_tamberline_cuda::device
