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

// The high word of x * y. On the device a high multiply issues on the multiply-add pipe, where a
// shift by a constant would take a slot of the logic pipe.
VELMORA_HOST_DEVICE std::uint32_t multiply_high(std::uint32_t x, std::uint32_t y) {
#if defined(__CUDA_ARCH__)
    return __umulhi(x, y);
#else
    return static_cast<std::uint32_t>((std::uint64_t{x} * y) >> 32);
#endif
}

// x * y + z. On the device one PTX mad.lo.u32 that the compiler's front end cannot take apart:
// it would factor a chain such as t1 * u + (s0 * u + maj) into (t1 + s0) * u + maj, and ptxas
// for sm_120 issues the addition that leaves on the logic pipe.
VELMORA_HOST_DEVICE std::uint32_t multiply_add(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
#if defined(__CUDA_ARCH__)
    std::uint32_t sum;
    asm("mad.lo.u32 %0, %1, %2, %3;" : "=r"(sum) : "r"(x), "r"(y), "r"(z));
    return sum;
#else
    return x * y + z;
#endif
}

// v unchanged, but opaque to the device compiler's front end, which would otherwise fold
// arithmetic that depends on it.
VELMORA_HOST_DEVICE std::uint32_t opaque(std::uint32_t v) {
#if defined(__CUDA_ARCH__)
    asm("" : "+r"(v));
#endif
    return v;
}

}  // namespace velmora_tamberline_cuda
