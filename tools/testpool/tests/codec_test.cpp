// The pool's own codecs, share check and frame writer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plain_client.hpp"
#include "testpool/encoding.hpp"
#include "testpool/frame.hpp"
#include "testpool/job.hpp"
#include "worked_example.hpp"

namespace {

using velmora_testpool::Uint256;
using velmora_testpool_tests::decode_frame;
using velmora_testpool_tests::Frame;
using velmora_testpool_tests::worked_example;

// Widens a number to 32 big-endian bytes, the lowest byte last. For 256, i = 0 writes 0 to
// value[31] and i = 1 writes 1 to value[30]; bytes 0 to 23 keep the zeros from the initialiser.
Uint256 small(std::uint64_t low) {
    Uint256 value{};
    for (int i = 0; i < 8; ++i) {
        value[31 - i] = static_cast<std::uint8_t>(low >> (8 * i));
    }
    return value;
}

// The largest 256-bit number, 2^256 - 1. It needs no initialiser because fill writes every byte.
Uint256 all_ones() {
    Uint256 value;
    value.fill(0xFF);
    return value;
}

// Known answers: the job is the same in every row and only the nonce changes, so a digest that
// ignored the nonce or placed its bytes wrongly would not match them all.
TEST(ShareCheckTest, DigestOfTheWorkedExample) {
    const auto job = worked_example();
    const struct {
        std::uint64_t nonce;
        const char* digest;
    } cases[] = {
        {5, velmora_testpool_tests::DIGEST_OF_5}, {0, velmora_testpool_tests::DIGEST_OF_0},
        {1, velmora_testpool_tests::DIGEST_OF_1}, {3, velmora_testpool_tests::DIGEST_OF_3},
        {8, velmora_testpool_tests::DIGEST_OF_8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nonce);
        EXPECT_EQ(velmora_testpool::to_hex(velmora_testpool::share_digest(job, small(c.nonce))),
                  c.digest);
    }
}

TEST(ShareCheckTest, BelowIsStrictAndBigEndian) {
    // This is 2^248, whose last byte is 0. A comparison starting from the wrong end would see 0
    // against 0xFF and call it below 0xFFFFFFFF, which the "first byte decides" row catches.
    Uint256 high_byte{};
    high_byte[0] = 0x01;
    const struct {
        const char* name;
        Uint256 value;
        Uint256 bound;
        bool below;
    } cases[] = {
        {"equal", small(7), small(7), false},
        {"one less", small(6), small(7), true},
        {"one more", small(8), small(7), false},
        {"first byte decides", high_byte, small(0xFFFFFFFF), false},
        {"zero below all ones", Uint256{}, all_ones(), true},
        {"all ones below nothing", all_ones(), all_ones(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velmora_testpool::below(c.value, c.bound), c.below);
    }
}

TEST(EncodingTest, HexAndNonces) {
    // 0x09 checks that a leading zero is kept, so each byte gives two digits, and 0xAB that the
    // digits are lower case.
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x09};
    EXPECT_EQ(velmora_testpool::to_hex(bytes), "0x00ab09");
    // An array cannot have length zero, so the empty input is spelled as an empty span. The prefix
    // is still written.
    EXPECT_EQ(velmora_testpool::to_hex(std::span<const std::uint8_t>{}), "0x");

    // One digit short of a nonce, so each row makes its length by what it adds: one more digit
    // gives the required 64, none gives 63, and two give 65.
    const std::string zeros(63, '0');
    Uint256 high{};
    high[0] = 0xAB;
    const struct {
        std::string text;
        std::optional<Uint256> nonce;
    } cases[] = {
        {"0x" + zeros + "5", small(5)},
        {"0xab" + std::string(62, '0'), high},
        {"0x" + std::string(64, 'f'), all_ones()},
        {"0x" + zeros + "A", std::nullopt},             // upper case
        {"0X" + zeros + "5", std::nullopt},             // upper-case prefix
        {"00" + zeros + "5", std::nullopt},             // no prefix
        {"0x" + zeros, std::nullopt},                   // 63 digits
        {"0x0" + zeros + "5", std::nullopt},            // 65 digits
        {"0x" + zeros.substr(1) + "g5", std::nullopt},  // not a digit
        {"5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares optionals, so a refusal must be nullopt; a text wrongly read as zero would
        // fail.
        EXPECT_EQ(velmora_testpool::parse_nonce(c.text), c.nonce);
    }
}

TEST(EncodingTest, CommandLineNumbers) {
    // 256 is bit 8, the lowest bit of the second byte from the end, hence index 30.
    Uint256 two_to_the_eight{};
    two_to_the_eight[30] = 0x01;
    // 2^256 - 1, the last value that fits; over_decimal is one more and must be refused, not
    // wrapped to zero.
    const std::string max_decimal =
        "115792089237316195423570985008687907853269984665640564039457584007913129639935";
    const std::string over_decimal =
        "115792089237316195423570985008687907853269984665640564039457584007913129639936";
    // Looser than parse_nonce: decimal is allowed, hex may be short and its digits may be upper
    // case, though the prefix may not. Length still counts, so 65 hex zeros are refused although
    // their value is 0.
    const struct {
        std::string text;
        std::optional<Uint256> value;
    } cases[] = {
        {"0", Uint256{}},
        {"256", two_to_the_eight},
        {"0x100", two_to_the_eight},
        {"0xFf", small(255)},
        {max_decimal, all_ones()},
        {"0x" + std::string(64, 'F'), all_ones()},
        {over_decimal, std::nullopt},
        {"0x" + std::string(65, '0'), std::nullopt},
        {"0x", std::nullopt},
        {"", std::nullopt},
        {"0X12", std::nullopt},
        {"-1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x1g", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(velmora_testpool::parse_uint256(c.text), c.value);
    }
}

TEST(EncodingTest, UnsignedNumbers) {
    // The limit is inclusive: 65535 passes with a max of 65535 and 65536 does not. The two long
    // numbers exceed 64 bits and would wrap if multiplied without a check: 2^64 would become 0,
    // and twenty nines would become 7766279631452241919, which looks like a valid result.
    const struct {
        std::string text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", UINT64_MAX, 0},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999", UINT64_MAX, std::nullopt},
        {"007", UINT64_MAX, 7},
        {"", UINT64_MAX, std::nullopt},
        {"+1", UINT64_MAX, std::nullopt},
        {"1a", UINT64_MAX, std::nullopt},
        {" 1", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(velmora_testpool::parse_unsigned(c.text, c.max), c.value);
    }
}

TEST(EncodingTest, MemberLookup) {
    const auto value = nlohmann::json::parse(R"({"id":7,"params":{"gpu":2}})");
    EXPECT_EQ(velmora_testpool::member(value, "id"), 7);
    // The inner lookup's result goes straight into the outer one. The null results below are what
    // let such a chain run over a missing member or a value that is not an object.
    EXPECT_EQ(velmora_testpool::member(velmora_testpool::member(value, "params"), "gpu"), 2);
    EXPECT_TRUE(velmora_testpool::member(value, "method").is_null());
    EXPECT_TRUE(velmora_testpool::member(nlohmann::json::array({1}), "id").is_null());
    EXPECT_TRUE(velmora_testpool::member(nlohmann::json("id"), "id").is_null());
}

// Every frame in `bytes`, which must hold whole frames only.
std::vector<Frame> frames_of(const std::string& bytes) {
    std::vector<Frame> frames;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // Set by decode_frame to the bytes the frame took, header included, which is how far
        // `rest` moves on.
        std::size_t used = 0;
        auto frame = decode_frame(rest, used);
        if (!frame) {
            // ADD_FAILURE marks the test as failed but carries on, and a fatal assertion cannot be
            // used in a function that returns a value. The break is needed because `rest` would
            // otherwise not shrink and the loop would not end.
            ADD_FAILURE() << "a partial frame at the end";
            break;
        }
        frames.push_back(std::move(*frame));
        rest.remove_prefix(used);
    }
    return frames;
}

TEST(FrameTest, OneUnmaskedTextFrameWithTheShortestLength) {
    // Sizes on both sides of each step in the WebSocket length field: up to 125 fits the 2-byte
    // header, from 126 two more bytes carry it (4), and from 65536 eight more do (10).
    const struct {
        std::size_t size;
        std::size_t header;
    } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string message(c.size, 'm');
        // A different last byte shows up a lost or shifted end. back() must not be called on an
        // empty string, which is the first row.
        if (!message.empty()) {
            message.back() = 'z';
        }
        // A fragment size of 0 means no splitting, even for the largest message here.
        const std::string bytes = velmora_testpool::server_text_frames(message, 0);
        EXPECT_EQ(bytes.size(), c.header + c.size);
        const auto frames = frames_of(bytes);
        // Fatal, since frames[0] is read next.
        ASSERT_EQ(frames.size(), 1U);
        EXPECT_TRUE(frames[0].fin);
        EXPECT_EQ(frames[0].opcode, 1);
        EXPECT_FALSE(frames[0].masked);
        EXPECT_EQ(frames[0].payload, message);
    }
}

TEST(FrameTest, FragmentsAreContinuationFramesWithFinOnTheLast) {
    const std::string message = "0123456789abcdefghij";  // 20 bytes
    // With 7, the 20 bytes split into 7, 7 and 6. With 10 they divide evenly, and no empty frame
    // may follow. Sizes of 20 and 64 leave the message whole.
    const struct {
        std::size_t fragment;
        std::vector<std::string> payloads;
    } cases[] = {
        {7, {"0123456", "789abcd", "efghij"}},
        {10, {"0123456789", "abcdefghij"}},
        {1, std::vector<std::string>(20)},
        {20, {message}},
        {64, {message}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fragment);
        std::vector<std::string> payloads = c.payloads;
        // The row for size 1 holds only 20 empty strings; the copy is filled in here with one
        // character each, as the table is const.
        if (c.fragment == 1) {
            for (std::size_t i = 0; i < message.size(); ++i) {
                payloads[i] = message.substr(i, 1);
            }
        }
        const auto frames = frames_of(velmora_testpool::server_text_frames(message, c.fragment));
        // Checked first, so that the loop below can index both lists.
        ASSERT_EQ(frames.size(), payloads.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].payload, payloads[i]);
            // Only the first frame carries the text opcode 1; those after it are continuations,
            // opcode 0. A single frame is both first and last, so it has opcode 1 and fin set.
            EXPECT_EQ(frames[i].opcode, i == 0 ? 1 : 0);
            EXPECT_EQ(frames[i].fin, i + 1 == frames.size());
            EXPECT_FALSE(frames[i].masked);
        }
    }
}

}  // namespace
