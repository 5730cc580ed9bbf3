// The scan entries, one per name of entries.cuh: one nonce per thread. They only compute the
// thread's offset and hand over to the shared bodies, which the host build tests against an
// independent SHA-256.

#include <cstdint>

#include "kernels/bodies.cuh"

namespace vtc = velmora_tamberline_cuda;

namespace {

using vtc::Variant;
using vtc::Work;

__device__ __forceinline__ std::uint32_t thread_offset() {
    return blockIdx.x * blockDim.x + threadIdx.x;
}

template <Variant VARIANT>
__device__ __forceinline__ void scan(const vtc::ScanBlock& block, std::uint32_t count,
                                     std::uint32_t* hits) {
    vtc::scan_body<vtc::SpreadFor<Work::scan, VARIANT>>(block, thread_offset(), count, hits);
}

template <Variant VARIANT>
__device__ __forceinline__ void prepared(const vtc::PreparedBlock& block, std::uint32_t count,
                                         std::uint32_t* hits) {
    vtc::prepared_body<vtc::SpreadFor<Work::prepared, VARIANT>>(block, thread_offset(), count,
                                                                hits);
}

template <Variant VARIANT>
__device__ __forceinline__ void specialized(const vtc::SpecializedBlock& block, std::uint32_t count,
                                            std::uint32_t* hits) {
    vtc::specialized_body<vtc::SpreadFor<Work::specialized, VARIANT>>(block, thread_offset(), count,
                                                                      hits);
}

}  // namespace

extern "C" __global__ void velmora_tamberline_scan(vtc::ScanBlock block, std::uint32_t count,
                                                   std::uint32_t* hits) {
    scan<Variant::balanced>(block, count, hits);
}

extern "C" __global__ void velmora_tamberline_prepared(vtc::PreparedBlock block,
                                                       std::uint32_t count, std::uint32_t* hits) {
    prepared<Variant::balanced>(block, count, hits);
}

extern "C" __global__ void velmora_tamberline_specialized(vtc::SpecializedBlock block,
                                                          std::uint32_t count,
                                                          std::uint32_t* hits) {
    specialized<Variant::balanced>(block, count, hits);
}

extern "C" __global__ void velmora_tamberline_scan_plain(vtc::ScanBlock block, std::uint32_t count,
                                                         std::uint32_t* hits) {
    scan<Variant::plain>(block, count, hits);
}

extern "C" __global__ void velmora_tamberline_prepared_plain(vtc::PreparedBlock block,
                                                             std::uint32_t count,
                                                             std::uint32_t* hits) {
    prepared<Variant::plain>(block, count, hits);
}

extern "C" __global__ void velmora_tamberline_specialized_plain(vtc::SpecializedBlock block,
                                                                std::uint32_t count,
                                                                std::uint32_t* hits) {
    specialized<Variant::plain>(block, count, hits);
}

extern "C" __global__ void velmora_tamberline_scan_aggressive(vtc::ScanBlock block,
                                                              std::uint32_t count,
                                                              std::uint32_t* hits) {
    scan<Variant::aggressive>(block, count, hits);
}

extern "C" __global__ void velmora_tamberline_prepared_aggressive(vtc::PreparedBlock block,
                                                                  std::uint32_t count,
                                                                  std::uint32_t* hits) {
    prepared<Variant::aggressive>(block, count, hits);
}

extern "C" __global__ void velmora_tamberline_specialized_aggressive(vtc::SpecializedBlock block,
                                                                     std::uint32_t count,
                                                                     std::uint32_t* hits) {
    specialized<Variant::aggressive>(block, count, hits);
}
