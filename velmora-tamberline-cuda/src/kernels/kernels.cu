// The three scan entries: one nonce per thread. They only compute the thread's offset and hand
// over to the shared bodies, which the host build tests against an independent SHA-256.

#include <cstdint>

#include "kernels/bodies.cuh"

namespace vtc = velmora_tamberline_cuda;

extern "C" __global__ void velmora_tamberline_scan(vtc::ScanBlock block, std::uint32_t count,
                                                   std::uint32_t* hits) {
    vtc::scan_body(block, blockIdx.x * blockDim.x + threadIdx.x, count, hits);
}

extern "C" __global__ void velmora_tamberline_prepared(vtc::PreparedBlock block,
                                                       std::uint32_t count, std::uint32_t* hits) {
    vtc::prepared_body(block, blockIdx.x * blockDim.x + threadIdx.x, count, hits);
}

extern "C" __global__ void velmora_tamberline_specialized(vtc::SpecializedBlock block,
                                                          std::uint32_t count,
                                                          std::uint32_t* hits) {
    vtc::specialized_body(block, blockIdx.x * blockDim.x + threadIdx.x, count, hits);
}
