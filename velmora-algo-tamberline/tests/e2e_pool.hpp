#pragma once

// The pool's side of the end-to-end tests: the wallet they mine for, targets, the test pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "testpool/protocol.hpp"

namespace velmora_e2e {

inline const std::string WALLET = "0x00000000000000000000000000000000000000a1";

// 2^(256 - bits): one hash in 2^bits lies below it.
inline velmora_testpool::Uint256 one_in_power_of_two(int bits) {
    velmora_testpool::Uint256 value{};
    const int position = 256 - bits;
    value[31 - position / 8] = static_cast<std::uint8_t>(1u << (position % 8));
    return value;
}

// The pool's default job with a share in 2^12 hashes and a block candidate in 2^24.
// The shares the pool received from GPU `gpu`, whatever their verdict.
inline std::size_t shares_of(const velmora_testpool::Log& log, std::uint64_t gpu) {
    std::size_t count = 0;
    for (const auto& share : log.shares) {
        count += share.gpu == gpu ? 1 : 0;
    }
    return count;
}

inline velmora_testpool::JobTemplate frequent_shares_job() {
    velmora_testpool::JobTemplate job = velmora_testpool::default_job();
    job.share_target = one_in_power_of_two(12);
    job.target = one_in_power_of_two(24);
    return job;
}

// A test pool dealing `job`; none, with the test failed, when it cannot start.
inline std::unique_ptr<velmora_testpool::ProtocolPool> start_pool(
    const velmora_testpool::JobTemplate& job) {
    velmora_testpool::ProtocolOptions options;
    options.job = job;
    auto pool = velmora_testpool::ProtocolPool::start(std::move(options));
    if (!pool) {
        ADD_FAILURE() << "the test pool did not start: " << pool.error().message();
        return nullptr;
    }
    return std::move(*pool);
}

}  // namespace velmora_e2e
