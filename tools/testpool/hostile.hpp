#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora_testpool {

// The largest text message a miner accepts; a flood of maximum-size frames sends exactly this.
inline constexpr std::size_t MINER_MESSAGE_MAX = 16384;

// Bytes of hostile text in pause and cancel reasons, the subscription answer and "error"
// members: long, yet the messages carrying it stay within MINER_MESSAGE_MAX once JSON-escaped.
inline constexpr std::size_t HOSTILE_TEXT_BYTES = 4096;

// The longest job id a miner takes; hostile job ids fill it.
inline constexpr std::size_t JOB_ID_MAX = 512;

// Text that tries every trick on a terminal, as valid UTF-8 of exactly `bytes` bytes: the C0
// controls (NUL to US, among them BEL, BS, LF, CR and ESC), DEL, the C1 controls U+0080 to
// U+009F (U+009B is CSI), ESC sequences (colour, cursor moves, clear screen, window title,
// terminal reset), an 8-bit CSI sequence, and the bidi overrides and isolates U+202A to
// U+202E and U+2066 to U+2069, repeated; a cut never splits a character.
std::string hostile_text(std::size_t bytes);

// Extra traffic on a connection, sent without pause whenever the pool has nothing else to
// write and only as fast as the miner reads.
enum class Flood {
    none,
    // Small text messages: answers for ids the miner never sent, and notifications of a
    // method no miner knows ("mining.flood").
    small,
    // Text messages of exactly MINER_MESSAGE_MAX bytes, of the same two kinds: valid JSON that
    // a miner must parse and ignore.
    maximum,
};

// Message `n` (counting from 0) of a flood; not for Flood::none.
std::string flood_message(Flood kind, std::uint64_t n);

// The ids that answers to request `id` are copied under when the pool answers unknown ids:
// 0 (no miner sends it), 2^64 - 1 and `id` + 2^32, ids a miner never sent (never `id`).
std::array<std::uint64_t, 3> unknown_ids(std::uint64_t id);

}  // namespace velmora_testpool
