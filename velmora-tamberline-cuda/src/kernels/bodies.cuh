#pragma once

// The per-thread work of the three scan kernels. The device entries only compute the thread's
// index and call these; the host build runs the very same functions in the tests and in the CPU
// stand-in driver.
//
// Each body hashes the packed message whose nonce is the block's nonce plus idx, and records idx
// in the hit buffer when the digest is strictly below the target. Word 0 of the buffer counts
// hits; words 1..HIT_SLOTS receive the offsets of the first HIT_SLOTS of them, in the order the
// threads won the counter.

#include <cstdint>

#include "kernels/blocks.cuh"
#include "kernels/portability.cuh"
#include "kernels/sha256.cuh"

namespace velmora_tamberline_cuda {

namespace bodies_detail {

using Arithmetic = sha256::PipeBalancedArithmetic;
// Block 2's rounds: one rotation of Σ1 moves to the multiply-add pipe too.
using Block2Arithmetic = sha256::RotatingArithmetic<25>;

// The multiplier of the kernels' multiply-adds: 1, since the hit buffer always exists, but taken
// from its address so that neither compiler can fold it; opaque also hides that it is 0 or 1,
// which would turn the products into selects.
VELMORA_HOST_DEVICE Arithmetic arithmetic_for(const std::uint32_t* hits) {
    return Arithmetic{opaque(hits != nullptr ? 1u : 0u)};
}

VELMORA_HOST_DEVICE Block2Arithmetic block2_arithmetic(Arithmetic arith) {
    return Block2Arithmetic{arith, opaque(Block2Arithmetic::MULTIPLIER)};
}

VELMORA_HOST_DEVICE sha256::State load_state(const std::uint32_t (&words)[8]) {
    return sha256::State{words[0], words[1], words[2], words[3],
                         words[4], words[5], words[6], words[7]};
}

// Digest and target compared as 256-bit numbers, word 0 most significant; equal is no hit. The
// digest is the state after block 2's rounds plus block 1's result; its first word alone decides
// for all but about one nonce in 2^32, so the other seven sums wait for that case.
VELMORA_HOST_DEVICE bool below_target(const sha256::State& rounds, const sha256::State& block1,
                                      const std::uint32_t (&target)[TARGET_WORDS],
                                      Arithmetic arith) {
    const std::uint32_t first = arith.add(rounds.a, block1.a);
    if (first != target[0]) {
        return first < target[0];
    }
    const sha256::State digest = sha256::add(rounds, block1, arith);
    const std::uint32_t words[8] = {digest.a, digest.b, digest.c, digest.d,
                                    digest.e, digest.f, digest.g, digest.h};
    VELMORA_UNROLL
    for (unsigned i = 1; i < 8; ++i) {
        if (words[i] != target[i]) {
            return words[i] < target[i];
        }
    }
    return false;
}

// The counter keeps counting past the slots so the host learns that offsets were lost.
VELMORA_HOST_DEVICE void record_hit(std::uint32_t* hits, std::uint32_t idx) {
    const std::uint32_t previous = atomic_increment(&hits[0]);
    if (previous < HIT_SLOTS) {
        hits[previous + 1] = idx;
    }
}

// Block 1 state after its feed-forward, from the state left by its last round.
VELMORA_HOST_DEVICE sha256::State block1_result(const sha256::State& after_rounds,
                                                Arithmetic arith) {
    return sha256::add(after_rounds, sha256::initial_state(), arith);
}

// Block 2's rounds computed in full: W16..W20, the padding bit, zeros and the length of 672 bits.
// Its schedule is the same for every thread of the launch.
VELMORA_HOST_DEVICE sha256::State block2_rounds_from_message(
    const sha256::State& block1, const std::uint32_t (&message)[MESSAGE_WORDS], Arithmetic arith) {
    std::uint32_t w[16] = {
        message[16], message[17], message[18], message[19], message[20], 0x80000000u, 0, 0,
        0,           0,           0,           0,           0,           0,           0, 672};
    sha256::State s = block1;
    sha256::rounds_from<0>(s, w, block2_arithmetic(arith), sha256::PlainArithmetic{});
    return s;
}

// Block 2's rounds from its precomputed schedule, each entry already X[i] + K[i].
VELMORA_HOST_DEVICE sha256::State block2_rounds_from_schedule(const sha256::State& block1,
                                                              const std::uint32_t (&schedule)[64],
                                                              Arithmetic arith) {
    const Block2Arithmetic block2_arith = block2_arithmetic(arith);
    sha256::State s = block1;
    VELMORA_UNROLL
    for (unsigned i = 0; i < 64; ++i) {
        sha256::round(s, schedule[i], block2_arith);
    }
    return s;
}

VELMORA_HOST_DEVICE void load_block1_words(const ScanBlock& block, std::uint32_t (&w)[16]) {
    VELMORA_UNROLL
    for (unsigned i = 0; i < 16; ++i) {
        w[i] = block.message[i];
    }
}

}  // namespace bodies_detail

// The whole two-block hash per thread; the offset is added to the full 256-bit nonce W5..W12.
VELMORA_HOST_DEVICE void scan_body(const ScanBlock& block, std::uint32_t idx, std::uint32_t count,
                                   std::uint32_t* hits) {
    using namespace bodies_detail;
    if (idx >= count) {
        return;
    }
    const Arithmetic arith = arithmetic_for(hits);
    std::uint32_t w[16];
    load_block1_words(block, w);
    // The host never lets a batch pass the largest nonce, so a carry out of W5 cannot occur.
    std::uint32_t carry = idx;
    VELMORA_UNROLL
    for (unsigned i = NONCE_LOW_WORD + 1; i-- > NONCE_FIRST_WORD;) {
        w[i] += carry;
        carry = w[i] < carry ? 1u : 0u;
    }
    sha256::State s = sha256::initial_state();
    sha256::rounds_from<0>(s, w, arith, arith);
    const sha256::State block1 = block1_result(s, arith);
    const sha256::State block2 = block2_rounds_from_message(block1, block.message, arith);
    if (below_target(block2, block1, block.target, arith)) {
        record_hit(hits, idx);
    }
}

// Rounds 12..63 of block 1 from the precomputed state, block 2 from its precomputed schedule. Only
// W12 changes with idx: the host keeps a batch inside one 2^32-aligned run of nonces.
VELMORA_HOST_DEVICE void prepared_body(const PreparedBlock& block, std::uint32_t idx,
                                       std::uint32_t count, std::uint32_t* hits) {
    using namespace bodies_detail;
    if (idx >= count) {
        return;
    }
    const Arithmetic arith = arithmetic_for(hits);
    std::uint32_t w[16];
    load_block1_words(block.scan, w);
    w[NONCE_LOW_WORD] += idx;
    sha256::State s = load_state(block.round12_state);
    sha256::rounds_from<NONCE_LOW_WORD>(s, w, arith, arith);
    const sha256::State block1 = block1_result(s, arith);
    const sha256::State block2 = block2_rounds_from_schedule(block1, block.block2_schedule, arith);
    if (below_target(block2, block1, block.scan.target, arith)) {
        record_hit(hits, idx);
    }
}

// Rounds 13..63 of block 1 from the precomputed state; each schedule word either comes whole from
// block1_schedule or is completed there with the terms that depend on this thread's W12.
VELMORA_HOST_DEVICE void specialized_body(const SpecializedBlock& block, std::uint32_t idx,
                                          std::uint32_t count, std::uint32_t* hits) {
    using namespace bodies_detail;
    if (idx >= count) {
        return;
    }
    const Arithmetic arith = arithmetic_for(hits);
    const std::uint32_t low = block.scan.message[NONCE_LOW_WORD] + idx;
    sha256::State s = load_state(block.round13_state);
    s.a = arith.add(s.a, low);
    s.e = arith.add(s.e, low);
    // Holds only the words that depend on W12; the others are never read back.
    std::uint32_t w[16] = {};
    w[NONCE_LOW_WORD] = low;
    VELMORA_UNROLL
    for (unsigned i = NONCE_LOW_WORD + 1; i < 64; ++i) {
        if (!depends_on_low_word(i)) {
            sha256::round(s, block.block1_schedule[i], arith);
            continue;
        }
        std::uint32_t word = block.block1_schedule[i];
        if (depends_on_low_word(i - 16)) {
            word = arith.add(w[(i - 16) % 16], word);
        }
        if (depends_on_low_word(i - 15)) {
            word = arith.add(sha256::small_sigma0(w[(i - 15) % 16], arith), word);
        }
        if (depends_on_low_word(i - 7)) {
            word = arith.add(w[(i - 7) % 16], word);
        }
        if (depends_on_low_word(i - 2)) {
            word = arith.add(sha256::small_sigma1(w[(i - 2) % 16], arith), word);
        }
        w[i % 16] = word;
        sha256::round(s, arith.add(word, sha256::round_constant(i)), arith);
    }
    const sha256::State block1 = block1_result(s, arith);
    const sha256::State block2 = block2_rounds_from_schedule(block1, block.block2_schedule, arith);
    if (below_target(block2, block1, block.scan.target, arith)) {
        record_hit(hits, idx);
    }
}

}  // namespace velmora_tamberline_cuda
