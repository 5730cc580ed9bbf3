/*
 * Packs miner, nonce and challenge into the fixed message layout and hashes it once with SHA-256,
 * giving the digest that is compared with the targets.
 */
#include <cstring>

#include <openssl/sha.h>

#include "protocol/job.hpp"

namespace velmora_algo_tamberline::protocol {

namespace {

constexpr std::size_t NONCE_OFFSET = 20;
constexpr std::size_t CHALLENGE_OFFSET = 52;

// These tie the offsets to the field sizes: 20, then 20 + 32 = 52, then 52 + 32 = 84. A changed
// field size stops the build instead of leaving a gap or an overlap in the hashed bytes.
static_assert(NONCE_OFFSET == std::tuple_size_v<decltype(Job::miner)>);
static_assert(CHALLENGE_OFFSET == NONCE_OFFSET + std::tuple_size_v<Uint256>);
static_assert(MESSAGE_SIZE == CHALLENGE_OFFSET + std::tuple_size_v<decltype(Job::challenge)>);

}  // namespace

Message Job::message(const Job& job, const Uint256& nonce) {
    Message message{};
    std::memcpy(message.data(), job.miner.data(), job.miner.size());
    std::memcpy(message.data() + NONCE_OFFSET, nonce.data(), nonce.size());
    std::memcpy(message.data() + CHALLENGE_OFFSET, job.challenge.data(), job.challenge.size());
    return message;
}

Digest Job::hash(const Job& job, const Uint256& nonce) {
    const Message packed = message(job, nonce);
    Digest digest{};
    // OpenSSL on purpose: an implementation independent of the kernels' SHA-256 re-checks them.
    SHA256(packed.data(), packed.size(), digest.data());
    return digest;
}

}  // namespace velmora_algo_tamberline::protocol
