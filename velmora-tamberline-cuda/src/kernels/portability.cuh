#pragma once

// The kernel bodies are compiled twice: by nvcc for the device image and by the host compiler for
// the tests and the CPU stand-in driver. These few macros and wrappers are the only places where
// the two builds differ.

#include <cstdint>

#if defined(__CUDACC__)
#define VELMORA_HOST_DEVICE __host__ __device__ __forceinline__
#else
#define VELMORA_HOST_DEVICE inline
#endif

// Full unrolling turns every schedule index into a constant, so the words live in registers.
// Sanitizer builds keep the host loops rolled: instrumenting the unrolled bodies takes minutes.
#if defined(__CUDACC__)
#define VELMORA_UNROLL _Pragma("unroll")
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_UNROLL
#elif defined(__clang__)
#define VELMORA_UNROLL _Pragma("unroll")
#else
#define VELMORA_UNROLL _Pragma("GCC unroll 64")
#endif

namespace velmora_tamberline_cuda {

// Adds 1 to *counter and returns the previous value. The host twin must be atomic too: the CPU
// stand-in driver runs the bodies of one launch on several threads.
VELMORA_HOST_DEVICE std::uint32_t atomic_increment(std::uint32_t* counter) {
#if defined(__CUDA_ARCH__)
    return atomicAdd(counter, 1u);
#else
    return __atomic_fetch_add(counter, 1u, __ATOMIC_RELAXED);
#endif
}

}  // namespace velmora_tamberline_cuda
