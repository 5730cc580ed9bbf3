#pragma once

#include <cstdint>

#include "kernels/entries.cuh"
#include "protocol/job.hpp"
#include "runner/gpu.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// Nonces the self-test scans, and how many of them its target makes shares.
inline constexpr std::uint32_t SELF_TEST_NONCES = 65536;
inline constexpr std::size_t SELF_TEST_SHARES = 16;
// The kernels every self-test goes through: each entry of the image.
inline constexpr std::size_t SELF_TEST_KERNELS = velmora_tamberline_cuda::ENTRY_COUNT;

// A job of fixed bytes whose share target the CPU chose so that exactly SELF_TEST_SHARES of the
// SELF_TEST_NONCES nonces from `first` are shares, and which those are.
struct KnownAnswers {
    protocol::Job job;
    protocol::Uint256 first{};
    std::vector<protocol::Uint256> shares;  // ascending
};

// The self-test's job. Its window crosses a multiple of 2^32, where the kernels that vary only
// the low nonce word must stop and the next launch must carry into the word above.
KnownAnswers known_answers();

// Scans the known-answer window on `device` (opened, tuned, nothing in flight) with every kernel
// of the image in turn and compares what each reports with what the CPU computed: a missed share
// fails with "GPU {}: self-test failed: kernel {} missed the share at nonce {}", a reported nonce
// that is no share with "GPU {}: self-test failed: kernel {} reported nonce {}, which is no
// share"; a scan or kernel-change error is returned unchanged. The kernel in use before is in use
// again after a pass.
velmora_runtime::Result<void> self_test(Device& device, std::uint64_t ordinal,
                                        const KnownAnswers& answers);

}  // namespace velmora_algo_tamberline::runner
