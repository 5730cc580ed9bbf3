#include "runner/gpu.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner_test_support.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using namespace std::chrono_literals;
using protocol::Job;
using protocol::Uint256;
using test::number;
using test::top_minus;
using test::VirtualClock;
using velmora_runtime::Result;
using velmora_tamberline_cuda::device::ScanResult;

// One scan the worker asked for.
struct Launch {
    protocol::Message message;
    Uint256 target;
    std::uint32_t count;

    Uint256 base() const {
        Uint256 nonce{};
        std::copy_n(message.begin() + 20, 32, nonce.begin());
        return nonce;
    }
};

// What the scripted GPU reports and what it was asked.
struct Script {
    std::string name = "Scripted GPU";
    std::string kernel = "specialized";
    std::uint32_t threads = 128;
    std::uint32_t batch_cap = 1048576;
    Result<void> autotune_result;
    std::optional<std::uint32_t> autotuned_with;
    std::vector<Launch> launches;
    // Answers each launch once it is recorded; unset: every nonce covered, no hits.
    std::function<Result<ScanResult>(const Launch&)> answer;
};

class ScriptedDevice final : public Device {
  public:
    explicit ScriptedDevice(Script& script) : script_(script) {}

    Result<void> autotune(std::uint32_t batch) override {
        script_.autotuned_with = batch;
        if (script_.autotune_result) {
            script_.batch_cap = std::min(script_.batch_cap, batch);
        }
        return script_.autotune_result;
    }
    Result<ScanResult> scan(const protocol::Message& message, const Uint256& target,
                            std::uint32_t count) override {
        script_.launches.push_back(Launch{message, target, count});
        if (script_.answer) {
            return script_.answer(script_.launches.back());
        }
        return ScanResult{.hits = {}, .covered = count};
    }
    std::string_view name() const override { return script_.name; }
    std::string_view kernel() const override { return script_.kernel; }
    std::uint32_t threads() const override { return script_.threads; }
    std::uint32_t batch_cap() const override { return script_.batch_cap; }

  private:
    Script& script_;
};

// A job with distinct miner and challenge bytes; every hash is a share, none a block.
Job job_over(std::uint64_t start, std::uint64_t end) {
    Job job;
    job.id = "job-1";
    for (std::size_t i = 0; i < job.challenge.size(); ++i) {
        job.challenge[i] = static_cast<std::uint8_t>(0x21 + i);
    }
    for (std::size_t i = 0; i < job.miner.size(); ++i) {
        job.miner[i] = static_cast<std::uint8_t>(0x01 + i);
    }
    job.share_target.fill(0xFF);
    job.nonce_start = number(start);
    job.nonce_end = number(end);
    return job;
}

// One worker on the calling thread with a scripted device, a virtual clock and a recorded
// console. Unless a test says otherwise, the worker is stopped the first time it idles.
struct Bench {
    explicit Bench(std::vector<std::uint64_t> gpus = {0}) : hub(rig::Hub::create(std::move(gpus))) {
        cli.batch = 10;
        cli.kernel.reset();
        clock->on_sleep = [this](int) { stop = true; };
    }

    GpuSeams seams() {
        return GpuSeams{
            .open = [this](std::uint64_t ordinal) -> DeviceResult {
                opened.push_back("open " + std::to_string(ordinal));
                return open_result(std::make_unique<ScriptedDevice>(script));
            },
            .open_config = [this](std::uint64_t ordinal, std::string_view kernel,
                                  std::uint32_t threads) -> DeviceResult {
                opened.push_back("open_config " + std::to_string(ordinal) + " " +
                                 std::string(kernel) + " " + std::to_string(threads));
                script.kernel = kernel;
                script.threads = threads;
                return open_result(std::make_unique<ScriptedDevice>(script));
            },
            .clock = clock,
            .console = velmora_runtime::Console(
                [this](std::string_view line) {
                    lines.emplace_back(line);
                    if (on_line) {
                        on_line(line);
                    }
                    return true;
                },
                [](std::string_view) { return true; }),
        };
    }

    DeviceResult open_result(std::unique_ptr<Device> device) {
        if (open_error) {
            return std::unexpected(*open_error);
        }
        return device;
    }

    Result<void> run(std::size_t lane = 0) { return gpu(cli, lane, *hub, stop, seams()); }

    std::vector<Uint256> bases() const {
        std::vector<Uint256> all;
        for (const Launch& launch : script.launches) {
            all.push_back(launch.base());
        }
        return all;
    }
    std::vector<std::uint32_t> counts() const {
        std::vector<std::uint32_t> all;
        for (const Launch& launch : script.launches) {
            all.push_back(launch.count);
        }
        return all;
    }

    Cli cli;
    Script script;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<rig::Hub> hub;
    std::atomic<bool> stop{false};
    std::optional<velmora_runtime::Error> open_error;
    std::vector<std::string> opened;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> on_line;
};

std::vector<rig::Proof> drain(rig::Hub& hub, bool blocks) {
    std::vector<rig::Proof> proofs;
    std::size_t cursor = 0;
    while (auto proof = hub.pop(blocks, cursor)) {
        proofs.push_back(std::move(*proof));
    }
    return proofs;
}

TEST(Gpu, OpensTheDeviceAsTheOptionsSay) {
    struct Case {
        const char* name;
        std::function<void(Cli&)> options;
        std::vector<std::string> opened;
        std::optional<std::uint32_t> autotuned_with;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"the device's own kernel, tuned to --batch",
         [](Cli& cli) { cli.batch = 5000; },
         {"open 7"},
         5000,
         {"GPU 7: Scripted GPU\n"}},
        {"--no-tune keeps the compiled cap",
         [](Cli& cli) {
             cli.batch = 5000;
             cli.no_tune = true;
             cli.debug = true;
         },
         {"open 7"},
         std::nullopt,
         {"GPU 7: Scripted GPU\n", "GPU 7: kernel=specialized threads=128 batch=5000\n"}},
        {"--kernel opens that kernel with --threads and never tunes",
         [](Cli& cli) {
             cli.batch = 2000000;
             cli.kernel = "prepared";
             cli.threads = 64;
             cli.debug = true;
         },
         {"open_config 7 prepared 64"},
         std::nullopt,
         {"GPU 7: Scripted GPU\n", "GPU 7: kernel=prepared threads=64 batch=1048576\n"}},
        {"debug shows the tuned cap",
         [](Cli& cli) {
             cli.batch = 3000;
             cli.debug = true;
         },
         {"open 7"},
         3000,
         {"GPU 7: Scripted GPU\n", "GPU 7: kernel=specialized threads=128 batch=3000\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench({2, 7});
        c.options(bench.cli);
        bench.stop = true;  // open, report, and return before the first pass
        EXPECT_TRUE(bench.run(1));
        EXPECT_EQ(bench.opened, c.opened);
        EXPECT_EQ(bench.script.autotuned_with, c.autotuned_with);
        EXPECT_EQ(bench.lines, c.lines);
        EXPECT_TRUE(bench.script.launches.empty());
    }
}

TEST(Gpu, OpeningErrorsAreReturnedUnchanged) {
    const velmora_runtime::Error failure("cuModuleLoad failed", {"cause"});
    {
        SCOPED_TRACE("open");
        Bench bench;
        bench.open_error = failure;
        const auto result = bench.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), failure);
        EXPECT_TRUE(bench.lines.empty());
    }
    {
        SCOPED_TRACE("autotune");
        Bench bench;
        bench.script.autotune_result = std::unexpected(failure);
        bench.hub->publish(job_over(0, 99));
        const auto result = bench.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), failure);
        EXPECT_TRUE(bench.script.launches.empty());
    }
}

TEST(Gpu, WalksItsSliceInBatchesUntilUsedUp) {
    struct Case {
        const char* name;
        Job job;
        std::vector<std::uint64_t> gpus;
        std::size_t lane;
        std::uint32_t batch;
        std::uint32_t most_covered;  // the device covers at most this many per scan
        std::vector<Uint256> bases;
        std::vector<std::uint32_t> counts;
    };
    const Case cases[] = {
        {"the last of three slices",
         job_over(100, 109),
         {0, 1, 2},
         2,
         3,
         1000,
         {number(106), number(109)},
         {3, 1}},
        {"the first of three slices",
         job_over(100, 109),
         {0, 1, 2},
         0,
         2,
         1000,
         {number(100), number(102)},
         {2, 1}},
        {"a slice of one nonce", job_over(0, 2), {4, 5, 6}, 1, 8, 1000, {number(1)}, {1}},
        {"a device that covers less than asked",
         job_over(0, 9),
         {0},
         0,
         4,
         3,
         {number(0), number(3), number(6), number(9)},
         {4, 4, 4, 1}},
        {"a slice ending at the largest nonce",
         [] {
             Job job = job_over(0, 0);
             job.nonce_start = top_minus(4);
             job.nonce_end = top_minus(0);
             return job;
         }(),
         {0},
         0,
         2,
         1000,
         {top_minus(4), top_minus(2), top_minus(0)},
         {2, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(c.gpus);
        bench.cli.batch = c.batch;
        bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
            return ScanResult{.hits = {}, .covered = std::min(launch.count, c.most_covered)};
        };
        bench.hub->publish(c.job);
        EXPECT_TRUE(bench.run(c.lane));
        EXPECT_EQ(bench.bases(), c.bases);
        EXPECT_EQ(bench.counts(), c.counts);
        for (const Launch& launch : bench.script.launches) {
            EXPECT_TRUE(std::equal(c.job.miner.begin(), c.job.miner.end(), launch.message.begin()));
            EXPECT_TRUE(std::equal(c.job.challenge.begin(), c.job.challenge.end(),
                                   launch.message.begin() + 52));
            EXPECT_EQ(launch.target, c.job.share_target);
        }
        std::uint64_t covered = 0;
        for (const std::uint32_t count : bench.counts()) {
            covered += std::min(count, c.most_covered);
        }
        EXPECT_EQ(bench.hub->hashes.load(), covered);
        for (std::size_t lane = 0; lane < c.gpus.size(); ++lane) {
            EXPECT_EQ(bench.hub->exhausted(lane), lane == c.lane) << "lane " << lane;
        }
    }
}

TEST(Gpu, ANewGenerationRestartsTheSliceOnlyWhenItsNoncesChanged) {
    const Job first = job_over(0, 999);
    struct Case {
        const char* name;
        std::optional<Job> next;  // published during the second scan; none: a pause
        std::vector<Uint256> bases;
    };
    const auto changed = [&](const std::function<void(Job&)>& change) {
        Job job = first;
        change(job);
        return job;
    };
    const Case cases[] = {
        {"a new id",
         changed([](Job& job) { job.id = "job-2"; }),
         {number(0), number(10), number(20), number(30)}},
        {"new targets",
         changed([](Job& job) {
             job.share_target[0] = 0x7F;
             job.target[0] = 0x01;
         }),
         {number(0), number(10), number(20), number(30)}},
        {"a new clean flag",
         changed([](Job& job) { job.clean_jobs = true; }),
         {number(0), number(10), number(20), number(30)}},
        {"a pause, then the same job under a new id",
         std::nullopt,
         {number(0), number(10), number(20), number(30)}},
        {"a new challenge",
         changed([](Job& job) { job.challenge[31] ^= 1; }),
         {number(0), number(10), number(0), number(10)}},
        {"a new miner",
         changed([](Job& job) { job.miner[0] ^= 1; }),
         {number(0), number(10), number(0), number(10)}},
        {"a new range",
         changed([](Job& job) { job.nonce_start = number(500); }),
         {number(0), number(10), number(500), number(510)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.hub->publish(first);
        bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
            if (bench.script.launches.size() == 2) {
                bench.hub->publish(c.next);
            }
            if (bench.script.launches.size() == 4) {
                bench.stop = true;
            }
            return ScanResult{.hits = {}, .covered = launch.count};
        };
        // During the pause the worker idles; the job comes back under a new id.
        bench.clock->on_sleep = [&](int) {
            bench.hub->publish(changed([](Job& job) { job.id = "job-3"; }));
        };
        EXPECT_TRUE(bench.run());
        EXPECT_EQ(bench.bases(), c.bases);
        EXPECT_EQ(bench.clock->sleeps(), c.next ? 0 : 1);
    }
}

TEST(Gpu, AUsedUpSliceStaysUsedUpUnderANewId) {
    Bench bench;
    Job job = job_over(0, 1);
    bench.hub->publish(job);
    bench.clock->on_sleep = [&](int sleeps) {
        EXPECT_TRUE(bench.hub->exhausted(0));
        if (sleeps == 1) {
            job.id = "job-2";
            bench.hub->publish(job);  // resets the flag; the worker sets it again
            EXPECT_FALSE(bench.hub->exhausted(0));
        } else {
            bench.stop = true;
        }
    };
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.bases(), std::vector<Uint256>{number(0)});
    EXPECT_EQ(bench.clock->sleeps(), 2);
}

TEST(Gpu, WithoutAJobItIdlesUntilOneArrives) {
    Bench bench;
    bench.clock->on_sleep = [&](int sleeps) {
        EXPECT_TRUE(bench.script.launches.empty());
        if (sleeps == 3) {
            bench.hub->publish(job_over(40, 49));
        }
    };
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        bench.stop = true;
        return ScanResult{.hits = {}, .covered = launch.count};
    };
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.bases(), std::vector<Uint256>{number(40)});
    EXPECT_EQ(bench.clock->elapsed(), 15ms) << "three idle pauses of 5 ms";
}

TEST(Gpu, OffersEveryVerifiedHitWithItsBlockFlag) {
    Bench bench({4, 9});
    bench.cli.batch = 100;
    Job job = job_over(0, 999);
    job.target = number(0);
    job.target[0] = 0x80;  // about one hash in two is a block candidate
    bench.hub->publish(job);
    const std::vector<std::uint32_t> offsets{0, 1, 2, 3, 5, 8, 13, 21};
    // Stopped at the second scan: the hub refuses offers once stop is set.
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        if (bench.script.launches.size() == 2) {
            bench.stop = true;
            return ScanResult{.hits = {}, .covered = launch.count};
        }
        return ScanResult{.hits = offsets, .covered = launch.count};
    };
    ASSERT_TRUE(bench.run(1));
    ASSERT_EQ(bench.bases(), (std::vector<Uint256>{number(500), number(600)}));

    std::vector<std::uint64_t> blocks;
    std::vector<std::uint64_t> ordinary;
    for (const std::uint32_t offset : offsets) {
        const bool block = protocol::below(Job::hash(job, number(500 + offset)), job.target);
        (block ? blocks : ordinary).push_back(500 + offset);
    }
    ASSERT_FALSE(blocks.empty()) << "the sample needs both kinds";
    ASSERT_FALSE(ordinary.empty()) << "the sample needs both kinds";

    const auto check = [&](const std::vector<rig::Proof>& proofs, bool block,
                           const std::vector<std::uint64_t>& nonces) {
        ASSERT_EQ(proofs.size(), nonces.size());
        for (std::size_t i = 0; i < proofs.size(); ++i) {
            EXPECT_EQ(proofs[i].nonce, number(nonces[i]));
            EXPECT_EQ(proofs[i].block, block);
            EXPECT_EQ(proofs[i].lane, 1u);
            EXPECT_EQ(proofs[i].generation, 1u);
            ASSERT_TRUE(proofs[i].job);
            EXPECT_EQ(proofs[i].job->id, "job-1");
            EXPECT_EQ(proofs[i].job->nonce_start, number(500)) << "the lane's slice";
        }
    };
    check(drain(*bench.hub, true), true, blocks);
    check(drain(*bench.hub, false), false, ordinary);
}

// The first offset from 0 whose nonce's hash is (or is not) below the share target.
std::uint32_t first_offset(const Job& job, std::uint32_t from, bool share) {
    for (std::uint32_t offset = from;; ++offset) {
        const bool below = protocol::below(Job::hash(job, number(offset)), job.share_target);
        if (below == share) {
            return offset;
        }
    }
}

TEST(Gpu, AHitTheCpuRefusesEndsTheWorkerKeepingEarlierShares) {
    Bench bench;
    bench.cli.batch = 1000;
    Job job = job_over(0, 999);
    job.share_target = number(0);
    job.share_target[0] = 0x80;  // half of all hashes are shares
    bench.hub->publish(job);
    const std::uint32_t good = first_offset(job, 0, true);
    const std::uint32_t bad = first_offset(job, good + 1, false);
    const std::uint32_t later = first_offset(job, bad + 1, true);
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        return ScanResult{.hits = {good, bad, later}, .covered = launch.count};
    };
    const auto result = bench.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "CUDA/CPU hash mismatch");
    EXPECT_TRUE(result.error().causes().empty());
    EXPECT_EQ(bench.script.launches.size(), 1u);
    const auto offered = drain(*bench.hub, false);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].nonce, number(good));
}

TEST(Gpu, HitsOfAJobReplacedDuringTheScanAreDropped) {
    Bench bench;
    Job old_job = job_over(0, 999);
    old_job.share_target = number(0);  // no hash meets it: checking a hit would fail
    Job new_job = job_over(2000, 2999);
    new_job.challenge[0] ^= 0xFF;
    bench.hub->publish(old_job);
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        if (bench.script.launches.size() == 1) {
            bench.hub->publish(new_job);
            return ScanResult{.hits = {0, 3}, .covered = launch.count};
        }
        bench.stop = true;
        return ScanResult{.hits = {}, .covered = launch.count};
    };
    EXPECT_TRUE(bench.run());
    ASSERT_EQ(bench.bases(), (std::vector<Uint256>{number(0), number(2000)}));
    EXPECT_EQ(bench.script.launches[1].message[52], new_job.challenge[0]);
    EXPECT_EQ(bench.hub->hashes.load(), 20u) << "the dropped batch still counts as scanned";
    EXPECT_TRUE(bench.hub->queues_empty());
}

TEST(Gpu, FailuresOfTheJobOrTheDeviceEndTheWorker) {
    struct Case {
        const char* name;
        Job job;
        std::vector<std::uint64_t> gpus;
        std::optional<velmora_runtime::Error> scan_error;
        std::string message;
        std::size_t launches;
    };
    const Case cases[] = {
        {"a range smaller than the GPU count",
         job_over(5, 5),
         {0, 1},
         std::nullopt,
         "nonce range too small for GPUs",
         0},
        {"a scan error",
         job_over(0, 99),
         {0},
         velmora_runtime::Error("cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED (719)"),
         "cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED (719)",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(c.gpus);
        bench.hub->publish(c.job);
        bench.script.answer = [&](const Launch&) -> Result<ScanResult> {
            return std::unexpected(*c.scan_error);
        };
        const auto result = bench.run(c.gpus.size() - 1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(bench.script.launches.size(), c.launches);
        EXPECT_FALSE(bench.stop.load()) << "the worker never sets stop itself";
    }
}

TEST(Gpu, AHitPastTheLargestNonceIsAnInternalError) {
    Bench bench;
    Job job = job_over(0, 0);
    job.nonce_start = top_minus(1);
    job.nonce_end = top_minus(0);
    bench.hub->publish(job);
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        return ScanResult{.hits = {2}, .covered = launch.count};
    };
    try {
        static_cast<void>(bench.run());
        FAIL() << "expected an exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "bounded offset");
    }
}

TEST(Gpu, PrintsItsRateEveryTenSeconds) {
    struct Case {
        const char* name;
        bool debug;
        std::uint64_t dropped;
        std::vector<std::string> status;
    };
    const Case cases[] = {
        {"plain", false, 3, {"GPU 7: 0.800 MH/s; accepted 5\n"}},
        {"debug with drops",
         true,
         3,
         {"GPU 7: 0.800 MH/s; accepted 5\n",
          "GPU 7: ordinary shares dropped under backpressure 3\n"}},
        {"debug without drops", true, 0, {"GPU 7: 0.800 MH/s; accepted 5\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench({7});
        bench.cli.debug = c.debug;
        bench.cli.batch = 1000000;
        bench.hub->accepted[0] = 5;
        bench.hub->dropped[0] = c.dropped;
        bench.hub->publish(job_over(0, 1ull << 40));
        // Each scan of a million nonces takes 1.25 s.
        bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
            bench.clock->advance(1250ms);
            return ScanResult{.hits = {}, .covered = launch.count};
        };
        std::vector<std::size_t> launches_at_status;
        bench.on_line = [&](std::string_view line) {
            if (line.find("MH/s") != std::string_view::npos) {
                launches_at_status.push_back(bench.script.launches.size());
                bench.stop = launches_at_status.size() == 2;
            }
        };
        EXPECT_TRUE(bench.run());
        const std::size_t opening = c.debug ? 2 : 1;
        ASSERT_GE(bench.lines.size(), opening);
        std::vector<std::string> expected(bench.lines.begin(), bench.lines.begin() + opening);
        for (int window = 0; window < 2; ++window) {
            expected.insert(expected.end(), c.status.begin(), c.status.end());
        }
        EXPECT_EQ(bench.lines, expected);
        EXPECT_EQ(launches_at_status, (std::vector<std::size_t>{8, 16}))
            << "a line at the first pass after 10 s, then a new window";
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
