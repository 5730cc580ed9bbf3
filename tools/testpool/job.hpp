#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "testpool/encoding.hpp"

namespace velmora_testpool {

// What every dealt job holds; the pool gives each deal an id of its own.
struct JobTemplate {
    std::array<std::uint8_t, 20> miner{};
    std::array<std::uint8_t, 32> challenge{};
    Uint256 target{};        // block target
    Uint256 share_target{};  // share target, at least `target`
    Uint256 nonce_start{};   // first nonce of the range, inclusive
    Uint256 nonce_end{};     // last nonce of the range, inclusive
};

// One share in 2^20 hashes, one block candidate in 2^28, nonces 0 to 2^64 - 1.
JobTemplate default_job();

// The job object of "mining.notify" and of job answers: every member, numbers as hex text.
nlohmann::json job_object(const JobTemplate& job, const std::string& id);

// SHA-256 (OpenSSL's) over the 84 bytes miner address, nonce (big-endian) and challenge.
Uint256 share_digest(const JobTemplate& job, const Uint256& nonce);

// value < bound as unsigned big-endian numbers: a digest equal to a target does not meet it.
bool below(const Uint256& value, const Uint256& bound);

}  // namespace velmora_testpool
