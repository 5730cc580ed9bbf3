// The hit protocol when one launch runs on several host threads, as in the CPU stand-in driver:
// the counter must be a real atomic and every stored offset a distinct hit.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "kernels_test_support.hpp"

namespace {

using namespace kernels_test;
using velmora_tamberline_cuda::HIT_BUFFER_WORDS;
using velmora_tamberline_cuda::HIT_SLOTS;

TEST(KernelBodiesConcurrent, ThreadsShareTheCounterWithoutLosingHits) {
    struct Case {
        const char* name;
        std::uint32_t count;
        std::uint8_t target_lead;
    };
    const Case cases[] = {
        {"300 hits, every digest below", 300, 0xff},
        {"overflowing thousands", 4000, 0xff},
        {"sparse hits", 4000, 0x08},
    };
    std::mt19937_64 rng(81);
    for (const Case& c : cases) {
        const Message m = random_message(rng);
        Bytes32 target = target_with_lead(rng, c.target_lead);
        if (c.target_lead == 0xff) {
            target.fill(0xff);
        }
        const auto expected = reference_hits(m, target, c.count);
        const Blocks blocks = blocks_for(m, target);
        for (Body body : ALL_BODIES) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(body));
            HitBuffer hits(HIT_BUFFER_WORDS, 0);
            launch(body, blocks, c.count, hits, 64, 4);
            EXPECT_EQ(hits[0], expected.size());
            const std::uint32_t stored = std::min<std::uint32_t>(hits[0], HIT_SLOTS);
            const std::set<std::uint32_t> offsets(hits.begin() + 1, hits.begin() + 1 + stored);
            EXPECT_EQ(offsets.size(), stored);
            const std::set<std::uint32_t> all(expected.begin(), expected.end());
            EXPECT_TRUE(std::ranges::includes(all, offsets));
        }
    }
}

}  // namespace
