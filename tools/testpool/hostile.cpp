#include "testpool/hostile.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace velmora_testpool {

namespace {

// Appends the UTF-8 form of `code` (below U+10000, all this file needs).
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// One round of every trick; hostile_text repeats it.
std::string hostile_round() {
    std::string out = "pool says ";
    for (char32_t code = 0x00; code < 0x20; ++code) {
        append_utf8(out, code);
    }
    append_utf8(out, 0x7F);
    for (char32_t code = 0x80; code < 0xA0; ++code) {
        append_utf8(out, code);
    }
    // Red bold, cursor up and to the line start, clear screen, window title, full reset.
    out +=
        "\x1b[31;1m\x1b[1A\x1b[G\x1b[2J\x1b]0;owned\x07\x1b"
        "c";
    append_utf8(out, 0x9B);  // CSI in its 8-bit form, then a colour
    out += "32m";
    for (char32_t code = 0x202A; code <= 0x202E; ++code) {
        out += "text";
        append_utf8(out, code);
    }
    for (char32_t code = 0x2066; code <= 0x2069; ++code) {
        out += "text";
        append_utf8(out, code);
    }
    return out;
}

bool continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

constexpr std::uint64_t FLOOD_ID_TOP = std::numeric_limits<std::uint64_t>::max();

// A flood message of exactly `size` bytes: `head`, a padding string, then `tail`.
std::string padded(std::string_view head, std::string_view tail, std::size_t size) {
    std::string out(head);
    const std::size_t fill =
        size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    out.append(fill, 'f');
    out += tail;
    return out;
}

}  // namespace

std::string hostile_text(std::size_t bytes) {
    static const std::string round = hostile_round();
    std::string out;
    out.reserve(bytes + round.size());
    while (out.size() < bytes) {
        out += round;
    }
    std::size_t cut = bytes;
    while (cut > 0 && cut < out.size() && continuation_byte(out[cut])) {
        --cut;
    }
    out.resize(cut);
    out.append(bytes - cut, '.');
    return out;
}

std::string flood_message(Flood kind, std::uint64_t n) {
    // Ids count down from the top so that none of them is ever one a miner sent.
    const std::uint64_t id = FLOOD_ID_TOP - n % 4096;
    const bool answer = n % 2 == 0;
    if (kind == Flood::small) {
        return answer ? fmt::format(R"({{"error":null,"id":{},"result":{{"accepted":true}}}})", id)
                      : fmt::format(R"({{"method":"mining.flood","params":{{"n":{}}}}})", n);
    }
    return answer ? padded(fmt::format(R"({{"error":null,"id":{},"result":")", id), "\"}",
                           MINER_MESSAGE_MAX)
                  : padded(fmt::format(R"({{"method":"mining.flood","params":{{"n":{},"padding":")",
                                       n),
                           "\"}}", MINER_MESSAGE_MAX);
}

std::array<std::uint64_t, 3> unknown_ids(std::uint64_t id) {
    constexpr std::uint64_t STRIDE = std::uint64_t{1} << 32;
    const std::uint64_t ahead = id <= FLOOD_ID_TOP - STRIDE ? id + STRIDE : id - STRIDE;
    std::array<std::uint64_t, 3> ids{0, FLOOD_ID_TOP, ahead};
    // Only a client that is not a miner sends 0 or 2^64 - 1; it still gets other ids.
    for (auto& other : ids) {
        if (other == id) {
            other = id == 0 ? 1 : id - 1;
        }
    }
    return ids;
}

}  // namespace velmora_testpool
