// What the hostile modes write: the hostile text and the flood messages.

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testpool/hostile.hpp"

namespace {

using velmora_testpool::Flood;
using velmora_testpool::hostile_text;

// The code points of `text`, or nothing when it is not valid UTF-8 (overlong forms, stray or
// missing continuation bytes, surrogates).
std::optional<std::vector<char32_t>> code_points(const std::string& text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        // The lead byte alone fixes the sequence length. 0x80 to 0xC1 match no branch: they are
        // continuation bytes, or leads that could only begin an overlong two-byte form. From 0xF5
        // up, every value would lie beyond U+10FFFF.
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            length = 4;
            code = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // Checked before the loop below indexes past the lead byte. A text cut in the middle of a
        // character ends up here, which is what the size test looks for.
        if (i + length > text.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            // Each continuation byte adds six low bits: C2 9B starts as 0x02, becomes 0x80 after
            // the shift and 0x9B with the low bits of the second byte.
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. E0 80 80
        // decodes to 0, below 0x800, and is refused as overlong; F4 90 80 80 gives 0x110000 and
        // fails the upper limit.
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) {
            return std::nullopt;
        }
        out.push_back(code);
        i += length;
    }
    return out;
}

// Trying each size from 0 to 600 moves the cut one byte at a time, so it also falls inside
// multi-byte characters. The text must then still have the exact size and end on a whole
// character.
TEST(HostileTextTest, ExactSizeAndValidUtf8WhereverItIsCut) {
    for (std::size_t bytes = 0; bytes <= 600; ++bytes) {
        SCOPED_TRACE(bytes);
        const std::string text = hostile_text(bytes);
        ASSERT_EQ(text.size(), bytes);
        ASSERT_TRUE(code_points(text).has_value());
    }
    EXPECT_EQ(hostile_text(velmora_testpool::HOSTILE_TEXT_BYTES).size(),
              velmora_testpool::HOSTILE_TEXT_BYTES);
}

TEST(HostileTextTest, HoldsEveryTrick) {
    const std::string text = hostile_text(velmora_testpool::HOSTILE_TEXT_BYTES);
    const auto codes = code_points(text);
    ASSERT_TRUE(codes);
    // A set, because only the presence of a code point matters here, not its place or how often it
    // occurs.
    const std::set<char32_t> present(codes->begin(), codes->end());
    std::vector<char32_t> wanted;
    for (char32_t code = 0x00; code < 0x20; ++code) {
        wanted.push_back(code);  // C0, NUL and ESC among them
    }
    wanted.push_back(0x7F);
    for (char32_t code = 0x80; code < 0xA0; ++code) {
        wanted.push_back(code);  // C1, CSI among them
    }
    // The embeddings and overrides for text direction, followed below by the isolates.
    for (char32_t code = 0x202A; code <= 0x202E; ++code) {
        wanted.push_back(code);
    }
    for (char32_t code = 0x2066; code <= 0x2069; ++code) {
        wanted.push_back(code);
    }
    for (const char32_t code : wanted) {
        // Printed as a number, since the character itself could disturb the terminal that shows
        // the failure.
        EXPECT_TRUE(present.contains(code)) << "U+" << std::hex << static_cast<std::uint32_t>(code);
    }
    // The set above proves that ESC occurs, not that it starts a working sequence, so whole
    // sequences are searched for. C2 9B is U+009B in UTF-8; its literal is split because "\x9b32"
    // would be read as one longer hex escape.
    for (const std::string sequence : {"\x1b[31;1m", "\x1b[2J", "\x1b]0;",
                                       "\xc2\x9b"
                                       "32m"}) {
        EXPECT_NE(text.find(sequence), std::string::npos) << nlohmann::json(sequence).dump();
    }
}

TEST(FloodTest, MessagesAreJsonThatAMinerMustIgnore) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // Small numbers, both sides of 4096 and the largest value, so that a message built from the
    // counter is also tried where its digits grow or its arithmetic could wrap.
    const std::uint64_t numbers[] = {0, 1, 2, 3, 9, 10, 4095, 4096, 4097, 123456789, top};
    for (const Flood kind : {Flood::small, Flood::maximum}) {
        // Collected anew for each flood kind, so that both kinds of message have to turn up in the
        // small and in the maximum flood.
        std::set<std::string> kinds;
        for (const std::uint64_t n : numbers) {
            SCOPED_TRACE(testing::Message() << (kind == Flood::small ? "small " : "max ") << n);
            const std::string text = velmora_testpool::flood_message(kind, n);
            if (kind == Flood::maximum) {
                EXPECT_EQ(text.size(), velmora_testpool::MINER_MESSAGE_MAX);
            } else {
                EXPECT_LT(text.size(), 100U);
            }
            // With exceptions off, text that is not JSON gives a discarded value, which is no
            // object and so stops the test at the next assertion.
            const auto message = nlohmann::json::parse(text, nullptr, false);
            ASSERT_TRUE(message.is_object()) << text.substr(0, 200);
            if (message.contains("method")) {
                // A notification no miner knows.
                EXPECT_EQ(message["method"], "mining.flood");
                kinds.insert("notification");
            } else {
                // An answer for an id no miner reaches.
                ASSERT_TRUE(message["id"].is_number_unsigned());
                // Leaves only the last 4096 values of the 64-bit range, from top - 4095 up to top.
                EXPECT_GT(message["id"].get<std::uint64_t>(), top - 4096);
                EXPECT_TRUE(message.contains("result"));
                kinds.insert("answer");
            }
        }
        EXPECT_EQ(kinds.size(), 2U) << "both kinds of message";
    }
}

TEST(FloodTest, UnknownIdsAreNeverTheRequestsOwn) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // 0 and top are ids the pool itself uses as unknown ones, as the last check shows, so a
    // request bearing them is where a clash could arise. For top - 1 and top, adding 2^32
    // overflows.
    for (const std::uint64_t id :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 40, top - 1, top}) {
        SCOPED_TRACE(id);
        const auto unknown = velmora_testpool::unknown_ids(id);
        // The set drops duplicates, so equal sizes mean that the unknown ids all differ from each
        // other.
        const std::set<std::uint64_t> distinct(unknown.begin(), unknown.end());
        EXPECT_EQ(distinct.size(), unknown.size());
        EXPECT_FALSE(distinct.contains(id));
    }
    // A miner's ids count up from 1: these it would reach only after 2^32 requests, if ever.
    EXPECT_EQ(velmora_testpool::unknown_ids(1),
              (std::array<std::uint64_t, 3>{0, top, (std::uint64_t{1} << 32) + 1}));
}

}  // namespace
