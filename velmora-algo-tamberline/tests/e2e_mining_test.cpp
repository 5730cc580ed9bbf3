// The whole miner against an in-process test pool, on GPUs of the CPU stand-in driver.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_pool.hpp"
#include "e2e_support.hpp"
#include "protocol/decoders.hpp"
#include "protocol/job.hpp"
#include "testpool/protocol.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_algo_tamberline::protocol::Job;
using velmora_algo_tamberline::protocol::Uint256;
using velmora_e2e::Exit;
using velmora_e2e::Miner;
using velmora_e2e::MinerOptions;
using velmora_e2e::one_in_power_of_two;
using velmora_e2e::SMALL_STANDIN_DEVICES;
using velmora_e2e::start_pool;
using velmora_e2e::WALLET;
using velmora_testpool::JobTemplate;
using velmora_testpool::Log;
using velmora_testpool::ProtocolPool;
using velmora_testpool::ShareRecord;
using velmora_testpool::Verdict;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Generous limits that only a hanging or broken run reaches; the sanitizer builds are slow.
constexpr auto SHARES_LIMIT = 60s;
constexpr auto EXIT_LIMIT = std::chrono::seconds(30);

Uint256 number(std::uint64_t low) {
    Uint256 value{};
    for (int i = 0; i < 8; ++i) {
        value[31 - i] = static_cast<std::uint8_t>(low >> (8 * i));
    }
    return value;
}

// Standard error without the lines about lost block candidates: with the easy block target of
// these tests some are always queued when the pool sends a job that voids the old work, or on
// their way when the run is stopped.
std::string without_candidate_losses(const std::string& err) {
    static const std::regex losses(R"(GPU \d+: (\d+ )?block candidates? lost: [^\n]*\n)");
    return std::regex_replace(err, losses, "");
}

// A share every 4096 hashes, a block candidate every 2^18; nonces from 1000 over a span no GPU
// count divides.
JobTemplate test_job() {
    JobTemplate job = velmora_testpool::default_job();
    job.share_target = one_in_power_of_two(12);
    job.target = one_in_power_of_two(18);
    job.nonce_start = number(1000);
    job.nonce_end = number(1000 + 3 * (1ull << 40) + 6);
    return job;
}

Job as_job(const JobTemplate& job) {
    Job parsed;
    parsed.miner = job.miner;
    parsed.challenge = job.challenge;
    parsed.share_target = job.share_target;
    parsed.target = job.target;
    parsed.nonce_start = job.nonce_start;
    parsed.nonce_end = job.nonce_end;
    return parsed;
}

std::uint64_t low_word(const Uint256& value) {
    std::uint64_t low = 0;
    for (int i = 24; i < 32; ++i) {
        low = (low << 8) | value[i];
    }
    return low;
}

MinerOptions miner_options(const ProtocolPool& pool, int devices,
                           std::vector<std::string> extra = {}, std::uint32_t batch = 16384) {
    MinerOptions options;
    // The specified lines exactly: without the time before them.
    options.args = {"--wallet",          WALLET,    "--pool",
                    pool.url("/mining"), "--batch", std::to_string(batch),
                    "--no-timestamps"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.settings = {{"VELMORA_STANDIN_DEVICES", std::to_string(devices)},
                        SMALL_STANDIN_DEVICES};
    return options;
}

std::size_t accepted_from(const Log& log, std::uint64_t gpu) {
    return static_cast<std::size_t>(
        std::count_if(log.shares.begin(), log.shares.end(), [&](const ShareRecord& share) {
            return share.gpu == gpu && share.verdict != Verdict::rejected;
        }));
}

bool every_gpu_has(const Log& log, const std::vector<std::uint64_t>& gpus, std::size_t shares) {
    return std::all_of(gpus.begin(), gpus.end(),
                       [&](std::uint64_t gpu) { return accepted_from(log, gpu) >= shares; });
}

Uint256 nonce_of(const ShareRecord& share) {
    const auto nonce = velmora_algo_tamberline::protocol::uint(share.nonce);
    EXPECT_TRUE(nonce) << share.nonce;
    return nonce ? *nonce : Uint256{};
}

bool closed_with_frame(ProtocolPool& pool) {
    return pool.transport().wait_for(
        [](const velmora_testpool::Record& record) {
            return !record.connections.empty() && record.connections.back().close_frame;
        },
        5000ms);
}

TEST(EndToEnd, EveryGpuMinesItsOwnSliceOfOneJob) {
    struct Case {
        const char* name;
        int devices;
        std::vector<std::string> extra;
        std::vector<std::uint64_t> gpus;  // the ordinals mining, in lane order
    };
    const Case cases[] = {
        {"two GPUs", 2, {}, {0, 1}},
        {"three GPUs", 3, {}, {0, 1, 2}},
        {"GPUs 1 and 3 of four", 4, {"--gpus", "3,1"}, {1, 3}},
        {"two GPUs, one batch at a time (--no-tune)", 2, {"--no-tune"}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JobTemplate job = test_job();
        auto pool = start_pool(job);
        ASSERT_TRUE(pool);
        Miner miner(miner_options(*pool, c.devices, c.extra));
        EXPECT_TRUE(pool->wait_for([&](const Log& log) { return every_gpu_has(log, c.gpus, 3); },
                                   SHARES_LIMIT));
        miner.interrupt();
        const Exit exit = miner.finish(EXIT_LIMIT);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(without_candidate_losses(exit.err), "");

        for (int ordinal = 0; ordinal < c.devices; ++ordinal) {
            const bool selected = std::find(c.gpus.begin(), c.gpus.end(), ordinal) != c.gpus.end();
            const std::string opened =
                "GPU " + std::to_string(ordinal) + ": Velmora CPU stand-in\n";
            EXPECT_EQ(exit.out.find(opened) != std::string::npos, selected) << opened;
            EXPECT_EQ(exit.out.find("GPU " + std::to_string(ordinal) + ":") != std::string::npos,
                      selected);
        }

        // Each lane's slice of the range, as the pool protocol splits it (equal-v1).
        const std::uint64_t start = low_word(job.nonce_start);
        const std::uint64_t span = low_word(job.nonce_end) - start + 1;
        const Job reference = as_job(job);
        const Log log = pool->log();
        ASSERT_FALSE(log.shares.empty());
        for (const ShareRecord& share : log.shares) {
            SCOPED_TRACE(share.nonce);
            ASSERT_TRUE(share.gpu);
            const auto lane = std::find(c.gpus.begin(), c.gpus.end(), *share.gpu) - c.gpus.begin();
            ASSERT_LT(static_cast<std::size_t>(lane), c.gpus.size()) << "GPU " << *share.gpu;
            const Uint256 nonce = nonce_of(share);
            ASSERT_TRUE(
                std::all_of(nonce.begin(), nonce.begin() + 24, [](auto b) { return b == 0; }));
            const std::uint64_t low =
                start + static_cast<std::uint64_t>(span * lane / c.gpus.size());
            const std::uint64_t high =
                start + static_cast<std::uint64_t>(span * (lane + 1) / c.gpus.size()) - 1;
            EXPECT_GE(low_word(nonce), low);
            EXPECT_LE(low_word(nonce), high);
            EXPECT_TRUE(velmora_algo_tamberline::protocol::below(Job::hash(reference, nonce),
                                                                 job.share_target));
            EXPECT_NE(share.verdict, Verdict::rejected) << share.error;
        }
    }
}

// Ctrl-C, and SIGTERM as a service manager sends it, stop the run the same orderly way.
TEST(EndToEnd, CtrlCOrSigtermBeforeTheFirstReportEndsCleanly) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        auto pool = start_pool(test_job());
        ASSERT_TRUE(pool);
        const auto started = std::chrono::steady_clock::now();
        Miner miner(miner_options(*pool, 2));
        ASSERT_TRUE(pool->wait_for(
            [](const Log& log) {
                return every_gpu_has(log, {0, 1}, 1);
            },
            SHARES_LIMIT));
        if (std::chrono::steady_clock::now() - started > 9s) {
            GTEST_SKIP() << "this machine took too long to mine before the first report";
        }
        // Several presses change nothing.
        for (int press = 0; press < 3; ++press) {
            miner.signal(signal);
        }
        const Exit exit = miner.finish(EXIT_LIMIT);
        EXPECT_FALSE(exit.killed);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(without_candidate_losses(exit.err), "");
        EXPECT_EQ(exit.out.find("total:"), std::string::npos) << exit.out;
        EXPECT_FALSE(std::regex_search(exit.out, std::regex(R"(GPU \d+: [\d.]+ MH/s; accepted)")))
            << exit.out;
        EXPECT_TRUE(closed_with_frame(*pool)) << "the pool saw no close frame";
    }
}

TEST(EndToEnd, ALongerRunReportsTotalAndPerGpuRates) {
    auto pool = start_pool(test_job());
    ASSERT_TRUE(pool);
    Miner miner(miner_options(*pool, 2));
    const std::regex total(R"(^total: (\d+\.\d{3}) MH/s$)");
    const std::regex per_gpu(R"(^GPU ([01]): \d+\.\d{3} MH/s; accepted \d+$)");
    const auto rates_seen = [&](const std::string& out) {
        bool seen_total = false;
        std::set<std::string> gpus;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_match(line, match, total)) {
                seen_total = true;
            } else if (std::regex_match(line, match, per_gpu)) {
                gpus.insert(match[1]);
            }
        }
        return seen_total && gpus.size() == 2;
    };
    EXPECT_TRUE(miner.wait_for(
        [&](const std::string& out, const std::string&) { return rates_seen(out); }, SHARES_LIMIT));
    miner.interrupt();
    const Exit exit = miner.finish(EXIT_LIMIT);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(without_candidate_losses(exit.err), "");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(exit.out, match, std::regex(R"(total: (\d+\.\d{3}) MH/s\n)")));
    EXPECT_GT(std::stod(match[1]), 0.0) << "both GPUs mined during the window";
}

TEST(EndToEnd, GpuSideFailuresEndTheRunWithTheirError) {
    struct Case {
        const char* name;
        Settings settings;
        std::uint64_t range_end;
        std::string error;  // how the last line of standard error begins
    };
    const Case cases[] = {
        {"a fabricated hit",
         {{"VELMORA_STANDIN_FAKE_HIT", "1"}},
         1ull << 40,
         "Error: CUDA/CPU hash mismatch\n"},
        {"a failed launch",
         {{"VELMORA_STANDIN_FAIL", "cuLaunchKernel:3:CUDA_ERROR_LAUNCH_FAILED"}},
         1ull << 40,
         "Error: cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED"},
        // Only the second device lacks memory pools, so only it allocates with cuMemAlloc_v2.
        {"the second GPU fails while the first mines",
         {{"VELMORA_STANDIN_MEMORY_POOLS", "1,0"},
          {"VELMORA_STANDIN_FAIL", "cuMemAlloc_v2:1:CUDA_ERROR_OUT_OF_MEMORY"}},
         1ull << 40,
         "Error: cuMemAlloc_v2 failed: CUDA_ERROR_OUT_OF_MEMORY"},
        {"both fail: the first GPU's error",
         {{"VELMORA_STANDIN_MEMORY_POOLS", "1,0"},
          {"VELMORA_STANDIN_FAIL",
           "cuMemAlloc_v2:1:CUDA_ERROR_OUT_OF_MEMORY,cuMemAllocAsync:1:CUDA_ERROR_INVALID_VALUE"}},
         1ull << 40,
         "Error: cuMemAllocAsync failed: CUDA_ERROR_INVALID_VALUE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobTemplate job = test_job();
        job.nonce_end = number(c.range_end);
        auto pool = start_pool(job);
        ASSERT_TRUE(pool);
        MinerOptions options = miner_options(*pool, 2);
        options.settings.insert(options.settings.end(), c.settings.begin(), c.settings.end());
        Miner miner(options);
        const Exit exit = miner.finish(EXIT_LIMIT);
        EXPECT_FALSE(exit.killed);
        EXPECT_EQ(exit.status, 1);
        const auto last_line = exit.err.rfind('\n', exit.err.size() - 2);
        const std::string last =
            exit.err.substr(last_line == std::string::npos ? 0 : last_line + 1);
        EXPECT_TRUE(last.starts_with(c.error)) << exit.err;
        EXPECT_EQ(exit.err.find("Error: "), exit.err.rfind("Error: ")) << "one error line";
    }
}

// A GPU that stops answering (the stand-in's third launch never completes: one of the first
// tuning launches) ends the run with an error naming it, whether the watchdog sees it first or a
// stop comes while it hangs. When the stop is the case, the time-out is longer, so that the
// watchdog does not end the run before both GPUs are open on a loaded machine.
TEST(EndToEnd, AGpuThatStopsAnsweringEndsTheRunInBoundedTime) {
    for (const bool press_ctrl_c : {false, true}) {
        SCOPED_TRACE(press_ctrl_c ? "stopped while it hangs" : "found by the watchdog");
        const std::string timeout = press_ctrl_c ? "10" : "3";
        auto pool = start_pool(test_job());
        ASSERT_TRUE(pool);
        Miner miner([&] {
            MinerOptions options = miner_options(*pool, 2, {"--gpu-timeout", timeout});
            options.settings.emplace_back("VELMORA_STANDIN_HANG", "3");
            return options;
        }());
        if (press_ctrl_c) {
            // Both devices are open once both name lines are out; tuning (and the hang) follow.
            ASSERT_TRUE(miner.wait_for(
                [](const std::string& out, const std::string&) {
                    return out.find("GPU 0: ") != std::string::npos &&
                           out.find("GPU 1: ") != std::string::npos;
                },
                SHARES_LIMIT));
            std::this_thread::sleep_for(500ms);
            miner.interrupt();
        }
        const Exit exit = miner.finish(EXIT_LIMIT);
        EXPECT_FALSE(exit.killed);
        EXPECT_EQ(exit.status, 1);
        EXPECT_TRUE(std::regex_search(
            exit.err,
            std::regex("Error: GPU [01]: no answer from the device for " + timeout + " s\n$")))
            << exit.err;
    }
}

// The watchdog ends a run whose GPU stopped answering, within about the GPU time-out and with
// the real cause, and never one whose process was only frozen (SIGSTOP, a debugger, a container
// pause): device waits count in time the process ran. The time-out is 4 s, not less: on a loaded
// machine a stand-in launch may take a second or two of its own. The freeze stays under the
// 10 s a pool request may go unanswered.
TEST(EndToEnd, WatchdogTable) {
    struct Case {
        const char* name;
        Settings settings;
        std::vector<std::string> args;
        bool freeze;  // stopped for 8.5 s (over twice the time-out) once mining, then continued
        std::optional<std::string> error;  // how the last line begins; none: the run goes on
        std::optional<std::string> said_at_once;
    };
    const Case cases[] = {
        {"a launch fails while the launch before it never completes",
         {{"VELMORA_STANDIN_HANG", "300"},
          {"VELMORA_STANDIN_FAIL", "cuLaunchKernel:301:CUDA_ERROR_LAUNCH_FAILED"},
          // Launches that take the same short time however slow the host's hashing (a
          // sanitizer build), so the next one is queued behind the hung one.
          {"VELMORA_STANDIN_MODE", "timed"}},
         {},
         false,
         "Error: cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED",
         "GPU 0: cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED"},
        // One batch at a time, so the 30th launch is one of mining.
        {"a launch never completes while mining",
         {{"VELMORA_STANDIN_HANG", "30"}},
         {"--no-tune"},
         false,
         "Error: GPU 0: no answer from the device for 4 s\n",
         std::nullopt},
        {"the process is frozen for longer than the time-out",
         {},
         {},
         true,
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = start_pool(test_job());
        ASSERT_TRUE(pool);
        std::vector<std::string> args{"--gpu-timeout", "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        MinerOptions options = miner_options(*pool, 1, args);
        options.settings.insert(options.settings.end(), c.settings.begin(), c.settings.end());
        Miner miner(options);
        if (c.freeze) {
            // Well into mining, where the GPU's worker spends its time in device waits.
            ASSERT_TRUE(pool->wait_for([](const Log& log) { return every_gpu_has(log, {0}, 20); },
                                       SHARES_LIMIT));
            std::this_thread::sleep_for(1s);
            miner.signal(SIGSTOP);
            std::this_thread::sleep_for(8500ms);
            miner.signal(SIGCONT);
            const std::size_t before = pool->log().shares.size();
            EXPECT_TRUE(pool->wait_for(
                [before](const Log& log) { return log.shares.size() >= before + 2; }, SHARES_LIMIT))
                << "mining goes on after the freeze";
            miner.interrupt();
        }
        // Reaching the 300th launch takes a while on a loaded machine or a sanitizer build.
        const Exit exit = miner.finish(3 * EXIT_LIMIT);
        EXPECT_FALSE(exit.killed) << "still running " << 3 * EXIT_LIMIT.count() << " s on";
        if (!c.error) {
            EXPECT_EQ(exit.status, 0);
            EXPECT_EQ(without_candidate_losses(exit.err), "");
            continue;
        }
        EXPECT_EQ(exit.status, 1);
        const auto last_line = exit.err.rfind('\n', exit.err.size() - 2);
        const std::string last =
            exit.err.substr(last_line == std::string::npos ? 0 : last_line + 1);
        EXPECT_TRUE(last.starts_with(*c.error)) << exit.err;
        EXPECT_EQ(exit.err.find("Error: "), exit.err.rfind("Error: ")) << "one error line";
        if (c.said_at_once) {
            EXPECT_NE(exit.err.find(*c.said_at_once), std::string::npos) << exit.err;
        }
    }
}

TEST(EndToEnd, AJobTheGpusCannotShareEndsOnlyTheConnection) {
    JobTemplate job = test_job();
    job.nonce_end = job.nonce_start;  // one nonce for two GPUs
    auto pool = start_pool(job);
    ASSERT_TRUE(pool);
    Miner miner(miner_options(*pool, 2));
    EXPECT_TRUE(miner.wait_for(
        [](const std::string&, const std::string& err) {
            return err.find("pool: nonce range too small for GPUs; reconnecting\n") !=
                   std::string::npos;
        },
        SHARES_LIMIT));
    miner.interrupt();
    const Exit exit = miner.finish(EXIT_LIMIT);
    EXPECT_FALSE(exit.killed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err.find("Error: "), std::string::npos) << exit.err;
}

TEST(EndToEnd, NoShareOfAReplacedJobReachesThePool) {
    JobTemplate job = test_job();
    auto pool = start_pool(job);
    ASSERT_TRUE(pool);
    // Longer batches, so that most replacements arrive while one runs.
    Miner miner(miner_options(*pool, 2, {}, 65536));
    std::vector<std::string> ids{"job-1"};
    for (int replacement = 0; replacement < 4; ++replacement) {
        const std::string current = ids.back();
        ASSERT_TRUE(pool->wait_for(
            [&](const Log& log) {
                return std::any_of(
                    log.shares.begin(), log.shares.end(),
                    [&](const ShareRecord& share) { return share.job_id == current; });
            },
            SHARES_LIMIT))
            << "no share of " << current;
        job.challenge[0] = static_cast<std::uint8_t>(replacement + 1);
        pool->set_job(job);
        ids.push_back(pool->deal_job());
    }
    miner.interrupt();
    const Exit exit = miner.finish(EXIT_LIMIT);
    EXPECT_EQ(exit.status, 0);

    // Once a share of a newer job arrived, the miner had taken that job up: nothing older follows.
    std::size_t newest = 0;
    for (const ShareRecord& share : pool->log().shares) {
        const auto index =
            static_cast<std::size_t>(std::find(ids.begin(), ids.end(), share.job_id) - ids.begin());
        ASSERT_LT(index, ids.size()) << share.job_id;
        EXPECT_GE(index, newest) << "a share of " << share.job_id << " after one of "
                                 << ids[newest];
        newest = std::max(newest, index);
        EXPECT_NE(share.verdict, Verdict::rejected) << share.error;
    }
}

// Per GPU, every nonce found after a pause and the same job again lies beyond every nonce found
// before it: each slice resumed where it stopped.
void pause_and_resume(const std::vector<std::string>& extra) {
    auto pool = start_pool(test_job());
    ASSERT_TRUE(pool);
    Miner miner(miner_options(*pool, 2, extra));
    ASSERT_TRUE(pool->wait_for(
        [](const Log& log) {
            return every_gpu_has(log, {0, 1}, 3);
        },
        SHARES_LIMIT));
    pool->pause("maintenance");
    ASSERT_TRUE(miner.wait_for(
        [](const std::string& out, const std::string&) {
            return out.find("pool: paused \"maintenance\"\n") != std::string::npos;
        },
        SHARES_LIMIT));
    const std::string resumed = pool->deal_job();  // the same job under a new id
    ASSERT_TRUE(pool->wait_for(
        [&](const Log& log) {
            std::map<std::uint64_t, std::size_t> after;
            for (const ShareRecord& share : log.shares) {
                if (share.job_id == resumed) {
                    ++after[share.gpu.value_or(99)];
                }
            }
            return after[0] >= 3 && after[1] >= 3;
        },
        SHARES_LIMIT));
    miner.interrupt();
    EXPECT_EQ(miner.finish(EXIT_LIMIT).status, 0);

    // Per GPU: every nonce found after the pause lies beyond every nonce found before it.
    std::map<std::uint64_t, std::vector<Uint256>> before;
    std::map<std::uint64_t, std::vector<Uint256>> after;
    for (const ShareRecord& share : pool->log().shares) {
        ASSERT_TRUE(share.gpu);
        ASSERT_TRUE(share.job_id == "job-1" || share.job_id == resumed) << share.job_id;
        (share.job_id == resumed ? after : before)[*share.gpu].push_back(nonce_of(share));
        EXPECT_NE(share.verdict, Verdict::rejected) << share.error;
    }
    for (const std::uint64_t gpu : {0, 1}) {
        SCOPED_TRACE(gpu);
        ASSERT_FALSE(before[gpu].empty());
        ASSERT_FALSE(after[gpu].empty());
        EXPECT_LT(*std::max_element(before[gpu].begin(), before[gpu].end()),
                  *std::min_element(after[gpu].begin(), after[gpu].end()))
            << "the slice restarted, so nonces were scanned twice";
    }
}

TEST(EndToEnd, APauseThenTheSameJobResumesEachSliceWhereItStopped) {
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "--no-tune" : "pipelined");
        pause_and_resume(serial ? std::vector<std::string>{"--no-tune"}
                                : std::vector<std::string>{});
    }
}

TEST(EndToEnd, AClosedStandardOutputDoesNotHangTheRun) {
    struct Case {
        const char* name;
        Settings settings;
        bool interrupt;
        int status;
        std::string err;  // a pattern for the whole of standard error
    };
    const Case cases[] = {
        {"stopped by Ctrl-C", {}, true, 0, ""},
        {"ended by a GPU error",
         {{"VELMORA_STANDIN_FAKE_HIT", "1"}},
         false,
         1,
         // The GPU (or both) says so at once, and the run's error follows.
         "(GPU [01]: CUDA/CPU hash mismatch; stopping the run\n)+Error: CUDA/CPU hash mismatch\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = start_pool(test_job());
        ASSERT_TRUE(pool);
        MinerOptions options = miner_options(*pool, 2);
        options.settings.insert(options.settings.end(), c.settings.begin(), c.settings.end());
        options.stdout_closed = true;
        Miner miner(options);
        if (c.interrupt) {
            // Mining has begun, and with it the lines that found no reader.
            ASSERT_TRUE(pool->wait_for(
                [](const Log& log) {
                    return every_gpu_has(log, {0, 1}, 2);
                },
                SHARES_LIMIT));
            miner.interrupt();
        }
        const Exit exit = miner.finish(EXIT_LIMIT);
        EXPECT_FALSE(exit.killed);
        EXPECT_EQ(exit.status, c.status);
        EXPECT_TRUE(std::regex_match(without_candidate_losses(exit.err), std::regex(c.err)))
            << exit.err;
    }
}

}  // namespace
