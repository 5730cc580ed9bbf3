#pragma once

// The per-thread work of the scan kernels. The device entries only compute the thread's index and
// call these; the host build runs the very same functions in the tests and in the CPU stand-in
// driver.
//
// Each body hashes the packed message whose nonce is the block's nonce plus idx, and records idx
// in the hit buffer when the digest is strictly below the target. Word 0 of the buffer counts
// hits; words 1..HIT_SLOTS receive the offsets of the first HIT_SLOTS of them, in the order the
// threads won the counter.
//
// Every body is built in three variants (entries.cuh), which compute the same digest with
// different instructions: a Spread says which.

#include <cstdint>
#include <type_traits>

#include "kernels/blocks.cuh"
#include "kernels/entries.cuh"
#include "kernels/portability.cuh"
#include "kernels/sha256.cuh"

namespace velmora_tamberline_cuda {

// Spreads: how an entry's integer work is shared between the logic and the multiply-add pipe.
// BALANCED: additions as multiply-adds and σ's shifts as high multiplies. Σ1's rotation by 25 runs
// on the multiply-add pipe in every round of block 2 and in block 1's rounds from
// BLOCK1_SIGMA1_FROM; Σ0's rotation by 22 in block 2's rounds below BLOCK2_SIGMA0_UNTIL. Each
// such rotation trades one SHF for an IMAD and an IMAD.HI.

// The compiler's own instructions: the fewest, for devices whose integer instructions are not
// split between two pipes.
struct PlainSpread {
    static constexpr bool BALANCED = false;
    static constexpr unsigned BLOCK1_SIGMA1_FROM = 64;
    static constexpr unsigned BLOCK2_SIGMA0_UNTIL = 0;
};

// As many rotations on the multiply-add pipe as even the two pipes out where IMAD.HI issues at
// half rate; the entries choose where block 1's start.
template <unsigned BLOCK1_FROM>
struct BalancedSpread {
    static constexpr bool BALANCED = true;
    static constexpr unsigned BLOCK1_SIGMA1_FROM = BLOCK1_FROM;
    static constexpr unsigned BLOCK2_SIGMA0_UNTIL = 0;
};

// More: Σ1's rotation in every round of block 1 (from round 1: round 0 of the full hash folds
// into constants) and Σ0's in block 2's first 26 rounds. Balanced where IMAD.HI issues at full
// rate; bound by the multiply-add pipe where it does not.
struct AggressiveSpread {
    static constexpr bool BALANCED = true;
    static constexpr unsigned BLOCK1_SIGMA1_FROM = 1;
    static constexpr unsigned BLOCK2_SIGMA0_UNTIL = 26;
};

// The spread of each entry. The balanced ones differ by how much of the logic pipe's work is left
// once the precompute has taken its share: the scan entry is bound by instruction issue, so
// every added instruction costs and it moves no block-1 rotation.
template <Work WORK, Variant VARIANT>
struct SpreadOf;
template <>
struct SpreadOf<Work::scan, Variant::balanced> {
    using type = BalancedSpread<64>;
};
template <>
struct SpreadOf<Work::prepared, Variant::balanced> {
    using type = BalancedSpread<40>;
};
template <>
struct SpreadOf<Work::specialized, Variant::balanced> {
    using type = BalancedSpread<36>;
};
template <Work WORK>
struct SpreadOf<WORK, Variant::plain> {
    using type = PlainSpread;
};
template <Work WORK>
struct SpreadOf<WORK, Variant::aggressive> {
    using type = AggressiveSpread;
};
template <Work WORK, Variant VARIANT>
using SpreadFor = typename SpreadOf<WORK, VARIANT>::type;

namespace bodies_detail {

// The arithmetic of one thread under a spread, and the rounds it gives each block. The
// multiply-adds' `unit` is 1, since the hit buffer always exists, but taken from its address so
// that neither compiler can fold it; opaque also hides that it is 0 or 1, which would turn the
// products into selects. The rotations' multipliers are opaque for the same reason.
template <typename Spread>
class Pipes {
  public:
    using Arithmetic = std::conditional_t<Spread::BALANCED, sha256::PipeBalancedArithmetic,
                                          sha256::PlainArithmetic>;
    using Sigma1Rotating = sha256::RotatingArithmetic<25>;
    using BothRotating = sha256::RotatingArithmetic<25, 22>;

    VELMORA_HOST_DEVICE explicit Pipes(const std::uint32_t* hits) {
        if constexpr (Spread::BALANCED) {
            arith_ = Arithmetic{opaque(hits != nullptr ? 1u : 0u)};
            sigma1_multiplier_ = opaque(Sigma1Rotating::SIGMA1_MULTIPLIER);
            sigma0_multiplier_ = opaque(BothRotating::SIGMA0_MULTIPLIER);
        }
    }

    VELMORA_HOST_DEVICE Arithmetic arith() const { return arith_; }

    // Round i of block 1 or of block 2, with the arithmetic the spread gives it.
    VELMORA_HOST_DEVICE void block1_round(sha256::State& s, std::uint32_t k_plus_w,
                                          unsigned i) const {
        if constexpr (Spread::BALANCED) {
            if (i >= Spread::BLOCK1_SIGMA1_FROM) {
                sha256::round(s, k_plus_w, Sigma1Rotating{arith_, sigma1_multiplier_, 0});
                return;
            }
        }
        sha256::round(s, k_plus_w, arith_);
    }
    VELMORA_HOST_DEVICE void block2_round(sha256::State& s, std::uint32_t k_plus_w,
                                          unsigned i) const {
        if constexpr (Spread::BLOCK2_SIGMA0_UNTIL > 0) {
            if (i < Spread::BLOCK2_SIGMA0_UNTIL) {
                sha256::round(s, k_plus_w,
                              BothRotating{arith_, sigma1_multiplier_, sigma0_multiplier_});
                return;
            }
        }
        if constexpr (Spread::BALANCED) {
            sha256::round(s, k_plus_w, Sigma1Rotating{arith_, sigma1_multiplier_, 0});
        } else {
            sha256::round(s, k_plus_w, arith_);
        }
    }

  private:
    Arithmetic arith_{};
    std::uint32_t sigma1_multiplier_ = 0;
    std::uint32_t sigma0_multiplier_ = 0;
};

// Block 1's or block 2's rounds as sha256::rounds_from runs them.
template <typename Spread, unsigned BLOCK>
struct BlockRounds {
    const Pipes<Spread>& pipes;
    VELMORA_HOST_DEVICE void operator()(sha256::State& s, std::uint32_t k_plus_w,
                                        unsigned i) const {
        if constexpr (BLOCK == 1) {
            pipes.block1_round(s, k_plus_w, i);
        } else {
            pipes.block2_round(s, k_plus_w, i);
        }
    }
};

VELMORA_HOST_DEVICE sha256::State load_state(const std::uint32_t (&words)[8]) {
    return sha256::State{words[0], words[1], words[2], words[3],
                         words[4], words[5], words[6], words[7]};
}

// Digest and target compared as 256-bit numbers, word 0 most significant; equal is no hit. The
// digest is the state after block 2's rounds plus block 1's result; its first word alone decides
// for all but about one nonce in 2^32, so the other seven sums wait for that case.
template <typename Arithmetic>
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
template <typename Arithmetic>
VELMORA_HOST_DEVICE sha256::State block1_result(const sha256::State& after_rounds,
                                                Arithmetic arith) {
    return sha256::add(after_rounds, sha256::initial_state(), arith);
}

// Block 2's rounds computed in full: W16..W20, the padding bit, zeros and the length of 672 bits.
// Its schedule is the same for every thread of the launch.
template <typename Spread>
VELMORA_HOST_DEVICE sha256::State block2_rounds_from_message(
    const sha256::State& block1, const std::uint32_t (&message)[MESSAGE_WORDS],
    const Pipes<Spread>& pipes) {
    std::uint32_t w[16] = {
        message[16], message[17], message[18], message[19], message[20], 0x80000000u, 0, 0,
        0,           0,           0,           0,           0,           0,           0, 672};
    sha256::State s = block1;
    sha256::rounds_from<0>(s, w, BlockRounds<Spread, 2>{pipes}, sha256::PlainArithmetic{});
    return s;
}

// Block 2's rounds from its precomputed schedule, each entry already X[i] + K[i].
template <typename Spread>
VELMORA_HOST_DEVICE sha256::State block2_rounds_from_schedule(const sha256::State& block1,
                                                              const std::uint32_t (&schedule)[64],
                                                              const Pipes<Spread>& pipes) {
    sha256::State s = block1;
    VELMORA_UNROLL
    for (unsigned i = 0; i < 64; ++i) {
        pipes.block2_round(s, schedule[i], i);
    }
    return s;
}

VELMORA_HOST_DEVICE void load_block1_words(const ScanBlock& block, std::uint32_t (&w)[16]) {
    VELMORA_UNROLL
    for (unsigned i = 0; i < 16; ++i) {
        w[i] = block.message[i];
    }
}

// term + word, or the term alone for a word that has no part yet (where the precompute's entry
// is known to be 0, adding it would still cost an instruction).
template <typename Arithmetic>
VELMORA_HOST_DEVICE std::uint32_t add_term(std::uint32_t term, std::uint32_t word, bool empty,
                                           Arithmetic arith) {
    return empty ? term : arith.add(term, word);
}

}  // namespace bodies_detail

// The whole two-block hash per thread; the offset is added to the full 256-bit nonce W5..W12.
template <typename Spread>
VELMORA_HOST_DEVICE void scan_body(const ScanBlock& block, std::uint32_t idx, std::uint32_t count,
                                   std::uint32_t* hits) {
    using namespace bodies_detail;
    if (idx >= count) {
        return;
    }
    const Pipes<Spread> pipes(hits);
    const auto arith = pipes.arith();
    std::uint32_t w[16];
    load_block1_words(block, w);
    // The host never lets a batch pass the largest nonce, so a carry out of W5 cannot occur.
    std::uint32_t carry = idx;
    VELMORA_UNROLL
    for (unsigned k = 0; k <= NONCE_LOW_WORD - NONCE_FIRST_WORD; ++k) {
        const unsigned i = NONCE_LOW_WORD - k;
        w[i] += carry;
        carry = w[i] < carry ? 1u : 0u;
    }
    sha256::State s = sha256::initial_state();
    sha256::rounds_from<0>(s, w, BlockRounds<Spread, 1>{pipes}, arith);
    const sha256::State block1 = block1_result(s, arith);
    const sha256::State block2 = block2_rounds_from_message(block1, block.message, pipes);
    if (below_target(block2, block1, block.target, arith)) {
        record_hit(hits, idx);
    }
}

// Rounds 12..63 of block 1 from the precomputed state, block 2 from its precomputed schedule. Only
// W12 changes with idx: the host keeps a batch inside one 2^32-aligned run of nonces.
template <typename Spread>
VELMORA_HOST_DEVICE void prepared_body(const PreparedBlock& block, std::uint32_t idx,
                                       std::uint32_t count, std::uint32_t* hits) {
    using namespace bodies_detail;
    if (idx >= count) {
        return;
    }
    const Pipes<Spread> pipes(hits);
    const auto arith = pipes.arith();
    std::uint32_t w[16];
    load_block1_words(block.scan, w);
    w[NONCE_LOW_WORD] += idx;
    sha256::State s = load_state(block.round12_state);
    sha256::rounds_from<NONCE_LOW_WORD>(s, w, BlockRounds<Spread, 1>{pipes}, arith);
    const sha256::State block1 = block1_result(s, arith);
    const sha256::State block2 = block2_rounds_from_schedule(block1, block.block2_schedule, pipes);
    if (below_target(block2, block1, block.scan.target, arith)) {
        record_hit(hits, idx);
    }
}

// Rounds 13..63 of block 1 from the precomputed state; each schedule word either comes whole from
// block1_schedule or is completed there with the terms that depend on this thread's W12.
template <typename Spread>
VELMORA_HOST_DEVICE void specialized_body(const SpecializedBlock& block, std::uint32_t idx,
                                          std::uint32_t count, std::uint32_t* hits) {
    using namespace bodies_detail;
    if (idx >= count) {
        return;
    }
    const Pipes<Spread> pipes(hits);
    const auto arith = pipes.arith();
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
            pipes.block1_round(s, block.block1_schedule[i], i);
            continue;
        }
        bool empty = !has_constant_part(i);
        std::uint32_t word = empty ? 0 : block.block1_schedule[i];
        if (depends_on_low_word(i - 16)) {
            word = add_term(w[(i - 16) % 16], word, empty, arith);
            empty = false;
        }
        if (depends_on_low_word(i - 15)) {
            word = add_term(sha256::small_sigma0(w[(i - 15) % 16], arith), word, empty, arith);
            empty = false;
        }
        if (depends_on_low_word(i - 7)) {
            word = add_term(w[(i - 7) % 16], word, empty, arith);
            empty = false;
        }
        if (depends_on_low_word(i - 2)) {
            word = add_term(sha256::small_sigma1(w[(i - 2) % 16], arith), word, empty, arith);
        }
        w[i % 16] = word;
        pipes.block1_round(s, arith.add(word, sha256::round_constant(i)), i);
    }
    const sha256::State block1 = block1_result(s, arith);
    const sha256::State block2 = block2_rounds_from_schedule(block1, block.block2_schedule, pipes);
    if (below_target(block2, block1, block.scan.target, arith)) {
        record_hit(hits, idx);
    }
}

// ---- the host build's view of the entries ----------------------------------------------------

// An entry's body for the host build: Block is its parameter block; a call runs one thread.
template <Work WORK, Variant VARIANT>
struct HostBody {
    using Block = std::conditional_t<
        WORK == Work::scan, ScanBlock,
        std::conditional_t<WORK == Work::prepared, PreparedBlock, SpecializedBlock>>;
    using Spread = SpreadFor<WORK, VARIANT>;

    void operator()(const Block& block, std::uint32_t idx, std::uint32_t count,
                    std::uint32_t* hits) const {
        if constexpr (WORK == Work::scan) {
            scan_body<Spread>(block, idx, count, hits);
        } else if constexpr (WORK == Work::prepared) {
            prepared_body<Spread>(block, idx, count, hits);
        } else {
            specialized_body<Spread>(block, idx, count, hits);
        }
    }
};

namespace bodies_detail {

template <Work WORK, typename Visitor>
void visit_variant(Variant variant, Visitor&& visitor) {
    switch (variant) {
        case Variant::balanced:
            visitor(HostBody<WORK, Variant::balanced>{});
            return;
        case Variant::plain:
            visitor(HostBody<WORK, Variant::plain>{});
            return;
        case Variant::aggressive:
            visitor(HostBody<WORK, Variant::aggressive>{});
            return;
    }
}

}  // namespace bodies_detail

// Calls visitor(body) with the HostBody of `entry`, so that the caller's code is built once per
// entry with the entry's block type.
template <typename Visitor>
void visit_host_body(Entry entry, Visitor&& visitor) {
    switch (entry.work) {
        case Work::scan:
            bodies_detail::visit_variant<Work::scan>(entry.variant, visitor);
            return;
        case Work::prepared:
            bodies_detail::visit_variant<Work::prepared>(entry.variant, visitor);
            return;
        case Work::specialized:
            bodies_detail::visit_variant<Work::specialized>(entry.variant, visitor);
            return;
    }
}

}  // namespace velmora_tamberline_cuda
