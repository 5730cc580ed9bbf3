#include "precompute.hpp"

#include <algorithm>

#include "kernels/sha256.cuh"

namespace velmora_tamberline_cuda::precompute {

namespace {

namespace sha = sha256;

std::array<std::uint32_t, 8> words_of(const sha::State& s) {
    return {s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h};
}

sha::State state_of(const std::array<std::uint32_t, 8>& w) {
    return sha::State{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
}

}  // namespace

Prepared prepare(std::span<const std::uint32_t, MESSAGE_WORDS> message) {
    Prepared out{};
    sha::State s = sha::initial_state();
    for (unsigned i = 0; i < NONCE_LOW_WORD; ++i) {
        sha::round(s, sha::round_constant(i) + message[i]);
    }
    out.round12_state = words_of(s);

    // Block 2: the last twenty challenge bytes, the padding bit and the length of 672 bits.
    std::array<std::uint32_t, 64> x{};
    std::copy_n(message.begin() + 16, 5, x.begin());
    x[5] = 0x80000000u;
    x[15] = 672;
    for (unsigned i = 16; i < 64; ++i) {
        x[i] = sha::expand(x[i - 16], x[i - 15], x[i - 7], x[i - 2]);
    }
    for (unsigned i = 0; i < 64; ++i) {
        out.block2_schedule[i] = x[i] + sha::round_constant(i);
    }
    return out;
}

Specialized specialize(std::span<const std::uint32_t, 16> block1,
                       const std::array<std::uint32_t, 8>& round12_state) {
    Specialized out{};
    // Round 12 with a zero message word: the thread adds its W12 to a and e, the two places
    // where T1 lands.
    sha::State s = state_of(round12_state);
    sha::round(s, sha::round_constant(NONCE_LOW_WORD));
    out.round13_state = words_of(s);

    // With W12 = 0 every word that ignores W12 comes out right; the others are never read whole.
    std::array<std::uint32_t, 64> w{};
    std::copy(block1.begin(), block1.end(), w.begin());
    w[NONCE_LOW_WORD] = 0;
    for (unsigned i = 16; i < 64; ++i) {
        w[i] = sha::expand(w[i - 16], w[i - 15], w[i - 7], w[i - 2]);
    }
    // Entry 12 is K[12] alone; the kernel takes word 12 from the state instead.
    for (unsigned i = 0; i < 64; ++i) {
        if (i < 16 || !depends_on_low_word(i)) {
            out.block1_schedule[i] = w[i] + sha::round_constant(i);
            continue;
        }
        // Only the terms whose source ignores W12; the kernel adds the rest and K[i].
        std::uint32_t partial = 0;
        if (!depends_on_low_word(i - 16))
            partial += w[i - 16];
        if (!depends_on_low_word(i - 15))
            partial += sha::small_sigma0(w[i - 15]);
        if (!depends_on_low_word(i - 7))
            partial += w[i - 7];
        if (!depends_on_low_word(i - 2))
            partial += sha::small_sigma1(w[i - 2]);
        out.block1_schedule[i] = partial;
    }
    return out;
}

}  // namespace velmora_tamberline_cuda::precompute
