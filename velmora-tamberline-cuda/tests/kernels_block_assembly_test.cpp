// The parameter blocks as the kernels read them: big-endian words of the message and target,
// the precomputed values at their offsets.

#include "kernels/block_assembly.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels_test_support.hpp"

namespace {

using namespace kernels_test;
namespace blocks = velmora_tamberline_cuda::blocks;
namespace pre = velmora_tamberline_cuda::precompute;
using velmora_tamberline_cuda::PreparedBlock;
using velmora_tamberline_cuda::ScanBlock;
using velmora_tamberline_cuda::SpecializedBlock;

// Builds the three parameter blocks from one message and target, then compares their raw memory
// with the computed values.
TEST(BlockAssembly, BlocksCarryBigEndianWordsAndThePrecomputeAtTheirOffsets) {
    Message message{};
    // Byte i holds i + 1, so no two bytes are alike and a wrong offset or byte order shows. Word 5
    // starts at byte 20 and must therefore begin with 0x15.
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<std::uint8_t>(i + 1);
    }
    Bytes32 target{};
    for (std::size_t i = 0; i < target.size(); ++i) {
        target[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    const ScanBlock scan = blocks::scan_block(message, target);
    EXPECT_EQ(scan.message[0], 0x01020304u);
    EXPECT_EQ(scan.message[5], 0x15161718u);   // first nonce word: bytes 20-23
    EXPECT_EQ(scan.message[12], 0x31323334u);  // low nonce word: bytes 48-51
    EXPECT_EQ(scan.message[20], 0x51525354u);  // last challenge word: bytes 80-83
    EXPECT_EQ(scan.target[0], 0xa0a1a2a3u);
    EXPECT_EQ(scan.target[7], 0xbcbdbebfu);

    const pre::Prepared p = pre::prepare(scan.message);
    // The first 16 words are the first 64-byte block of SHA-256.
    const pre::Specialized s =
        pre::specialize(std::span(scan.message).first<16>(), p.round12_state);
    const PreparedBlock prepared = blocks::prepared_block(scan, p);
    const SpecializedBlock specialized = blocks::specialized_block(scan, p, s);

    // Copies words out by byte offset and not by member name, so a member that moved or gained
    // padding fails the test.
    auto bytes_at = [](const auto& block, std::size_t offset, std::size_t words) {
        std::vector<std::uint32_t> out(words);
        std::memcpy(out.data(), reinterpret_cast<const std::byte*>(&block) + offset, words * 4);
        return out;
    };
    auto vec = [](const auto& range) {
        return std::vector<std::uint32_t>(range.begin(), range.end());
    };
    // 21 message words and 8 target words make 29, or 116 bytes. The 8 state words then end at
    // 148, and a schedule of 64 words ends at 404, where the specialized block has its second
    // schedule.
    const std::vector<std::uint32_t> scan_words = bytes_at(scan, 0, 29);
    EXPECT_EQ(bytes_at(prepared, 0, 29), scan_words);
    EXPECT_EQ(bytes_at(prepared, 116, 8), vec(p.round12_state));
    EXPECT_EQ(bytes_at(prepared, 148, 64), vec(p.block2_schedule));
    EXPECT_EQ(bytes_at(specialized, 0, 29), scan_words);
    // The same place holds the state after round 12 in the prepared block, so the two blocks are
    // not interchangeable.
    EXPECT_EQ(bytes_at(specialized, 116, 8), vec(s.round13_state));
    EXPECT_EQ(bytes_at(specialized, 148, 64), vec(p.block2_schedule));
    EXPECT_EQ(bytes_at(specialized, 404, 64), vec(s.block1_schedule));
}

}  // namespace
