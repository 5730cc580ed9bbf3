#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rig/hub.hpp"

namespace velmora_algo_tamberline::rig::hub_test {

// A job with every field set, so that a change to any one of them is a real difference.
inline protocol::Job sample_job() {
    protocol::Job job;
    job.id = "job-1";
    job.challenge.fill(0x11);
    job.target.fill(0x22);
    job.share_target.fill(0x33);
    job.nonce_start[31] = 0x01;
    job.nonce_end.fill(0x44);
    job.miner.fill(0x55);
    job.clean_jobs = false;
    return job;
}

// Nonces carry a small index in their low bytes, so tests can tell proofs apart and order them.
inline protocol::Uint256 nonce_of(std::uint64_t index) {
    protocol::Uint256 nonce{};
    for (int i = 0; i < 8; ++i) {
        nonce[31 - i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return nonce;
}

inline std::uint64_t index_of(const protocol::Uint256& nonce) {
    std::uint64_t index = 0;
    for (int i = 24; i < 32; ++i) {
        index = (index << 8) | nonce[i];
    }
    return index;
}

inline Proof proof_for(const Work& work, std::uint64_t lane, std::uint64_t index, bool block) {
    return Proof{work.job, work.generation, lane, nonce_of(index), block, work.epoch};
}

using Taken = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What a hub's loss observer heard, in order. Thread-safe.
struct Losses {
    std::mutex mutex;
    std::vector<Loss> heard;  // guarded by mutex

    LossObserver observer() {
        return [this](const Loss& loss) {
            const std::lock_guard guard(mutex);
            heard.push_back(loss);
        };
    }
    std::vector<Loss> all() {
        const std::lock_guard guard(mutex);
        return heard;
    }
    // How many were heard of this kind and reason.
    std::size_t count(bool block, status::LossReason reason) {
        const std::lock_guard guard(mutex);
        return static_cast<std::size_t>(
            std::count_if(heard.begin(), heard.end(),
                          [&](const Loss& l) { return l.block == block && l.reason == reason; }));
    }
};

// Empties one kind of queue through pop; (lane, nonce index) in pop order.
inline Taken drain(Hub& hub, bool blocks) {
    Taken taken;
    std::size_t cursor = 0;
    while (auto proof = hub.pop(blocks, cursor)) {
        EXPECT_EQ(proof->block, blocks);
        taken.emplace_back(proof->lane, index_of(proof->nonce));
    }
    return taken;
}

}  // namespace velmora_algo_tamberline::rig::hub_test
