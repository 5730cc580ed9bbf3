#pragma once

#include <cstddef>
#include <cstdint>

#include "testpool/job.hpp"

namespace velmora_testpool_tests {

// The share hash's worked example: address 01..14, challenge 21..40, nonces 0 to 9. The
// digests of some of its nonces, computed with an independent SHA-256 (nonce 5's is the
// published one).
inline constexpr const char* DIGEST_OF_0 =
    "0x60eb9245a4812acff5420898adf4247fa379bc22656f88f4bb926a7039982706";
inline constexpr const char* DIGEST_OF_1 =
    "0x18300f4c46b3cdacbdef2a92a681e306e4b653c4eddde366e65fdb53d0a2e9c4";
inline constexpr const char* DIGEST_OF_3 =
    "0xf7c849f39bbc95753109d9d0fa0aeb506e75c3c2eb8aadbe3ceaeb9a0afe1769";
inline constexpr const char* DIGEST_OF_5 =
    "0xe4328e36ad0bc4da5cda3f1dbf77a66efce172f4691cdff6c71b85b13354584d";
inline constexpr const char* DIGEST_OF_8 =
    "0x224235b8ce423cb9792c209d52102b0d68b44ca35214eacb5a56661d03d68ea5";

inline velmora_testpool::JobTemplate worked_example() {
    velmora_testpool::JobTemplate job;
    for (std::size_t i = 0; i < job.miner.size(); ++i) {
        job.miner[i] = static_cast<std::uint8_t>(i + 1);
    }
    for (std::size_t i = 0; i < job.challenge.size(); ++i) {
        job.challenge[i] = static_cast<std::uint8_t>(0x21 + i);
    }
    job.nonce_start = {};
    job.nonce_end = {};
    job.nonce_end[31] = 9;
    return job;
}

}  // namespace velmora_testpool_tests
