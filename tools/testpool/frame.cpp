/*
 * Encodes one text message as unmasked WebSocket frames. server_text_frames decides where the
 * message is cut and which opcode and FIN bit each piece carries, and append_frame writes the
 * header and payload of each.
 */
#include "testpool/frame.hpp"

#include <algorithm>
#include <cstdint>

namespace velmora_testpool {

namespace {

constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t TEXT = 0x1;
constexpr std::uint8_t CONTINUATION = 0x0;

// One unmasked frame: the header with the shortest length form, then the payload.
void append_frame(std::string& out, std::uint8_t first_byte, std::string_view payload) {
    out += static_cast<char>(first_byte);
    const std::uint64_t size = payload.size();
    if (size < 126) {
        out += static_cast<char>(size);
    } else if (size <= 0xFFFF) {
        out += static_cast<char>(126);
        // Lengths are sent high byte first: 300 is 0x012C and goes out as 126, 0x01, 0x2C.
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((size >> shift) & 0xFF);
        }
    }
    out += payload;
}

}  // namespace

std::string server_text_frames(std::string_view message, std::size_t fragment) {
    std::string out;
    if (fragment == 0 || message.size() <= fragment) {
        append_frame(out, FIN | TEXT, message);
        return out;
    }
    // A message of 10 bytes with a fragment of 4 gives payloads of 4, 4 and 2 bytes, with first
    // bytes 0x01, 0x00 and 0x80.
    for (std::size_t at = 0; at < message.size(); at += fragment) {
        const std::size_t size = std::min(fragment, message.size() - at);
        const bool last = at + size == message.size();
        append_frame(out,
                     static_cast<std::uint8_t>((last ? FIN : 0) | (at == 0 ? TEXT : CONTINUATION)),
                     message.substr(at, size));
    }
    return out;
}

}  // namespace velmora_testpool
