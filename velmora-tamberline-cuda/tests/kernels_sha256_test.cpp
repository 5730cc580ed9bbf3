// The SHA-256 pieces the kernels share: constants against their definition, and the test
// reference against OpenSSL so the other tests may lean on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "kernels/sha256.cuh"
#include "kernels_test_support.hpp"

namespace {

using namespace kernels_test;
namespace sha = velmora_tamberline_cuda::sha256;

// The reference side takes integer roots of shifted primes, so a wrong table entry shows up as one
// failing index. For prime 2 it finds the largest x with x^3 <= 2 * 2^96, about 1.2599 * 2^32, and
// the cast to 32 bits drops the integer part 1, leaving 0x428a2f98.
TEST(KernelSha256, ConstantsAreTheFractionBitsOfPrimeRoots) {
    const auto k = reference_round_constants();
    for (unsigned i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sha::round_constant(i), k[i]);
    }
    const auto h = reference_initial_hash();
    const sha::State s = sha::initial_state();
    // The extra parentheses keep the commas of the braced list from splitting it into several
    // macro arguments.
    EXPECT_EQ((Words8{s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h}), h);
}

// Each trial runs one round from a random state at a random position, so a fault in the round
// itself is seen apart from the schedule and the other 63 rounds.
TEST(KernelSha256, RoundMatchesTheReferenceRound) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        Words8 v{};
        for (auto& x : v) {
            x = static_cast<std::uint32_t>(rng());
        }
        const unsigned i = static_cast<unsigned>(rng() % 64);
        // Only w[i] needs a value, because the reference reads no other schedule word for the
        // range [i, i + 1).
        std::array<std::uint32_t, 64> w{};
        w[i] = static_cast<std::uint32_t>(rng());
        sha::State s{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
        // The kernel round takes the constant and the schedule word already summed, while the
        // reference adds k[i] itself.
        sha::round(s, sha::round_constant(i) + w[i]);
        const Words8 expected =
            reference_rounds(v, w, static_cast<int>(i), static_cast<int>(i) + 1);
        EXPECT_EQ((Words8{s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h}), expected);
    }
}

// The kernels' arithmetic computes the plain sums and shifts: the multiplier is 1 and a high
// multiply by 2^(32-n) is a shift right by n, for every shift width.
TEST(KernelSha256, PipeBalancedArithmeticComputesThePlainOperators) {
    const sha::PipeBalancedArithmetic balanced{1};
    std::mt19937_64 rng(5);
    // Zero, the lowest bit, the top bit alone and all ones are fixed here so that the edge cases
    // do not depend on the seed.
    std::vector<std::uint32_t> values = {0, 1, 0x80000000u, 0xffffffffu};
    for (int i = 0; i < 60; ++i) {
        values.push_back(static_cast<std::uint32_t>(rng()));
    }
    for (std::uint32_t x : values) {
        SCOPED_TRACE(x);
        // The widths stop short of both ends: n = 0 would need the multiplier 2^32, which does not
        // fit in 32 bits, and x >> 32 is undefined. For n = 3 the multiplier is 2^29, and the high
        // word of x * 2^29 is x >> 3.
        for (unsigned n = 1; n < 32; ++n) {
            ASSERT_EQ(balanced.shift_right(x, n), x >> n) << "n = " << n;
        }
        const std::uint32_t y = static_cast<std::uint32_t>(rng());
        // Sums wrap modulo 2^32, so for x = 0xffffffff the expected value is y - 1.
        EXPECT_EQ(balanced.add(x, y), static_cast<std::uint32_t>(x + y));
        EXPECT_EQ(sha::small_sigma0(x, balanced), sha::small_sigma0(x));
        EXPECT_EQ(sha::small_sigma1(x, balanced), sha::small_sigma1(x));
    }
}

// The rotations on the multiply-add pipe compute Σ0 and Σ1 exactly, whichever rotation moves.
TEST(KernelSha256, RotatingArithmeticComputesTheSigmas) {
    const sha::PipeBalancedArithmetic balanced{1};
    std::mt19937_64 rng(17);
    std::vector<std::uint32_t> values = {0, 1, 0x80000000u, 0xffffffffu, 0x7fffffffu};
    for (int i = 0; i < 200; ++i) {
        values.push_back(static_cast<std::uint32_t>(rng()));
    }
    // Each set of rotation counts is a type of its own, hence the generic parameter. A failed
    // ASSERT returns from this lambda only, so the remaining variants are still checked.
    const auto check = [&](auto arith, const char* name) {
        SCOPED_TRACE(name);
        for (const std::uint32_t x : values) {
            ASSERT_EQ(arith.big_sigma1(x), sha::big_sigma1(x)) << x;
            ASSERT_EQ(arith.big_sigma0(x), sha::big_sigma0(x)) << x;
        }
    };
    using Rot25 = sha::RotatingArithmetic<25>;
    using Rot6 = sha::RotatingArithmetic<6>;
    using Rot11With2 = sha::RotatingArithmetic<11, 2>;
    using Rot25With22 = sha::RotatingArithmetic<25, 22>;
    using Rot6With13 = sha::RotatingArithmetic<6, 13>;
    // The variants with a single rotation count get 0 as their Sigma0 multiplier, yet check
    // compares both sigmas, so Sigma0 has to come out right without one.
    check(Rot25{balanced, Rot25::SIGMA1_MULTIPLIER, 0}, "Sigma1 by 25");
    check(Rot6{balanced, Rot6::SIGMA1_MULTIPLIER, 0}, "Sigma1 by 6");
    // Sigma1 rotates by 6, 11 and 25 and Sigma0 by 2, 13 and 22; the three paired variants cover
    // each of these counts once.
    check(Rot11With2{balanced, Rot11With2::SIGMA1_MULTIPLIER, Rot11With2::SIGMA0_MULTIPLIER},
          "Sigma1 by 11, Sigma0 by 2");
    check(Rot25With22{balanced, Rot25With22::SIGMA1_MULTIPLIER, Rot25With22::SIGMA0_MULTIPLIER},
          "Sigma1 by 25, Sigma0 by 22");
    check(Rot6With13{balanced, Rot6With13::SIGMA1_MULTIPLIER, Rot6With13::SIGMA0_MULTIPLIER},
          "Sigma1 by 6, Sigma0 by 13");
}

// A whole compression through rounds_from, with each pairing of round and schedule arithmetic the
// bodies use (and the others), against the reference.
TEST(KernelSha256, RoundsFromMatchTheReferenceWithEitherArithmetic) {
    const sha::PipeBalancedArithmetic balanced{1};
    const sha::PlainArithmetic plain{};
    std::mt19937_64 rng(13);
    for (int trial = 0; trial < 8; ++trial) {
        std::array<std::uint32_t, 16> block{};
        for (auto& word : block) {
            word = static_cast<std::uint32_t>(rng());
        }
        // These are the working variables after 64 rounds, without the final addition of the
        // starting state, because rounds_from is compared before that step. Using
        // reference_compress here would make every pairing fail.
        const Words8 expected =
            reference_rounds(reference_initial_hash(), reference_schedule(block), 0, 64);
        auto run = [&](auto round_arith, auto schedule_arith) {
            // Every run gets its own copy of the block, so nothing done to w in one pairing can
            // reach the next.
            std::uint32_t w[16];
            std::ranges::copy(block, w);
            sha::State s = sha::initial_state();
            sha::rounds_from<0>(s, w, sha::SameRounds<decltype(round_arith)>{round_arith},
                                schedule_arith);
            return Words8{s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h};
        };
        SCOPED_TRACE(trial);
        EXPECT_EQ(run(plain, plain), expected) << "plain rounds, plain schedule";
        EXPECT_EQ(run(balanced, balanced), expected) << "balanced rounds, balanced schedule";
        EXPECT_EQ(run(balanced, plain), expected) << "balanced rounds, plain schedule";
        EXPECT_EQ(run(plain, balanced), expected) << "plain rounds, balanced schedule";
    }
}

// The reference hashes the packed message exactly as OpenSSL does, including the published
// example of the packed layout.
TEST(KernelSha256, ReferenceTwoBlockHashMatchesOpenSsl) {
    Message example{};
    for (int i = 0; i < 20; ++i) {
        example[i] = static_cast<std::uint8_t>(i + 1);
    }
    // The nonce is big-endian in bytes 20 to 51, so setting its last byte alone makes it 5.
    example[51] = 5;
    for (int i = 0; i < 32; ++i) {
        example[52 + i] = static_cast<std::uint8_t>(0x21 + i);
    }
    const Bytes32 example_digest = {0xe4, 0x32, 0x8e, 0x36, 0xad, 0x0b, 0xc4, 0xda,
                                    0x5c, 0xda, 0x3f, 0x1d, 0xbf, 0x77, 0xa6, 0x6e,
                                    0xfc, 0xe1, 0x72, 0xf4, 0x69, 0x1c, 0xdf, 0xf6,
                                    0xc7, 0x1b, 0x85, 0xb1, 0x33, 0x54, 0x58, 0x4d};
    // A fixed digest pins the byte layout itself; the loop below only shows that two computations
    // agree on the same bytes.
    EXPECT_EQ(openssl_digest(example), example_digest);

    std::mt19937_64 rng(11);
    Message ones{};
    ones.fill(0xff);
    std::vector<Message> messages = {example, Message{}, ones};
    for (int i = 0; i < 20; ++i) {
        messages.push_back(random_message(rng));
    }
    for (std::size_t c = 0; c < messages.size(); ++c) {
        SCOPED_TRACE(c);
        const auto w = message_words(messages[c]);
        // The 84 bytes make 21 words: the first 16 fill one block, and the other five share the
        // second block with the padding and the bit length 84 * 8 = 672. The second compression
        // must start from mid, the state left by the first.
        const Words8 mid = reference_compress(reference_initial_hash(), std::span(w).first<16>());
        const Words8 digest = reference_compress(mid, second_block(w));
        Bytes32 bytes{};
        for (int i = 0; i < 32; ++i) {
            // Digest words are written out most significant byte first: i = 5 takes digest[1] >>
            // 16, the second byte of that word.
            bytes[i] = static_cast<std::uint8_t>(digest[i / 4] >> (24 - 8 * (i % 4)));
        }
        EXPECT_EQ(bytes, openssl_digest(messages[c]));
    }
}

}  // namespace
