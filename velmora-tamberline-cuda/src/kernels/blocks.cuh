#pragma once

// The kernels' parameter blocks and hit buffer, shared by the device entries, their host bodies,
// the precompute and the scanner. Words are in host byte order; the blocks travel by value as the
// first kernel parameter, so their layout is fixed to the byte.

#include <cstddef>
#include <cstdint>

#include "kernels/portability.cuh"

namespace velmora_tamberline_cuda {

// Words of the 84-byte packed message read big-endian: W0-W4 miner, W5-W12 nonce (W12 least
// significant), W13-W20 challenge. Block 1 holds W0-W15, block 2 starts with W16-W20.
inline constexpr unsigned MESSAGE_WORDS = 21;
inline constexpr unsigned NONCE_FIRST_WORD = 5;
inline constexpr unsigned NONCE_LOW_WORD = 12;
inline constexpr unsigned TARGET_WORDS = 8;

// Offsets a launch can record; the counter in word 0 keeps counting past them.
inline constexpr std::uint32_t HIT_SLOTS = 256;
inline constexpr std::uint32_t HIT_BUFFER_WORDS = HIT_SLOTS + 1;

struct ScanBlock {
    std::uint32_t message[MESSAGE_WORDS];  // the batch's first nonce
    std::uint32_t target[TARGET_WORDS];    // share target, most significant word first
};

struct PreparedBlock {
    ScanBlock scan;
    std::uint32_t round12_state[8];     // a..h after rounds 0-11 of block 1
    std::uint32_t block2_schedule[64];  // X[i] + K[i] of block 2
};

struct SpecializedBlock {
    ScanBlock scan;
    std::uint32_t round13_state[8];     // after round 12 of block 1, W12 not yet added to a and e
    std::uint32_t block2_schedule[64];  // X[i] + K[i] of block 2
    std::uint32_t block1_schedule[64];  // the part of each block-1 word that ignores W12
};

static_assert(sizeof(ScanBlock) == 116 && alignof(ScanBlock) == 4);
static_assert(offsetof(ScanBlock, message) == 0 && offsetof(ScanBlock, target) == 84);
static_assert(sizeof(PreparedBlock) == 404 && alignof(PreparedBlock) == 4);
static_assert(offsetof(PreparedBlock, scan) == 0 && offsetof(PreparedBlock, round12_state) == 116 &&
              offsetof(PreparedBlock, block2_schedule) == 148);
static_assert(sizeof(SpecializedBlock) == 660 && alignof(SpecializedBlock) == 4);
static_assert(offsetof(SpecializedBlock, scan) == 0 &&
              offsetof(SpecializedBlock, round13_state) == 116 &&
              offsetof(SpecializedBlock, block2_schedule) == 148 &&
              offsetof(SpecializedBlock, block1_schedule) == 404);

// Bit i is set when block-1 schedule word W[i] depends on W12, the only message word that changes
// within a 2^32-aligned run of nonces. The precompute stores just the other part of those words;
// the specialized body completes them per thread. Follows from W[i] = s1(W[i-2]) + W[i-7] +
// s0(W[i-15]) + W[i-16]: a word varies when any of its four sources does.
VELMORA_HOST_DEVICE constexpr std::uint64_t low_word_dependents() {
    std::uint64_t mask = std::uint64_t{1} << NONCE_LOW_WORD;
    for (unsigned i = 16; i < 64; ++i) {
        const std::uint64_t sources = (std::uint64_t{1} << (i - 16)) |
                                      (std::uint64_t{1} << (i - 15)) |
                                      (std::uint64_t{1} << (i - 7)) | (std::uint64_t{1} << (i - 2));
        if ((mask & sources) != 0) {
            mask |= std::uint64_t{1} << i;
        }
    }
    return mask;
}

inline constexpr std::uint64_t LOW_WORD_DEPENDENTS = low_word_dependents();

// Indices past the schedule (an unsigned i - 16 below zero) depend on nothing.
VELMORA_HOST_DEVICE constexpr bool depends_on_low_word(unsigned i) {
    return i < 64 && ((LOW_WORD_DEPENDENTS >> i) & 1) != 0;
}

// For a word i >= 16 that depends on W12: whether any of its four sources does not, that is
// whether the precompute has a part of it to give. From W41 on every source varies with W12, and
// the precompute's entry is 0.
VELMORA_HOST_DEVICE constexpr bool has_constant_part(unsigned i) {
    return !depends_on_low_word(i - 16) || !depends_on_low_word(i - 15) ||
           !depends_on_low_word(i - 7) || !depends_on_low_word(i - 2);
}

static_assert(has_constant_part(40) && !has_constant_part(41) && !has_constant_part(63));

}  // namespace velmora_tamberline_cuda
