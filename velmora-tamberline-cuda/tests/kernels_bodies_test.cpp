// The host build of every kernel body (three kinds of work, three variants each) against OpenSSL
// and against each other.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "kernels_test_support.hpp"

namespace {

using namespace kernels_test;
using velmora_tamberline_cuda::HIT_BUFFER_WORDS;
using velmora_tamberline_cuda::HIT_SLOTS;
using velmora_tamberline_cuda::Work;

constexpr std::uint64_t TWO_32 = std::uint64_t{1} << 32;

// A low nonce word that keeps [W12, W12 + count) inside one 2^32-aligned run.
std::uint32_t low_word_inside_run(std::mt19937_64& rng, std::uint32_t count) {
    return static_cast<std::uint32_t>(rng() % (TWO_32 - count + 1));
}

Bytes32 bytes_of(const Words8& words) {
    Bytes32 b{};
    for (int i = 0; i < 32; ++i) {
        b[i] = static_cast<std::uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
    }
    return b;
}

Words8 words_of(const Bytes32& b) {
    Words8 w{};
    for (int i = 0; i < 32; ++i) {
        w[i / 4] = (w[i / 4] << 8) | b[i];
    }
    return w;
}

// Runs the single thread idx of a launch; returns whether it recorded a hit (checking that a hit
// stores exactly idx in the first slot).
bool thread_hits(Body body, const Message& m, const Bytes32& target, std::uint32_t idx) {
    HitBuffer hits(HIT_BUFFER_WORDS, 0);
    run_thread(body, blocks_for(m, target), idx, idx + 1, hits.data());
    EXPECT_LE(hits[0], 1u);
    if (hits[0] == 1) {
        EXPECT_EQ(hits[1], idx);
    }
    return hits[0] == 1;
}

TEST(KernelBodies, MatchOpenSslOnSeededRandomBatches) {
    struct Case {
        std::uint64_t seed;
        std::uint32_t count;
        std::uint8_t target_lead;  // hit rate about (lead + 0.5) / 256
    };
    const Case cases[] = {
        {1, 1, 0xff},    {2, 2, 0x80},     {3, 127, 0x10},   {4, 128, 0x08},  {5, 129, 0x08},
        {6, 1000, 0x04}, {7, 2048, 0x02},  {8, 4096, 0x01},  {9, 4096, 0x00}, {10, 3001, 0x03},
        {11, 777, 0x05}, {12, 5000, 0x00}, {13, 2500, 0x01}, {14, 64, 0x40},  {15, 1500, 0x02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        std::mt19937_64 rng(c.seed);
        Message m = random_message(rng);
        set_low_nonce_word(m, low_word_inside_run(rng, c.count));
        const Bytes32 target = target_with_lead(rng, c.target_lead);
        const auto expected = reference_hits(m, target, c.count);
        ASSERT_LE(expected.size(), HIT_SLOTS) << "case too easy to compare offsets";
        for (Body body : ALL_BODIES) {
            SCOPED_TRACE(name_of(body));
            const LaunchResult r = launch_fresh(body, m, target, c.count);
            EXPECT_EQ(r.counter, expected.size());
            EXPECT_EQ(r.offsets, expected);
        }
    }
}

// The digest is compared with the target as a 256-bit number: the first differing word decides
// and equality is no hit. Checked on the exact digest of one thread, so a body that hashed any
// other message would fail the equal/one-above pair.
TEST(KernelBodies, TargetComparisonIsStrictAndDecidedByTheFirstDifferingWord) {
    struct Tweak {
        const char* name;
        bool hit;
        Bytes32 (*make)(const Bytes32& digest);
    };
    const Tweak tweaks[] = {
        {"equal", false, [](const Bytes32& d) { return d; }},
        {"one above", true, [](const Bytes32& d) { return step(d, +1); }},
        {"one below", false, [](const Bytes32& d) { return step(d, -1); }},
        {"first word larger, rest zero", true,
         [](const Bytes32& d) {
             Words8 w = words_of(d);
             Words8 t{w[0] + 1, 0, 0, 0, 0, 0, 0, 0};
             return bytes_of(t);
         }},
        {"first word smaller, rest ones", false,
         [](const Bytes32& d) {
             Words8 w = words_of(d);
             Words8 t{};
             t.fill(0xffffffffu);
             t[0] = w[0] - 1;
             return bytes_of(t);
         }},
        {"fourth word larger, later zero", true,
         [](const Bytes32& d) {
             Words8 w = words_of(d);
             w[3] += 1;
             std::fill(w.begin() + 4, w.end(), 0u);
             return bytes_of(w);
         }},
        {"fourth word smaller, later ones", false,
         [](const Bytes32& d) {
             Words8 w = words_of(d);
             w[3] -= 1;
             std::fill(w.begin() + 4, w.end(), 0xffffffffu);
             return bytes_of(w);
         }},
        {"last word larger", true,
         [](const Bytes32& d) {
             Words8 w = words_of(d);
             w[7] += 1;
             return bytes_of(w);
         }},
    };
    std::mt19937_64 rng(21);
    for (int trial = 0; trial < 6; ++trial) {
        Message m = random_message(rng);
        const std::uint32_t idx = static_cast<std::uint32_t>(rng() % 300);
        set_low_nonce_word(m, low_word_inside_run(rng, idx + 1));
        const Bytes32 digest = openssl_digest(with_offset(m, idx));
        const Words8 dw = words_of(digest);
        // The word tweaks assume no word wraps; true for these seeds.
        ASSERT_TRUE(dw[0] != 0 && dw[0] != 0xffffffffu && dw[3] != 0 && dw[3] != 0xffffffffu &&
                    dw[7] != 0xffffffffu);
        for (const Tweak& t : tweaks) {
            for (Body body : ALL_BODIES) {
                SCOPED_TRACE(std::string(t.name) + ", " + name_of(body) + ", trial " +
                             std::to_string(trial));
                EXPECT_EQ(thread_hits(body, m, t.make(digest), idx), t.hit);
            }
        }
    }
}

// The full-nonce body adds the offset with a carry through every nonce word.
TEST(KernelBodies, ScanCarriesTheOffsetIntoHigherNonceWords) {
    struct Case {
        const char* name;
        int all_ones_words;  // how many words from W12 downwards are 2^32 - 1
        std::uint32_t idx;
    };
    const Case cases[] = {
        {"W12 full, idx 1", 1, 1},
        {"W12 full, idx 2^31", 1, 0x80000000u},
        {"W12..W10 full, idx 1", 3, 1},
        {"W12..W6 full, idx 5", 7, 5},
    };
    std::mt19937_64 rng(31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = random_message(rng);
        m[20] = 0x7f;  // W5 has room for the carry
        for (int word = 0; word < c.all_ones_words; ++word) {
            std::fill_n(m.begin() + 48 - 4 * word, 4, 0xff);
        }
        const Message hashed = with_offset(m, c.idx);
        ASSERT_NE(message_words(hashed)[11], message_words(m)[11]);
        const Bytes32 digest = openssl_digest(hashed);
        for (const Body body : bodies_of(Work::scan)) {
            SCOPED_TRACE(name_of(body));
            EXPECT_FALSE(thread_hits(body, m, digest, c.idx));
            EXPECT_TRUE(thread_hits(body, m, step(digest, +1), c.idx));
        }
    }

    // A whole batch across a multiple of 2^32.
    Message m = random_message(rng);
    set_low_nonce_word(m, 0xffffff00u);
    const Bytes32 target = target_with_lead(rng, 0x10);
    const auto expected = reference_hits(m, target, 600);
    ASSERT_TRUE(std::ranges::any_of(expected, [](std::uint32_t idx) { return idx >= 0x100; }));
    for (const Body body : bodies_of(Work::scan)) {
        SCOPED_TRACE(name_of(body));
        const LaunchResult r = launch_fresh(body, m, target, 600);
        EXPECT_EQ(r.counter, expected.size());
        EXPECT_EQ(r.offsets, expected);
    }
}

// Threads with idx >= count, and threads without a hit, write nothing at all.
TEST(KernelBodies, OnlyThreadsBelowCountWithAHitWrite) {
    constexpr std::uint32_t SENTINEL = 0xdeadbeef;
    struct Case {
        const char* name;
        std::uint32_t count;
        std::uint8_t target_fill;
        std::uint32_t expected_counter;
    };
    const Case cases[] = {
        {"count 1, every digest below", 1, 0xff, 1},
        {"count 0", 0, 0xff, 0},
        {"count 1000, no digest below zero", 1000, 0x00, 0},
    };
    std::mt19937_64 rng(41);
    const Message m = random_message(rng);
    for (const Case& c : cases) {
        Bytes32 target{};
        target.fill(c.target_fill);
        const Blocks blocks = blocks_for(m, target);
        for (Body body : ALL_BODIES) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(body));
            HitBuffer hits(HIT_BUFFER_WORDS, SENTINEL);
            hits[0] = 0;
            launch(body, blocks, c.count, hits);
            EXPECT_EQ(hits[0], c.expected_counter);
            for (std::uint32_t slot = 1; slot <= HIT_SLOTS; ++slot) {
                const std::uint32_t expected = slot <= c.expected_counter ? 0 : SENTINEL;
                ASSERT_EQ(hits[slot], expected) << "slot " << slot;
            }
        }
    }
}

TEST(KernelBodies, CounterKeepsCountingPastTheSlots) {
    Bytes32 everything{};
    everything.fill(0xff);
    std::mt19937_64 rng(51);
    const Message m = random_message(rng);
    for (Body body : ALL_BODIES) {
        SCOPED_TRACE(name_of(body));
        HitBuffer hits(HIT_BUFFER_WORDS, 0);
        launch(body, blocks_for(m, everything), 300, hits);
        EXPECT_EQ(hits[0], 300u);
        const std::set<std::uint32_t> stored(hits.begin() + 1, hits.end());
        EXPECT_EQ(stored.size(), HIT_SLOTS);
        EXPECT_LT(*stored.rbegin(), 300u);
    }
}

// For batches anywhere inside one 2^32-aligned run, including one that ends exactly at its end,
// every body finds the same nonces as the balanced scan body; easy targets give many hits.
TEST(KernelBodies, AllBodiesReportTheSameOffsets) {
    struct Case {
        const char* name;
        std::uint32_t count;
        std::uint64_t low_word;  // TWO_32 stands for "ends at the run's end"
    };
    const Case cases[] = {
        {"run start", 2000, 0},
        {"ends at the run's end", 2000, TWO_32},
        {"single nonce at the run's end", 1, TWO_32},
        {"middle", 1777, 0x7fffff00},
        {"one block", 128, 0x12345678},
    };
    std::mt19937_64 rng(61);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = random_message(rng);
        set_low_nonce_word(
            m, static_cast<std::uint32_t>(c.low_word == TWO_32 ? TWO_32 - c.count : c.low_word));
        const Bytes32 target = target_with_lead(rng, 0x1f);
        const LaunchResult scan = launch_fresh(ALL_BODIES.front(), m, target, c.count);
        if (c.count >= 128) {
            EXPECT_GT(scan.counter, c.count / 32) << "target too hard to compare much";
        }
        for (Body body : ALL_BODIES) {
            SCOPED_TRACE(name_of(body));
            const LaunchResult r = launch_fresh(body, m, target, c.count);
            EXPECT_EQ(r.counter, scan.counter);
            EXPECT_EQ(r.offsets, scan.offsets);
        }
    }
}

// The scanner refreshes only the ScanBlock part of cached blocks when the low nonce word or the
// target changes: the precomputed parts must serve every such message.
TEST(KernelBodies, CachedBlocksServeAnyLowWordAndTarget) {
    std::mt19937_64 rng(71);
    const Message first = random_message(rng);
    const Blocks cached = blocks_for(first, target_with_lead(rng, 0x02));
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        Message m = first;
        set_low_nonce_word(m, low_word_inside_run(rng, 1024));
        const Bytes32 target = target_with_lead(rng, 0x06);
        Blocks refreshed = cached;
        refreshed.prepared.scan = velmora_tamberline_cuda::blocks::scan_block(m, target);
        refreshed.specialized.scan = refreshed.prepared.scan;
        const auto expected = reference_hits(m, target, 1024);
        for (Body body : ALL_BODIES) {
            if (body.work == Work::scan) {
                continue;  // no cache
            }
            SCOPED_TRACE(name_of(body));
            HitBuffer hits(HIT_BUFFER_WORDS, 0);
            launch(body, refreshed, 1024, hits);
            std::vector<std::uint32_t> offsets(hits.begin() + 1, hits.begin() + 1 + hits[0]);
            std::ranges::sort(offsets);
            EXPECT_EQ(offsets, expected);
        }
    }
}

}  // namespace
