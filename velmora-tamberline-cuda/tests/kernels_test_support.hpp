#pragma once

// Test helpers for the kernel code: a plain SHA-256 written apart from the kernels' own (its
// constants derived from the roots of primes), OpenSSL as the final word on digests, messages and
// targets as bytes, and a host "launch" that runs a body over a whole grid.

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kernels/block_assembly.hpp"
#include "kernels/blocks.cuh"
#include "kernels/entries.cuh"
#include "precompute.hpp"

namespace kernels_test {

using Message = std::array<std::uint8_t, 84>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Words8 = std::array<std::uint32_t, 8>;

// ---- reference SHA-256 ------------------------------------------------------------------------

__extension__ using Wide = unsigned __int128;

// Largest x with x^root <= value.
inline std::uint64_t integer_root(Wide value, int root) {
    std::uint64_t low = 0;
    std::uint64_t high = std::uint64_t{1} << 40;
    while (low < high) {
        const std::uint64_t mid = low + (high - low + 1) / 2;
        Wide power = 1;
        for (int i = 0; i < root; ++i) {
            power *= mid;
        }
        if (power <= value) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

inline std::vector<std::uint32_t> first_primes(std::size_t n) {
    std::vector<std::uint32_t> primes;
    for (std::uint32_t candidate = 2; primes.size() < n; ++candidate) {
        if (std::ranges::none_of(primes, [&](std::uint32_t p) { return candidate % p == 0; })) {
            primes.push_back(candidate);
        }
    }
    return primes;
}

// K[i]: the first 32 fraction bits of the cube roots of the first 64 primes.
inline std::array<std::uint32_t, 64> reference_round_constants() {
    std::array<std::uint32_t, 64> k{};
    const auto primes = first_primes(64);
    for (std::size_t i = 0; i < 64; ++i) {
        k[i] = static_cast<std::uint32_t>(integer_root(Wide{primes[i]} << 96, 3));
    }
    return k;
}

// H0..H7: the first 32 fraction bits of the square roots of the first 8 primes.
inline Words8 reference_initial_hash() {
    Words8 h{};
    const auto primes = first_primes(8);
    for (std::size_t i = 0; i < 8; ++i) {
        h[i] = static_cast<std::uint32_t>(integer_root(Wide{primes[i]} << 64, 2));
    }
    return h;
}

inline std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// The full 64-word schedule of one block.
inline std::array<std::uint32_t, 64> reference_schedule(std::span<const std::uint32_t, 16> block) {
    std::array<std::uint32_t, 64> w{};
    std::ranges::copy(block, w.begin());
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    return w;
}

// Rounds [first, last) over the working variables a..h.
inline Words8 reference_rounds(Words8 v, const std::array<std::uint32_t, 64>& w, int first,
                               int last) {
    static const auto k = reference_round_constants();
    for (int i = first; i < last; ++i) {
        auto [a, b, c, d, e, f, g, h] = v;
        const std::uint32_t t1 =
            h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        const std::uint32_t t2 =
            (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        v = {t1 + t2, a, b, c, d + t1, e, f, g};
    }
    return v;
}

inline Words8 reference_compress(const Words8& state, std::span<const std::uint32_t, 16> block) {
    Words8 v = reference_rounds(state, reference_schedule(block), 0, 64);
    for (int i = 0; i < 8; ++i) {
        v[i] += state[i];
    }
    return v;
}

// ---- messages, targets and digests ------------------------------------------------------------

inline std::array<std::uint32_t, 21> message_words(const Message& m) {
    std::array<std::uint32_t, 21> w{};
    for (std::size_t i = 0; i < w.size(); ++i) {
        w[i] = (std::uint32_t{m[4 * i]} << 24) | (std::uint32_t{m[4 * i + 1]} << 16) |
               (std::uint32_t{m[4 * i + 2]} << 8) | std::uint32_t{m[4 * i + 3]};
    }
    return w;
}

// The second block: W16-W20, padding bit, zeros, length 672.
inline std::array<std::uint32_t, 16> second_block(const std::array<std::uint32_t, 21>& w) {
    return {w[16], w[17], w[18], w[19], w[20], 0x80000000u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 672};
}

inline Bytes32 openssl_digest(const Message& m) {
    Bytes32 d{};
    SHA256(m.data(), m.size(), d.data());
    return d;
}

// The message whose nonce (bytes 20..51, big-endian) is larger by offset; wraps at 2^256.
inline Message with_offset(Message m, std::uint64_t offset) {
    for (int at = 51; at >= 20 && offset != 0; --at) {
        const std::uint64_t sum = m[at] + (offset & 0xff);
        m[at] = static_cast<std::uint8_t>(sum);
        offset = (offset >> 8) + (sum >> 8);
    }
    return m;
}

inline void set_low_nonce_word(Message& m, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        m[48 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

inline std::uint32_t low_nonce_word(const Message& m) {
    return message_words(m)[12];
}

// value + delta as a 256-bit big-endian number, delta = +1 or -1 (wrapping).
inline Bytes32 step(Bytes32 value, int delta) {
    for (int at = 31; at >= 0; --at) {
        const std::uint8_t before = value[at];
        value[at] = static_cast<std::uint8_t>(before + delta);
        if ((delta > 0 && before != 0xff) || (delta < 0 && before != 0x00)) {
            break;
        }
    }
    return value;
}

inline Message random_message(std::mt19937_64& rng) {
    Message m{};
    for (auto& b : m) {
        b = static_cast<std::uint8_t>(rng());
    }
    return m;
}

// A target whose first byte is `lead` and the rest random: a nonce hits with probability of about
// (lead + 0.5) / 256.
inline Bytes32 target_with_lead(std::mt19937_64& rng, std::uint8_t lead) {
    Bytes32 t{};
    for (auto& b : t) {
        b = static_cast<std::uint8_t>(rng());
    }
    t[0] = lead;
    return t;
}

// Offsets 0..count-1 whose digest is strictly below the target, by OpenSSL.
inline std::vector<std::uint32_t> reference_hits(const Message& m, const Bytes32& target,
                                                 std::uint32_t count) {
    std::vector<std::uint32_t> hits;
    for (std::uint32_t idx = 0; idx < count; ++idx) {
        if (openssl_digest(with_offset(m, idx)) < target) {
            hits.push_back(idx);
        }
    }
    return hits;
}

// ---- running the bodies on the host -----------------------------------------------------------
// Defined in kernels_test_support.cpp, the one test file that compiles the bodies.

// A body is an entry of the kernel image: three kinds of work, each in three variants.
using Body = velmora_tamberline_cuda::Entry;
inline constexpr auto ALL_BODIES = velmora_tamberline_cuda::ALL_ENTRIES;

// The entry's name, e.g. "velmora_tamberline_specialized_plain".
std::string name_of(Body body);
// The three variants of one kind of work.
std::vector<Body> bodies_of(velmora_tamberline_cuda::Work work);

// The parameter blocks of the three kinds of work for one message and target, built the way the
// scanner builds them.
struct Blocks {
    velmora_tamberline_cuda::ScanBlock scan;
    velmora_tamberline_cuda::PreparedBlock prepared;
    velmora_tamberline_cuda::SpecializedBlock specialized;
};

Blocks blocks_for(const Message& m, const Bytes32& target);

// One thread of a launch.
void run_thread(Body body, const Blocks& b, std::uint32_t idx, std::uint32_t count,
                std::uint32_t* hits);

using HitBuffer = std::vector<std::uint32_t>;

// A launch of ceil(count / threads) blocks (at least one, so even count 0 runs threads), so the
// tail threads past count run too, split over `workers` host threads. The buffer keeps whatever
// it held except what the bodies write.
void launch(Body body, const Blocks& b, std::uint32_t count, HitBuffer& hits,
            std::uint32_t threads = 128, unsigned workers = 1);

struct LaunchResult {
    std::uint32_t counter;
    std::vector<std::uint32_t> offsets;  // the stored ones, sorted
};

// A launch into a zeroed buffer.
LaunchResult launch_fresh(Body body, const Message& m, const Bytes32& target, std::uint32_t count);

}  // namespace kernels_test
