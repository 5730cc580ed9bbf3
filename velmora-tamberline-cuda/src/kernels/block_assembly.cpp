/*
 * Turns raw bytes and host-side precomputation into the parameter blocks the kernels take. Control
 * runs in two steps: scan_block decodes the message and target first, and its result is then
 * copied whole into the prepared or specialized block, next to the arrays from precompute. Blocks
 * start zero-filled, so what is not assigned here reads as zero.
 */
#include "kernels/block_assembly.hpp"

#include <algorithm>

namespace velmora_tamberline_cuda::blocks {

namespace {

// The bytes are widened before the shift, since a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit. Bytes 00 00 03 e8 give 1000. The span must hold word * 4 + 4 bytes.
std::uint32_t big_endian_word(std::span<const std::uint8_t> bytes, std::size_t word) {
    const std::size_t at = word * 4;
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

}  // namespace

ScanBlock scan_block(std::span<const std::uint8_t, MESSAGE_BYTES> message,
                     std::span<const std::uint8_t, TARGET_BYTES> target) {
    ScanBlock block{};
    for (unsigned i = 0; i < MESSAGE_WORDS; ++i) {
        block.message[i] = big_endian_word(message, i);
    }
    for (unsigned i = 0; i < TARGET_WORDS; ++i) {
        block.target[i] = big_endian_word(target, i);
    }
    return block;
}

PreparedBlock prepared_block(const ScanBlock& scan, const precompute::Prepared& prepared) {
    PreparedBlock block{};
    block.scan = scan;
    std::ranges::copy(prepared.round12_state, block.round12_state);
    std::ranges::copy(prepared.block2_schedule, block.block2_schedule);
    return block;
}

// The block-2 schedule comes from prepared and the rest from specialized, so both must stem from
// scan's message; nothing here checks that.
SpecializedBlock specialized_block(const ScanBlock& scan, const precompute::Prepared& prepared,
                                   const precompute::Specialized& specialized) {
    SpecializedBlock block{};
    block.scan = scan;
    std::ranges::copy(specialized.round13_state, block.round13_state);
    std::ranges::copy(prepared.block2_schedule, block.block2_schedule);
    std::ranges::copy(specialized.block1_schedule, block.block1_schedule);
    return block;
}

}  // namespace velmora_tamberline_cuda::blocks
