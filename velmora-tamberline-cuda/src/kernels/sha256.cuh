#pragma once

// SHA-256 (FIPS 180-4) building blocks shared by the kernels, the host build of their bodies and
// the CPU precompute. Everything is an inline function: after unrolling, the compilers fold the
// constants and keep the working variables in registers.

#include <cstdint>

#include "kernels/portability.cuh"

namespace velmora_tamberline_cuda::sha256 {

// K[i]. A table local to the function rather than a namespace-scope array: device code may read
// the latter only inside constant expressions, while this one folds once the index is constant.
VELMORA_HOST_DEVICE constexpr std::uint32_t round_constant(unsigned i) {
    constexpr std::uint32_t table[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2,
    };
    return table[i];
}

// The working variables a..h, in this order wherever they are stored as eight words.
struct State {
    std::uint32_t a, b, c, d, e, f, g, h;
};

// H0..H7.
VELMORA_HOST_DEVICE constexpr State initial_state() {
    return State{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
}

VELMORA_HOST_DEVICE constexpr std::uint32_t rotate_right(std::uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}

VELMORA_HOST_DEVICE constexpr std::uint32_t big_sigma0(std::uint32_t x) {
    return rotate_right(x, 2) ^ rotate_right(x, 13) ^ rotate_right(x, 22);
}

VELMORA_HOST_DEVICE constexpr std::uint32_t big_sigma1(std::uint32_t x) {
    return rotate_right(x, 6) ^ rotate_right(x, 11) ^ rotate_right(x, 25);
}

// How the code below adds, shifts and computes Σ0 and Σ1. The CPU precompute and the kernels'
// plain entries use the plain operators.
struct PlainArithmetic {
    VELMORA_HOST_DEVICE constexpr std::uint32_t add(std::uint32_t a, std::uint32_t b) const {
        return a + b;
    }
    VELMORA_HOST_DEVICE constexpr std::uint32_t shift_right(std::uint32_t x, unsigned n) const {
        return x >> n;
    }
    VELMORA_HOST_DEVICE constexpr std::uint32_t big_sigma0(std::uint32_t x) const {
        return sha256::big_sigma0(x);
    }
    VELMORA_HOST_DEVICE constexpr std::uint32_t big_sigma1(std::uint32_t x) const {
        return sha256::big_sigma1(x);
    }
};

// The pipe-balanced entries' arithmetic. A GPU SM issues LOP3, SHF and IADD3 on its logic pipe and
// IMAD on its multiply-add pipe, 64 lanes each; the rotations and logic functions alone keep the
// logic pipe busier than the other. So additions become multiply-adds by `unit` and constant
// shifts become high multiplies. `unit` is 1 at run time but unknown to the compilers: with a
// literal 1 they would merge the additions back into IADD3s.
struct PipeBalancedArithmetic {
    std::uint32_t unit;

    VELMORA_HOST_DEVICE std::uint32_t add(std::uint32_t a, std::uint32_t b) const {
        return multiply_add(a, unit, b);
    }
    VELMORA_HOST_DEVICE std::uint32_t shift_right(std::uint32_t x, unsigned n) const {
        return multiply_high(x, 1u << (32 - n));
    }
    VELMORA_HOST_DEVICE std::uint32_t big_sigma0(std::uint32_t x) const {
        return sha256::big_sigma0(x);
    }
    VELMORA_HOST_DEVICE std::uint32_t big_sigma1(std::uint32_t x) const {
        return sha256::big_sigma1(x);
    }
};

// x rotated right by n, on the multiply-add pipe: x * 2^(32 - n) holds the bits that wrap to the
// top and the high word of that product the rest; the two never overlap, so their sum is the
// rotation. `multiplier` holds 2^(32 - n) but must be opaque to the compilers, which would turn a
// multiply by a known power of two back into a shift.
VELMORA_HOST_DEVICE std::uint32_t rotate_right_by_multiplier(std::uint32_t x,
                                                             std::uint32_t multiplier) {
    return x * multiplier + multiply_high(x, multiplier);
}

// PipeBalancedArithmetic that also takes one of Σ1's three rotations (SIGMA1_ROTATION), and
// optionally one of Σ0's (SIGMA0_ROTATION, 0 for none), off the logic pipe. Each trades one SHF for
// an IMAD and an IMAD.HI, so which rounds get it is a matter of balance: the entries choose.
template <unsigned SIGMA1_ROTATION, unsigned SIGMA0_ROTATION = 0>
struct RotatingArithmetic : PipeBalancedArithmetic {
    static_assert(SIGMA1_ROTATION == 6 || SIGMA1_ROTATION == 11 || SIGMA1_ROTATION == 25,
                  "one of the rotations of Sigma1");
    static_assert(SIGMA0_ROTATION == 0 || SIGMA0_ROTATION == 2 || SIGMA0_ROTATION == 13 ||
                      SIGMA0_ROTATION == 22,
                  "none or one of the rotations of Sigma0");
    static constexpr std::uint32_t SIGMA1_MULTIPLIER = 1u << (32 - SIGMA1_ROTATION);
    static constexpr std::uint32_t SIGMA0_MULTIPLIER =
        SIGMA0_ROTATION == 0 ? 0 : 1u << (32 - SIGMA0_ROTATION);

    std::uint32_t sigma1_multiplier;
    std::uint32_t sigma0_multiplier;  // unused without a Σ0 rotation

    VELMORA_HOST_DEVICE std::uint32_t big_sigma0(std::uint32_t x) const;
    VELMORA_HOST_DEVICE std::uint32_t big_sigma1(std::uint32_t x) const;
};

template <unsigned SIGMA1_ROTATION, unsigned SIGMA0_ROTATION>
VELMORA_HOST_DEVICE std::uint32_t RotatingArithmetic<SIGMA1_ROTATION, SIGMA0_ROTATION>::big_sigma1(
    std::uint32_t x) const {
    constexpr unsigned FIRST = SIGMA1_ROTATION == 6 ? 11 : 6;
    constexpr unsigned SECOND = SIGMA1_ROTATION == 25 ? 11 : 25;
    return rotate_right(x, FIRST) ^ rotate_right(x, SECOND) ^
           rotate_right_by_multiplier(x, sigma1_multiplier);
}

template <unsigned SIGMA1_ROTATION, unsigned SIGMA0_ROTATION>
VELMORA_HOST_DEVICE std::uint32_t RotatingArithmetic<SIGMA1_ROTATION, SIGMA0_ROTATION>::big_sigma0(
    std::uint32_t x) const {
    if constexpr (SIGMA0_ROTATION == 0) {
        return sha256::big_sigma0(x);
    } else {
        constexpr unsigned FIRST = SIGMA0_ROTATION == 2 ? 13 : 2;
        constexpr unsigned SECOND = SIGMA0_ROTATION == 22 ? 13 : 22;
        return rotate_right(x, FIRST) ^ rotate_right(x, SECOND) ^
               rotate_right_by_multiplier(x, sigma0_multiplier);
    }
}

template <typename Arithmetic = PlainArithmetic>
VELMORA_HOST_DEVICE constexpr std::uint32_t small_sigma0(std::uint32_t x, Arithmetic arith = {}) {
    return rotate_right(x, 7) ^ rotate_right(x, 18) ^ arith.shift_right(x, 3);
}

template <typename Arithmetic = PlainArithmetic>
VELMORA_HOST_DEVICE constexpr std::uint32_t small_sigma1(std::uint32_t x, Arithmetic arith = {}) {
    return rotate_right(x, 17) ^ rotate_right(x, 19) ^ arith.shift_right(x, 10);
}

VELMORA_HOST_DEVICE constexpr std::uint32_t choose(std::uint32_t x, std::uint32_t y,
                                                   std::uint32_t z) {
    return (x & y) ^ (~x & z);
}

VELMORA_HOST_DEVICE constexpr std::uint32_t majority(std::uint32_t x, std::uint32_t y,
                                                     std::uint32_t z) {
    return (x & y) ^ (x & z) ^ (y & z);
}

// Schedule word i >= 16 from W[i-16], W[i-15], W[i-7] and W[i-2].
template <typename Arithmetic = PlainArithmetic>
VELMORA_HOST_DEVICE constexpr std::uint32_t expand(std::uint32_t w16, std::uint32_t w15,
                                                   std::uint32_t w7, std::uint32_t w2,
                                                   Arithmetic arith = {}) {
    const std::uint32_t sum = arith.add(small_sigma1(w2, arith), w7);
    return arith.add(arith.add(sum, small_sigma0(w15, arith)), w16);
}

// One round; the caller passes K[i] + W[i] as one word because the precomputed schedules
// already hold that sum.
template <typename Arithmetic = PlainArithmetic>
VELMORA_HOST_DEVICE constexpr void round(State& s, std::uint32_t k_plus_w, Arithmetic arith = {}) {
    const std::uint32_t t1 = arith.add(arith.add(arith.add(s.h, k_plus_w), arith.big_sigma1(s.e)),
                                       choose(s.e, s.f, s.g));
    const std::uint32_t t2 = arith.add(arith.big_sigma0(s.a), majority(s.a, s.b, s.c));
    s.h = s.g;
    s.g = s.f;
    s.f = s.e;
    s.e = arith.add(s.d, t1);
    s.d = s.c;
    s.c = s.b;
    s.b = s.a;
    s.a = arith.add(t1, t2);
}

// The feed-forward at the end of a compression.
template <typename Arithmetic = PlainArithmetic>
VELMORA_HOST_DEVICE constexpr State add(const State& x, const State& y, Arithmetic arith = {}) {
    return State{arith.add(x.a, y.a), arith.add(x.b, y.b), arith.add(x.c, y.c),
                 arith.add(x.d, y.d), arith.add(x.e, y.e), arith.add(x.f, y.f),
                 arith.add(x.g, y.g), arith.add(x.h, y.h)};
}

// Runs every round with the same arithmetic: a `Rounds` for rounds_from.
template <typename Arithmetic>
struct SameRounds {
    Arithmetic arith;

    VELMORA_HOST_DEVICE void operator()(State& s, std::uint32_t k_plus_w, unsigned) const {
        round(s, k_plus_w, arith);
    }
};

// Rounds FIRST..63 of a compression whose message words w[0..15] are given; the schedule is
// expanded in place over a 16-word window. Callers that start late have run rounds 0..FIRST-1
// themselves (or took their state from the precompute) but still pass all sixteen words.
// `rounds(s, k_plus_w, i)` runs round i, so a caller may give rounds different arithmetic. The
// schedule has an arithmetic of its own: one whose words are the same for every thread is best
// left plain, so that the device computes it once per warp on its uniform datapath.
template <unsigned FIRST, typename Rounds, typename ScheduleArithmetic = PlainArithmetic>
VELMORA_HOST_DEVICE constexpr void rounds_from(State& s, std::uint32_t (&w)[16],
                                               const Rounds& rounds,
                                               ScheduleArithmetic schedule_arith = {}) {
    static_assert(FIRST <= 16, "the window holds the words of the first sixteen rounds only");
    VELMORA_UNROLL
    for (unsigned i = FIRST; i < 64; ++i) {
        if (i >= 16) {
            w[i % 16] = expand(w[i % 16], w[(i - 15) % 16], w[(i - 7) % 16], w[(i - 2) % 16],
                               schedule_arith);
        }
        // Message words may be constants that fold into K[i]: their sum stays plain.
        const std::uint32_t k_plus_w =
            i < 16 ? round_constant(i) + w[i] : schedule_arith.add(w[i % 16], round_constant(i));
        rounds(s, k_plus_w, i);
    }
}

}  // namespace velmora_tamberline_cuda::sha256
