/*
 * Checks the start-up self-test of a GPU without needing one. `known_answers` supplies a job, a
 * window of nonces and the shares in it; `self_test` selects each kernel in turn, scans the window
 * and compares the hits. `CpuDevice` stands in for the GPU by hashing on the CPU, and can lose a
 * share, invent one or refuse a kernel. The tests first confirm the known answers by hashing the
 * window again, then that a faithful device passes with its chosen kernel restored, and that a
 * faulty one is reported with the kernel and nonce.
 */
#include "runner/self_test.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/submit.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using protocol::Job;
using protocol::Uint256;
using velmora_runtime::Result;
using velmora_tamberline_cuda::device::KernelChoice;
using velmora_tamberline_cuda::device::KernelTiming;
using velmora_tamberline_cuda::device::ScanResult;

// A GPU computed on the CPU: it stops each scan at the next multiple of 2^32, as the prepared
// and specialized kernels do, and can be told to forget one share or invent one with one kernel.
class CpuDevice final : public Device {
  public:
    // Left empty, it equals no nonce, so nothing is forgotten.
    std::optional<Uint256> forget;
    bool invent = false;
    std::string faulty_kernel = "specialized";  // where forget and invent apply
    std::optional<std::string> refused_kernel;  // select fails for it
    std::vector<std::string> selected;
    int scans = 0;

    // Works out the hits from the message alone, as a GPU would. It may cover fewer nonces than
    // asked for, and says so in `covered`; the caller must scan the rest itself.
    Result<ScanResult> scan(const protocol::Message& message, const Uint256& target,
                            std::uint32_t count) override {
        ++scans;
        const bool faulty = kernel_ == faulty_kernel;
        Job job;
        // The message holds the miner's 20 bytes, then the 32 of the nonce from byte 20, then the
        // 32 of the challenge from byte 52.
        std::copy_n(message.begin(), 20, job.miner.begin());
        std::copy_n(message.begin() + 52, 32, job.challenge.begin());
        Uint256 base{};
        std::copy_n(message.begin() + 20, 32, base.begin());
        // Numbers are big-endian, so the last four bytes are the low 32 bits.
        const std::uint32_t low = (std::uint32_t{base[28]} << 24) |
                                  (std::uint32_t{base[29]} << 16) | (std::uint32_t{base[30]} << 8) |
                                  base[31];
        // Needs 64 bits: with `low` at 0 the distance is 2^32 itself. With `low` at 0xFFFFFF00 it
        // is 256, so a request for 1000 nonces covers 256.
        const std::uint64_t to_boundary = (std::uint64_t{1} << 32) - low;
        const auto covered =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(count, to_boundary));
        ScanResult result{.hits = {}, .covered = covered};
        for (std::uint32_t offset = 0; offset < covered; ++offset) {
            // The offset stays below the boundary, so the addition cannot carry out of the low 32
            // bits and there is a value to dereference.
            const Uint256 nonce = *protocol::advance(base, offset);
            if (protocol::below(Job::hash(job, nonce), target) && (!faulty || nonce != forget)) {
                result.hits.push_back(offset);
            }
        }
        // Applies only to the scan that begins the window. The one after the boundary has another
        // base, so the false hit appears once.
        if (faulty && invent && base == known_answers_first) {
            result.hits.insert(result.hits.begin(), 1);  // offset 1 is no share here
        }
        return result;
    }
    Result<void> select(std::string_view kernel) override {
        // Recorded before the refusal, so the list shows what was asked for, not what succeeded.
        selected.emplace_back(kernel);
        if (kernel == refused_kernel) {
            return velmora_runtime::fail("cuModuleGetFunction failed");
        }
        kernel_ = kernel;
        return {};
    }
    Result<void> autotune(std::uint32_t, KernelChoice, const std::atomic<bool>&) override {
        return {};
    }
    // The self-test is expected to use `scan` alone. These calls fail so that a change to queued
    // batches shows up in the tests.
    Result<std::uint32_t> submit(const protocol::Message&, const Uint256&, std::uint32_t) override {
        return velmora_runtime::fail("not used");
    }
    Result<ScanResult> collect() override { return velmora_runtime::fail("not used"); }
    Result<void> wait(std::size_t) override { return velmora_runtime::fail("not used"); }
    Result<void> discard() override { return {}; }
    std::size_t depth() const override { return 1; }
    std::string_view name() const override { return "CPU"; }
    std::string_view kernel() const override { return kernel_; }
    std::uint32_t threads() const override { return 128; }
    // A batch could hold the whole window, so it is the 2^32 boundary alone that splits the scan
    // in two.
    std::uint32_t batch_cap() const override { return SELF_TEST_NONCES; }
    double measured_rate() const override { return 0; }
    const std::vector<KernelTiming>& timings() const override { return timings_; }
    std::string_view pci_bus_id() const override { return "0000:01:00.0"; }
    std::string_view uuid() const override { return "GPU-01000000-0000-0000-0000-000000000001"; }

    Uint256 known_answers_first{};

  private:
    std::string kernel_ = "prepared-aggressive";  // as the start-up timing left it
    std::vector<KernelTiming> timings_;
};

// Each share found must be among the answers and the counts must match; as the nonces are
// distinct, the two sets are then the same. The binary search needs the answers in ascending
// order.
TEST(SelfTest, KnownAnswersAreExactlyTheSharesOfTheWindow) {
    const KnownAnswers answers = known_answers();
    ASSERT_EQ(answers.shares.size(), SELF_TEST_SHARES);
    std::size_t shares = 0;
    for (std::uint32_t offset = 0; offset < SELF_TEST_NONCES; ++offset) {
        const Uint256 nonce = *protocol::advance(answers.first, offset);
        if (protocol::below(Job::hash(answers.job, nonce), answers.job.share_target)) {
            ++shares;
            EXPECT_TRUE(std::binary_search(answers.shares.begin(), answers.shares.end(), nonce));
        }
    }
    EXPECT_EQ(shares, SELF_TEST_SHARES);
}

// Every kernel of the image goes through the window, and the one the timing chose is in use
// again afterwards.
TEST(SelfTest, PassesAFaithfulGpuWithEveryKernel) {
    const KnownAnswers answers = known_answers();
    CpuDevice faithful;
    EXPECT_TRUE(self_test(faithful, 3, answers));
    std::vector<std::string> expected(velmora_tamberline_cuda::device::KERNEL_TEXTS.begin(),
                                      velmora_tamberline_cuda::device::KERNEL_TEXTS.end());
    ASSERT_EQ(expected.size(), SELF_TEST_KERNELS);
    expected.emplace_back("prepared-aggressive");
    EXPECT_EQ(faithful.selected, expected);
    EXPECT_EQ(faithful.kernel(), "prepared-aggressive");
    // The device stops at the boundary, so the self-test has to scan again from there; a single
    // scan per kernel would leave the end of the window untested.
    EXPECT_EQ(faithful.scans, 2 * static_cast<int>(SELF_TEST_KERNELS))
        << "the window crosses a multiple of 2^32 once per kernel";
}

TEST(SelfTest, NamesTheKernelAndWhatAFaultyGpuGotWrong) {
    const KnownAnswers answers = known_answers();
    // The kernels before the faulty one must pass, so the name in the message shows that the fault
    // was tied to the right kernel.
    for (const std::string& kernel : {std::string("sha256"), std::string("specialized-plain"),
                                      std::string("specialized-aggressive")}) {
        SCOPED_TRACE(kernel);
        {
            CpuDevice forgetful;
            forgetful.faulty_kernel = kernel;
            forgetful.forget = answers.shares[7];
            const auto tested = self_test(forgetful, 3, answers);
            ASSERT_FALSE(tested);
            EXPECT_EQ(tested.error().message(), "GPU 3: self-test failed: kernel " + kernel +
                                                    " missed the share at nonce " +
                                                    protocol::to_hex(answers.shares[7]));
        }
        {
            CpuDevice inventive;
            inventive.faulty_kernel = kernel;
            inventive.invent = true;
            inventive.known_answers_first = answers.first;
            const auto tested = self_test(inventive, 3, answers);
            ASSERT_FALSE(tested);
            EXPECT_EQ(tested.error().message(),
                      "GPU 3: self-test failed: kernel " + kernel + " reported nonce " +
                          protocol::to_hex(*protocol::advance(answers.first, 1)) +
                          ", which is no share");
        }
    }
    // A kernel that cannot be selected also fails the self-test, and the device's own error comes
    // back unchanged, without the GPU prefix.
    CpuDevice lacking;
    lacking.refused_kernel = "prepared-plain";
    const auto tested = self_test(lacking, 3, answers);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().message(), "cuModuleGetFunction failed");
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
