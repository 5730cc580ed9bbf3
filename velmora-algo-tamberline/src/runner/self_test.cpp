/*
 * Checks a GPU's kernels against answers worked out on the CPU. known_answers hashes a fixed
 * window of nonces and sets the share target so that a known few of them are shares. self_test
 * then selects each kernel in turn, and test_kernel scans the same window and compares the
 * reported nonces with the expected ones in both directions. The answers are only read once built,
 * so one set can serve several devices.
 */
#include "runner/self_test.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "protocol/submit.hpp"

namespace velmora_algo_tamberline::runner {

using protocol::Job;
using protocol::Uint256;

KnownAnswers known_answers() {
    KnownAnswers answers;
    Job& job = answers.job;
    job.id = "self-test";
    for (std::size_t i = 0; i < job.miner.size(); ++i) {
        // The cast keeps the low byte, so the pattern is the same in every run: i = 1 gives 0xA5 ^
        // 29 = 0xB8.
        job.miner[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 29));
    }
    for (std::size_t i = 0; i < job.challenge.size(); ++i) {
        job.challenge[i] = static_cast<std::uint8_t>(0x3C ^ (i * 53));
    }
    // 2^32 - 2^15: half the window below a multiple of 2^32, half above.
    answers.first[28] = 0xFF;
    // Bytes 28 to 31 are the low word, most significant byte first: FF FF 80 00. Offset 32768
    // therefore carries into byte 27.
    answers.first[29] = 0xFF;
    answers.first[30] = 0x80;
    job.nonce_start = answers.first;
    job.nonce_end.fill(0xFF);

    std::vector<std::pair<protocol::Digest, Uint256>> digests;
    digests.reserve(SELF_TEST_NONCES);
    for (std::uint32_t offset = 0; offset < SELF_TEST_NONCES; ++offset) {
        // Dereferenced without a test because the window ends just above 2^32, far below the top
        // of the 256-bit range.
        const Uint256 nonce = *protocol::advance(answers.first, offset);
        digests.emplace_back(Job::hash(job, nonce), nonce);
    }
    // Pairs compare by digest first, so this puts the 17th smallest digest at index 16 and the 16
    // smaller ones before it, in no particular order. A full sort is not needed.
    std::nth_element(digests.begin(), digests.begin() + SELF_TEST_SHARES, digests.end());
    // Strictly below the next digest: exactly the smallest ones are shares.
    std::copy(digests[SELF_TEST_SHARES].first.begin(), digests[SELF_TEST_SHARES].first.end(),
              job.share_target.begin());
    job.target = job.share_target;
    for (std::size_t i = 0; i < SELF_TEST_SHARES; ++i) {
        answers.shares.push_back(digests[i].second);
    }
    // The shares were collected in no useful order, and the binary search in test_kernel needs
    // them ascending by nonce.
    std::sort(answers.shares.begin(), answers.shares.end());
    return answers;
}

namespace {

// The known-answer window on the kernel in use.
velmora_runtime::Result<void> test_kernel(Device& device, std::uint64_t ordinal,
                                          const KnownAnswers& answers) {
    std::set<Uint256> reported;
    Uint256 base = answers.first;
    std::uint32_t left = SELF_TEST_NONCES;
    while (left > 0) {
        // A scan may cover less than it was asked for. One that stops at the multiple of 2^32
        // covers 32768 nonces, and the next pass starts there with 32768 left.
        auto scanned = device.scan(Job::message(answers.job, base), answers.job.share_target, left);
        if (!scanned) {
            return std::unexpected(scanned.error());
        }
        for (const std::uint32_t offset : scanned->hits) {
            reported.insert(*protocol::advance(base, offset));
        }
        // Zero progress would repeat this loop forever, and more than `left` would wrap the
        // unsigned subtraction below.
        if (scanned->covered == 0 || scanned->covered > left) {
            return velmora_runtime::fail(
                fmt::format("GPU {}: self-test failed: a {} scan covered {} of {} nonces", ordinal,
                            device.kernel(), scanned->covered, left));
        }
        base = *protocol::advance(base, scanned->covered);
        left -= scanned->covered;
    }
    for (const Uint256& nonce : reported) {
        if (!std::binary_search(answers.shares.begin(), answers.shares.end(), nonce)) {
            return velmora_runtime::fail(fmt::format(
                "GPU {}: self-test failed: kernel {} reported nonce {}, which is no share", ordinal,
                device.kernel(), protocol::to_hex(nonce)));
        }
    }
    for (const Uint256& nonce : answers.shares) {
        if (!reported.contains(nonce)) {
            return velmora_runtime::fail(
                fmt::format("GPU {}: self-test failed: kernel {} missed the share at nonce {}",
                            ordinal, device.kernel(), protocol::to_hex(nonce)));
        }
    }
    return {};
}

}  // namespace

velmora_runtime::Result<void> self_test(Device& device, std::uint64_t ordinal,
                                        const KnownAnswers& answers) {
    // The start-up timing may pick any of them, on this GPU or a later one of its kind.
    const std::string in_use(device.kernel());
    for (const std::string_view kernel : velmora_tamberline_cuda::device::KERNEL_TEXTS) {
        if (auto selected = device.select(kernel); !selected) {
            return selected;
        }
        if (auto tested = test_kernel(device, ordinal, answers); !tested) {
            return tested;
        }
    }
    // Reached only when all kernels pass: a failed test returns earlier with the kernel under test
    // still selected. An error in switching back becomes the result of the self-test.
    return device.select(in_use);
}

}  // namespace velmora_algo_tamberline::runner
