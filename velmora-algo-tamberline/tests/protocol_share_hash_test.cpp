/*
 * Ties a share's hash to exact bytes and its acceptance to a strict comparison. A job and a nonce
 * are packed into a message of miner, nonce and challenge, the message is hashed, and the digest
 * is compared with the job's two targets as a big-endian number. The known digests and the
 * expected message are built on the byte values in counting_job, so changing that helper breaks
 * both.
 */
#include <string>

#include <gtest/gtest.h>

#include "protocol/decoders.hpp"
#include "protocol/job.hpp"
#include "protocol_test_support.hpp"

namespace velmora_algo_tamberline::protocol {
namespace {

using test::MAX;
using test::number;

// Miner 01..14, challenge 21..40 (hex).
Job counting_job() {
    Job job;
    job.id = "worked";
    // No byte value repeats across miner and challenge, so a swapped, shifted or reversed byte
    // changes the message.
    for (std::size_t i = 0; i < job.miner.size(); ++i) {
        job.miner[i] = static_cast<std::uint8_t>(i + 1);
    }
    for (std::size_t i = 0; i < job.challenge.size(); ++i) {
        job.challenge[i] = static_cast<std::uint8_t>(0x21 + i);
    }
    job.target = number(1);
    job.share_target = number(1);
    job.nonce_end = MAX;
    return job;
}

Digest digest_of(const char* hex) {
    const auto decoded = fixed<32>(std::string("0x") + hex);
    // EXPECT and not ASSERT, which can't be used in a function that returns a value. A bad literal
    // is reported here, and the zero digest is returned so the test can go on.
    EXPECT_TRUE(decoded) << decoded.error().message();
    return decoded.value_or(Digest{});
}

// Digests computed with an independent SHA-256 (Python's hashlib) over the packed message.
TEST(ShareHash, MatchesKnownDigests) {
    struct Case {
        const char* name;
        Uint256 nonce;
        const char* digest;
    };
    const Case cases[] = {
        {"nonce 5", number(5), "e4328e36ad0bc4da5cda3f1dbf77a66efce172f4691cdff6c71b85b13354584d"},
        {"nonce 0", number(0), "60eb9245a4812acff5420898adf4247fa379bc22656f88f4bb926a7039982706"},
        {"nonce 2^256-1", MAX, "60acaedd5eb7b8e5304e52247f8c32b548d8bae32030c0a5031f01067112440b"},
    };
    const Job job = counting_job();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Job::hash(job, c.nonce), digest_of(c.digest));
    }
    // The same nonce with the challenge placed before it: a different layout, a different digest.
    EXPECT_NE(Job::hash(job, number(5)),
              digest_of("dc63bb34016217170851a002716d24e3ebbe759f51bf0eb305ff4c85a7e15a73"));
}

TEST(ShareHash, PacksMinerNonceBigEndianAndChallenge) {
    const auto expected = [] {
        Message m{};
        for (std::size_t i = 0; i < 20; ++i) {
            m[i] = static_cast<std::uint8_t>(i + 1);
        }
        // The nonce fills bytes 20 to 51, so the low byte of 5 lands on the last of them; the
        // challenge follows at 52 to 83.
        m[51] = 0x05;
        for (std::size_t i = 0; i < 32; ++i) {
            m[52 + i] = static_cast<std::uint8_t>(0x21 + i);
        }
        return m;
    }();
    const Message message = Job::message(counting_job(), number(5));
    EXPECT_EQ(message, expected);
    EXPECT_EQ(message[20], 0x00) << "nonce must be big-endian";

    // The number 5 has 31 zero bytes that look alike in any order, so a nonce with 32 distinct
    // bytes, A0 to BF, checks each position.
    Uint256 nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    const Message spread = Job::message(counting_job(), nonce);
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        EXPECT_EQ(spread[20 + i], nonce[i]) << "byte " << i;
    }
}

TEST(ShareHash, EveryMessageByteMattersAndNothingElse) {
    const Job job = counting_job();
    const Uint256 nonce = number(5);
    const Digest base = Job::hash(job, nonce);
    for (std::size_t i = 0; i < job.miner.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "miner byte " << i);
        Job changed = job;
        changed.miner[i] ^= 0x01;
        EXPECT_NE(Job::hash(changed, nonce), base);
    }
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "nonce byte " << i);
        Uint256 changed = nonce;
        changed[i] ^= 0x80;
        EXPECT_NE(Job::hash(job, changed), base);
    }
    for (std::size_t i = 0; i < job.challenge.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "challenge byte " << i);
        Job changed = job;
        changed.challenge[i] ^= 0x01;
        EXPECT_NE(Job::hash(changed, nonce), base);
    }
    Job other = job;
    other.id = "other";
    other.target = MAX;
    other.share_target = MAX;
    // Nonce 5 lies outside 100 to 101, so this also shows that hash doesn't check the job's range.
    other.nonce_start = number(100);
    other.nonce_end = number(101);
    other.clean_jobs = true;
    EXPECT_EQ(Job::hash(other, nonce), base) << "only miner and challenge take part";
}

TEST(ShareTest, IsStrictlyBelowEachTarget) {
    const Digest digest = Job::hash(counting_job(), number(5));
    // Dereferencing is valid because this digest starts with 0xE4 and is therefore below MAX.
    const Uint256 plus_one = *advance(digest, 1);
    Uint256 minus_one = digest;
    // Subtracts 1 with borrow. The condition sees the byte before the decrement: a 0 turns into
    // 0xFF and borrows from the byte before it, anything else stops the loop, so ..12 00 becomes
    // ..11 FF.
    for (std::size_t i = minus_one.size(); i-- > 0;) {
        if (minus_one[i]-- != 0) {
            break;
        }
    }
    struct Case {
        const char* name;
        Uint256 target;
        Uint256 share_target;
        bool share;
        bool block;
    };
    // Equality fails both checks. When target is the digest itself and share_target is one above,
    // the result counts as a share but not as a block.
    const Case cases[] = {
        {"share target equal to the digest", number(1), digest, false, false},
        {"share target one above", number(1), plus_one, true, false},
        {"share target one below", number(1), minus_one, false, false},
        {"target equal to the digest", digest, plus_one, true, false},
        {"target one above", plus_one, plus_one, true, true},
        {"share target equals target, both above", plus_one, plus_one, true, true},
        {"share target equals target, both equal", digest, digest, false, false},
        {"largest targets", MAX, MAX, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(below(digest, c.share_target), c.share);
        EXPECT_EQ(below(digest, c.target), c.block);
    }
}

TEST(ShareTest, ComparesAsBigEndianNumbers) {
    // high is 2^248 and low_all is 2^248 - 1, neighbours whose bytes after the first all favour
    // low_all, so only a comparison led by the first byte orders them correctly.
    Uint256 high = number(0);
    high[0] = 0x01;
    Uint256 low_all = MAX;
    low_all[0] = 0x00;
    struct Case {
        const char* name;
        Uint256 digest;
        Uint256 target;
        bool below;
    };
    const Case cases[] = {
        {"first byte decides", low_all, high, true},
        {"first byte decides the other way", high, low_all, false},
        {"last byte decides", number(0x0100), number(0x0101), true},
        {"equal", number(7), number(7), false},
        {"zero target never met", number(0), number(0), false},
        {"zero below one", number(0), number(1), true},
        {"bytes above 0x7F are large", number(0x80), number(0x7F), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(below(c.digest, c.target), c.below);
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::protocol
