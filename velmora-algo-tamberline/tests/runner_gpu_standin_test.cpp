// The GPU worker with the real scanner on the CPU stand-in driver (functional mode, so every hit
// is real): each test runs in a child process with its own driver settings, the worker on a
// thread of its own while the test takes the shares out of the hub as the pool conversation would.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runner/gpu.hpp"
#include "runner_test_support.hpp"
#include "velmora_cpu_driver/child_test.hpp"
#include "velmora_cpu_driver/hooks.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using namespace std::chrono_literals;
using protocol::Job;
using protocol::Uint256;
using test::eventually;
using test::number;
using Settings = std::vector<std::pair<std::string, std::string>>;

// One multiprocessor: the tuning's timing launches stay at a few thousand nonces each.
const Settings SMALL_DEVICE{{"VELMORA_STANDIN_SMS", "1"}};

// One hash in 1024 is a share; the challenge differs by `variant`.
Job job_over(std::uint64_t start, std::uint64_t count, std::uint8_t variant = 0) {
    Job job;
    job.id = "job-" + std::to_string(variant);
    for (std::size_t i = 0; i < job.challenge.size(); ++i) {
        job.challenge[i] = static_cast<std::uint8_t>(0x40 + i + variant);
    }
    for (std::size_t i = 0; i < job.miner.size(); ++i) {
        job.miner[i] = static_cast<std::uint8_t>(0x11 + i);
    }
    job.share_target = Uint256{};
    job.share_target[1] = 0x40;
    job.target = Uint256{};
    job.nonce_start = number(start);
    job.nonce_end = number(start + count - 1);
    return job;
}

// Every nonce of the job's range whose hash is a share, by the CPU.
std::set<Uint256> cpu_shares(const Job& job, std::uint64_t start, std::uint64_t count) {
    std::set<Uint256> shares;
    for (std::uint64_t n = start; n < start + count; ++n) {
        if (protocol::below(Job::hash(job, number(n)), job.share_target)) {
            shares.insert(number(n));
        }
    }
    return shares;
}

// A worker on its own thread and the shares it offered, taken out of the hub as they come.
class WorkerRun {
  public:
    explicit WorkerRun(Cli cli)
        : cli_(std::move(cli)),
          hub_(rig::Hub::create({0})),
          board_({.miner_version = "test"}, velmora_runtime::Instant{}, hub_->gpus, hub_->accepted,
                 hub_->dropped) {}

    rig::Hub& hub() { return *hub_; }
    // What the board counted: the figure the console and the status API print.
    std::uint64_t hashes() const {
        return board_.snapshot(velmora_runtime::Instant{}).gpus.at(0).hashes;
    }

    void start() {
        worker_ = std::thread([this] {
            result_ = gpu(cli_, 0, *hub_, board_, stop_,
                          GpuSeams::system(velmora_runtime::Console::discard()));
            ended_ = true;
        });
    }

    // Takes shares out until `done` holds or the worker has ended (or 60 s pass), then stops
    // and joins the worker.
    velmora_runtime::Result<void> finish(const std::function<bool()>& done) {
        EXPECT_TRUE(eventually(
            [&] {
                take();
                return done() || ended_.load();
            },
            60s));
        stop_ = true;
        worker_.join();
        take();
        return result_;
    }

    // Shares taken so far, by the job's challenge byte 0 and nonce.
    std::map<std::uint8_t, std::vector<Uint256>> shares;

  private:
    void take() {
        std::size_t cursor = 0;
        while (auto proof = hub_->pop(false, cursor)) {
            shares[proof->job->challenge[0]].push_back(proof->nonce);
        }
    }

    Cli cli_;
    std::shared_ptr<rig::Hub> hub_;
    status::Board board_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    velmora_runtime::Result<void> result_;
    std::thread worker_;
};

Cli cli_with(std::uint32_t batch, std::vector<std::string> options = {}) {
    Cli cli;
    cli.batch = batch;
    for (const auto& option : options) {
        if (option == "--no-tune") {
            cli.no_tune = true;
        } else {
            cli.kernel = option;
        }
    }
    return cli;
}

TEST(GpuOnStandIn, OffersExactlyTheSharesOfACpuScanOfTheSlice) {
    // The range crosses a multiple of 2^32, where the low-word kernels cut a batch short while
    // the next one is queued.
    const std::uint64_t start = (1ull << 32) - 25000;
    const std::uint64_t count = 50000;
    const Job job = job_over(start, count);
    const std::set<Uint256> expected = cpu_shares(job, start, count);
    ASSERT_GT(expected.size(), 20u);
    ASSERT_LT(expected.size(), 64u) << "the hub's queue holds 64";
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {{"the fastest kernel", {}},
                          {"sha256", {"sha256"}},
                          {"prepared", {"prepared"}},
                          {"specialized", {"specialized"}},
                          {"one batch at a time", {"--no-tune"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velmora_cpu_driver::expect_in_child(SMALL_DEVICE, [&] {
            WorkerRun run(cli_with(4000, c.options));
            run.hub().publish(job);
            run.start();
            const auto result = run.finish([&] { return run.hub().exhausted(0); });
            ASSERT_TRUE(result) << result.error().report();
            EXPECT_EQ(run.hashes(), count) << "every nonce once";
            const auto& offered = run.shares[job.challenge[0]];
            EXPECT_EQ(std::set<Uint256>(offered.begin(), offered.end()), expected);
            EXPECT_EQ(offered.size(), expected.size()) << "no share twice";
            EXPECT_TRUE(velmora_cpu_driver::nothing_live(velmora_cpu_driver::live_resources()));
        });
    }
}

TEST(GpuOnStandIn, APauseAndAReplacedJobMidFlightLoseAndRepeatNothing) {
    const std::uint64_t count = 40000;
    const Job first = job_over(0, count, 0);
    const Job second = job_over(1000000, count, 1);
    velmora_cpu_driver::expect_in_child(SMALL_DEVICE, [&] {
        WorkerRun run(cli_with(3000));
        rig::Hub& hub = run.hub();
        hub.publish(first);
        run.start();
        // A pause while batches are queued, then the same job under a new id: the slice goes on.
        ASSERT_TRUE(eventually([&] { return run.hashes() >= 9000; }, 60s));
        hub.publish(std::nullopt);
        std::this_thread::sleep_for(30ms);
        Job again = first;
        again.id = "job-again";
        hub.publish(again);
        ASSERT_TRUE(eventually([&] { return hub.exhausted(0); }, 60s));
        EXPECT_EQ(run.hashes(), count) << "the slice was scanned once, without a hole";
        // A new job while the next batches are queued: its slice is scanned whole.
        hub.publish(second);
        const auto result = run.finish([&] { return hub.exhausted(0); });
        ASSERT_TRUE(result) << result.error().report();
        EXPECT_EQ(run.hashes(), 2 * count);
        const auto& offered = run.shares[second.challenge[0]];
        EXPECT_EQ(std::set<Uint256>(offered.begin(), offered.end()),
                  cpu_shares(second, 1000000, count));
        const std::set<Uint256> first_shares = cpu_shares(first, 0, count);
        for (const Uint256& nonce : run.shares[first.challenge[0]]) {
            EXPECT_TRUE(first_shares.contains(nonce));
        }
        EXPECT_TRUE(velmora_cpu_driver::nothing_live(velmora_cpu_driver::live_resources()));
    });
}

TEST(GpuOnStandIn, AnOperatorPauseStopsLaunchesAndTheResumeLosesAndRepeatsNoNonce) {
    const std::uint64_t start = 7;
    const std::uint64_t count = 400000;
    Job job = job_over(start, count, 3);
    job.share_target[1] = 0x04;  // one hash in 16384: few shares over a long slice
    const std::set<Uint256> expected = cpu_shares(job, start, count);
    ASSERT_GT(expected.size(), 5u);
    ASSERT_LT(expected.size(), 64u) << "the hub's queue holds 64";
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    for (const Case& c :
         {Case{"batches queued ahead", {}}, Case{"one batch at a time", {"--no-tune"}}}) {
        SCOPED_TRACE(c.name);
        velmora_cpu_driver::expect_in_child(SMALL_DEVICE, [&] {
            WorkerRun run(cli_with(3000, c.options));
            rig::Hub& hub = run.hub();
            hub.publish(job);
            run.start();
            ASSERT_TRUE(eventually([&] { return run.hashes() >= 30000; }, 60s));
            ASSERT_TRUE(hub.hold(0, rig::Hold::paused));
            // The batches in flight are taken in; then nothing more is launched.
            std::uint64_t settled = 0;
            ASSERT_TRUE(eventually(
                [&] {
                    const std::uint64_t before = run.hashes();
                    std::this_thread::sleep_for(250ms);
                    settled = run.hashes();
                    return settled == before;
                },
                60s));
            EXPECT_LT(settled, count) << "the pause came before the slice was used up";
            EXPECT_FALSE(hub.exhausted(0));
            EXPECT_FALSE(hub.work_used_up()) << "a paused lane with work left is not used up";
            ASSERT_TRUE(hub.unhold(0, rig::Hold::paused));
            const auto result = run.finish([&] { return hub.exhausted(0); });
            ASSERT_TRUE(result) << result.error().report();
            EXPECT_EQ(run.hashes(), count) << "every nonce once, across the pause";
            const auto& offered = run.shares[job.challenge[0]];
            EXPECT_EQ(std::set<Uint256>(offered.begin(), offered.end()), expected);
            EXPECT_EQ(offered.size(), expected.size()) << "no share twice";
        });
    }
}

// Fails the 1st, 2nd, 3rd ... driver call of a whole worker run (opening, tuning, batches) until
// one gets through; each failure ends the worker with that call's error and leaves nothing live.
TEST(GpuOnStandIn, AFailureAtAnyDriverCallEndsTheWorkerAndReleasesEverything) {
    const Job job = job_over(0, 6000);
    const std::string unavailable = "CUDA_ERROR_DEVICE_UNAVAILABLE (46)";
    bool completed = false;
    for (int call = 1; call <= 300 && !completed; ++call) {
        SCOPED_TRACE("driver call " + std::to_string(call));
        Settings settings = SMALL_DEVICE;
        settings.emplace_back("VELMORA_STANDIN_FAIL_NTH", std::to_string(call) + ":46");
        const auto outcome = velmora_cpu_driver::in_child(settings, [&] {
            WorkerRun run(cli_with(1500, {"specialized"}));
            run.hub().publish(job);
            run.start();
            // The worker either ends on the failure or scans the whole slice (a failure in the
            // releases after that is the driver's, and ends the loop).
            const auto result = run.finish([&] { return run.hub().exhausted(0); });
            if (result) {
                return run.hashes() == 6000 ? 0 : 4;
            }
            if (!velmora_cpu_driver::nothing_live(velmora_cpu_driver::live_resources())) {
                return 3;
            }
            return result.error().report().find(unavailable) != std::string::npos ? 1 : 5;
        });
        ASSERT_EQ(outcome.signal, 0);
        ASSERT_TRUE(outcome.exit_status == 0 || outcome.exit_status == 1)
            << "status " << outcome.exit_status;
        completed = outcome.exit_status == 0;
    }
    EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
