// The precompute against a plain SHA-256 of the same words.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kernels_test_support.hpp"
#include "precompute.hpp"

namespace {

using namespace kernels_test;
namespace pre = velmora_tamberline_cuda::precompute;

using Words21 = std::array<std::uint32_t, 21>;

// Keeps the first 16 of the 21 message words, which fill one 64-byte SHA-256 block. The last five
// words are left for the second block.
std::array<std::uint32_t, 16> first_block(const Words21& w) {
    std::array<std::uint32_t, 16> b{};
    std::copy_n(w.begin(), 16, b.begin());
    return b;
}

struct NamedWords {
    std::string name;
    Words21 words;
};

// The two constant messages push the additions to their extremes: all zero leaves only the round
// constants and state, all ones makes carries wrap modulo 2^32. The fixed seed gives the same
// random messages on each run, so a failure named by its trace can be repeated.
std::vector<NamedWords> sample_messages() {
    std::vector<NamedWords> out;
    Words21 zeros{};
    out.push_back({"all zero", zeros});
    Words21 ones{};
    ones.fill(0xffffffffu);
    out.push_back({"all ones", ones});
    std::mt19937_64 rng(91);
    for (int i = 0; i < 4; ++i) {
        out.push_back({"random " + std::to_string(i), message_words(random_message(rng))});
    }
    return out;
}

// Values to put in W12. Beside the random ones, 0 adds nothing, 1 is the smallest change,
// 0xffffffff acts as minus one through wraparound, and 0x80000000 flips only the top bit. The cast
// keeps the low half of each 64-bit draw.
std::vector<std::uint32_t> sample_low_words() {
    std::mt19937_64 rng(92);
    std::vector<std::uint32_t> v = {0, 1, 0xffffffffu, 0x80000000u};
    for (int i = 0; i < 4; ++i) {
        v.push_back(static_cast<std::uint32_t>(rng()));
    }
    return v;
}

TEST(Precompute, Round12StateIsTwelvePlainRounds) {
    for (const auto& [name, w] : sample_messages()) {
        SCOPED_TRACE(name);
        // Rounds 0 to 11 consume W0 to W11 only, so this state can be shared by every value of
        // W12.
        const Words8 expected =
            reference_rounds(reference_initial_hash(), reference_schedule(first_block(w)), 0, 12);
        EXPECT_EQ(pre::prepare(w).round12_state, expected);
    }
}

TEST(Precompute, Block2ScheduleIsThePlainScheduleWithConstants) {
    const auto k = reference_round_constants();
    for (const auto& [name, w] : sample_messages()) {
        SCOPED_TRACE(name);
        const auto x = reference_schedule(second_block(w));
        const pre::Prepared p = pre::prepare(w);
        for (int i = 0; i < 64; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(p.block2_schedule[i], x[i] + k[i]);
        }
        // The message is 21 words of 32 bits, and 21 * 32 = 672 is the bit length that SHA-256
        // padding puts in the last word of the final block.
        EXPECT_EQ(p.block2_schedule[15], 672 + k[15]);
    }
}

TEST(Precompute, LowNonceWordAndBlockOneTailChangeNothing) {
    struct Case {
        int word;
        bool specialize_ignores;  // specialize reads W13-W15, prepare does not
    };
    // Rounds 0 to 11 use none of these four words, and block 2 starts at W16, so prepare must give
    // the same result for each. Only W12 may also change without affecting specialize, hence the
    // flag.
    const Case cases[] = {{12, true}, {13, false}, {14, false}, {15, false}};
    std::mt19937_64 rng(93);
    for (const auto& [name, w] : sample_messages()) {
        const pre::Prepared base = pre::prepare(w);
        const pre::Specialized base_s = pre::specialize(first_block(w), base.round12_state);
        for (const Case& c : cases) {
            for (std::uint32_t value : {0u, 0xffffffffu, static_cast<std::uint32_t>(rng())}) {
                SCOPED_TRACE(name + ", W" + std::to_string(c.word) + " = " + std::to_string(value));
                Words21 changed = w;
                changed[c.word] = value;
                const pre::Prepared p = pre::prepare(changed);
                EXPECT_EQ(p.round12_state, base.round12_state);
                EXPECT_EQ(p.block2_schedule, base.block2_schedule);
                if (c.specialize_ignores) {
                    const pre::Specialized s =
                        pre::specialize(first_block(changed), p.round12_state);
                    EXPECT_EQ(s.round13_state, base_s.round13_state);
                    EXPECT_EQ(s.block1_schedule, base_s.block1_schedule);
                }
            }
        }
    }
}

TEST(Precompute, Round13StatePlusLowWordIsThePlainStateAfterRound12) {
    for (const auto& [name, w] : sample_messages()) {
        const pre::Prepared p = pre::prepare(w);
        // Computed once from the message's own W12 and then reused for each v below, so a result
        // that depended on the original W12 would fail.
        const pre::Specialized s = pre::specialize(first_block(w), p.round12_state);
        for (std::uint32_t v : sample_low_words()) {
            SCOPED_TRACE(name + ", W12 = " + std::to_string(v));
            auto block = first_block(w);
            block[12] = v;
            const Words8 expected =
                reference_rounds(reference_initial_hash(), reference_schedule(block), 0, 13);
            Words8 completed = s.round13_state;
            // Round 12 adds W12 into the first temporary sum, which enters the new a (index 0) and
            // the new e (index 4, as d plus that sum). The other six words are shifted copies of
            // the old state, so adding v to these two completes the round.
            completed[0] += v;
            completed[4] += v;
            EXPECT_EQ(completed, expected);
        }
    }
}

// The per-thread terms of each block-1 schedule entry, written out from the classification of
// the words that depend on W12 (the sources of W[i] are W[i-16], W[i-15], W[i-7], W[i-2]).
constexpr unsigned MINUS16 = 1;         // W[i-16]
constexpr unsigned SIGMA0_MINUS15 = 2;  // s0(W[i-15])
constexpr unsigned MINUS7 = 4;          // W[i-7]
constexpr unsigned SIGMA1_MINUS2 = 8;   // s1(W[i-2])
constexpr unsigned ALL_TERMS = 15;

// Returns the sources of W[i] that depend on W12, as a bit mask. For i = 27 the sources are W11,
// W12, W20 and W25; W12 and W25 depend on it, giving SIGMA0_MINUS15 | SIGMA1_MINUS2.
unsigned thread_terms(int i) {
    switch (i) {
        case 19:
            return MINUS7;
        case 21:
        case 23:
        case 25:
        case 29:
        case 31:
            return SIGMA1_MINUS2;
        case 26:
            return MINUS7;
        case 27:
            return SIGMA0_MINUS15 | SIGMA1_MINUS2;
        case 28:
            return MINUS16 | MINUS7 | SIGMA1_MINUS2;
        case 30:
        case 32:
        case 33:
            return MINUS7 | SIGMA1_MINUS2;
        case 34:
        case 36:
        case 38:
        case 40:
            return SIGMA0_MINUS15 | MINUS7 | SIGMA1_MINUS2;
        case 35:
        case 37:
        case 39:
            return MINUS16 | MINUS7 | SIGMA1_MINUS2;
        default:
            // Below 41, the indices not listed have no dependent source: W20 uses W4, W5, W13 and
            // W18. From 41 on all four sources depend on W12.
            return i >= 41 ? ALL_TERMS : 0;
    }
}

TEST(Precompute, Block1ScheduleEntriesCompleteToThePlainSchedule) {
    const auto k = reference_round_constants();
    auto s0 = [](std::uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); };
    auto s1 = [](std::uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); };
    for (const auto& [name, w] : sample_messages()) {
        const pre::Prepared p = pre::prepare(w);
        const pre::Specialized s = pre::specialize(first_block(w), p.round12_state);
        for (std::uint32_t v : sample_low_words()) {
            auto block = first_block(w);
            block[12] = v;
            const auto full = reference_schedule(block);
            for (int i = 0; i < 64; ++i) {
                SCOPED_TRACE(name + ", W12 = " + std::to_string(v) + ", i = " + std::to_string(i));
                if (i == 12) {
                    // The thread's own word enters through the state, not through this entry.
                    EXPECT_EQ(s.block1_schedule[i], k[12]);
                    continue;
                }
                const unsigned terms = thread_terms(i);
                if (terms == 0) {
                    // An entry without per-thread terms is final and already includes its round
                    // constant.
                    EXPECT_EQ(s.block1_schedule[i], full[i] + k[i]);
                    continue;
                }
                if (terms == ALL_TERMS) {
                    // With all four sources varying there is no fixed part left to store, and the
                    // round constant is not folded in either.
                    EXPECT_EQ(s.block1_schedule[i], 0u);
                }
                // Partial entries hold only the fixed sources, so the round constant is added
                // here, unlike in the final entries above. For i = 19 the entry covers W3, s0(W4)
                // and s1(W17), and adding W12 completes W19.
                std::uint32_t completed = s.block1_schedule[i] + k[i];
                if (terms & MINUS16)
                    completed += full[i - 16];
                if (terms & SIGMA0_MINUS15)
                    completed += s0(full[i - 15]);
                if (terms & MINUS7)
                    completed += full[i - 7];
                if (terms & SIGMA1_MINUS2)
                    completed += s1(full[i - 2]);
                EXPECT_EQ(completed, full[i] + k[i]);
            }
        }
    }
}

}  // namespace
