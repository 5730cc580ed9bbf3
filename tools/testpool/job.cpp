/*
 * Builds a default job, renders jobs as JSON, and supplies the digest and the comparison needed to
 * check a nonce against a target. All 256-bit values are big-endian byte arrays, and the hashing,
 * the hex text and the comparison rely on that order.
 */
#include "testpool/job.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/sha.h>

namespace velmora_testpool {

namespace {

constexpr std::string_view ALGORITHM = "sha256-packed-address-u256-bytes32";

// A number whose top `zero_bits` bits are clear and all others set.
Uint256 below_power(unsigned zero_bits) {
    // With zero_bits 20, bits 0 to 235 are set: bytes 0 and 1 stay zero, byte 2 becomes 0x0F and
    // the rest 0xFF.
    Uint256 value{};
    for (unsigned bit = 0; bit < 256 - zero_bits; ++bit) {
        value[31 - bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
    }
    return value;
}

}  // namespace

JobTemplate default_job() {
    JobTemplate job;
    for (std::size_t i = 0; i < job.miner.size(); ++i) {
        job.miner[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    for (std::size_t i = 0; i < job.challenge.size(); ++i) {
        // The cast keeps the low byte: for i = 5 the product is 0x126 and the byte 0x26.
        job.challenge[i] = static_cast<std::uint8_t>(0x31 * (i + 1));
    }
    job.share_target = below_power(20);
    job.target = below_power(28);
    std::fill(job.nonce_end.begin() + 24, job.nonce_end.end(), std::uint8_t{0xFF});
    return job;
}

nlohmann::json job_object(const JobTemplate& job, const std::string& id) {
    return nlohmann::json{{"algorithm", ALGORITHM},
                          {"challenge", to_hex(job.challenge)},
                          {"clean_jobs", true},
                          {"id", id},
                          {"miner", to_hex(job.miner)},
                          {"nonceEnd", to_hex(job.nonce_end)},
                          {"nonceStart", to_hex(job.nonce_start)},
                          {"shareTarget", to_hex(job.share_target)},
                          {"strictLessThan", true},
                          {"target", to_hex(job.target)}};
}

Uint256 share_digest(const JobTemplate& job, const Uint256& nonce) {
    // The fields lie at offsets 0, 20 and 52 without padding.
    std::array<std::uint8_t, 84> message{};
    std::memcpy(message.data(), job.miner.data(), 20);
    std::memcpy(message.data() + 20, nonce.data(), 32);
    std::memcpy(message.data() + 52, job.challenge.data(), 32);
    Uint256 digest{};
    SHA256(message.data(), message.size(), digest.data());
    return digest;
}

bool below(const Uint256& value, const Uint256& bound) {
    // Both arrays have 32 bytes, so the first differing byte decides.
    return std::lexicographical_compare(value.begin(), value.end(), bound.begin(), bound.end());
}

}  // namespace velmora_testpool
