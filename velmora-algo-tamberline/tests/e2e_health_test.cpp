// GPU health on the built miner: the temperature limit driven by the stand-in of the NVIDIA
// management library, and a rig where that library is missing or fails.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_pool.hpp"
#include "e2e_support.hpp"
#include "testpool/protocol.hpp"
#include "velmora_nvml_stand_in/temperature_file.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_e2e::Miner;
using velmora_e2e::MinerOptions;
using velmora_e2e::shares_of;
using velmora_e2e::SMALL_STANDIN_DEVICES;
using velmora_e2e::WALLET;
using velmora_testpool::Log;
using velmora_testpool::ProtocolPool;

// Each wait gets this whole limit for itself, so a failing test can run for several times as long
// before it ends.
constexpr auto LIMIT = 60s;

std::unique_ptr<ProtocolPool> start_pool() {
    return velmora_e2e::start_pool(velmora_e2e::frequent_shares_job());
}

// Drives GPU 0 through 60, 85 and 74 C against a limit of 80 while GPU 1 stays at 60 as the
// control. Messages show that the miner noticed each change, and share counts at the pool show
// that mining really stopped and started.
TEST(GpuHealth, TheTemperatureLimitIdlesAGpuAndResumesIt) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    // The temperatures the stand-in reports, one per GPU.
    const velmora_nvml_stand_in::TemperatureFile temperatures("60,60");
    MinerOptions options;
    options.args = {"--wallet",     WALLET, "--pool", pool->url("/mining"),
                    "--temp-limit", "80",   "--debug"};
    options.settings = {{"VELMORA_STANDIN_DEVICES", "2"},
                        SMALL_STANDIN_DEVICES,
                        {"VELMORA_NVML_TEMPERATURE_FILE", temperatures.path()}};
    options.management_library = true;
    Miner miner(options);
    // Counts are totals since the pool started, not new shares, so this suits only the first check
    // that both GPUs work.
    const auto both_mine = [&](std::size_t at_least) {
        return pool->wait_for(
            [&](const Log& log) {
                return shares_of(log, 0) >= at_least && shares_of(log, 1) >= at_least;
            },
            LIMIT);
    };
    // Both GPUs must be mining before the heat comes; otherwise a later silence of GPU 0 could be
    // mere slow start-up.
    ASSERT_TRUE(both_mine(2));

    temperatures.write("85,60");
    ASSERT_TRUE(miner.wait_for(
        [](const std::string&, const std::string& err) {
            return err.find("GPU 0: 85 C reached the temperature limit of 80 C; idling\n") !=
                   std::string::npos;
        },
        LIMIT));
    // Shares GPU 0 found before the limit may still wait in the send queue, which flow control
    // drains at its own pace: once they are out, GPU 0 is quiet and GPU 1 is not.
    const auto settled_by = std::chrono::steady_clock::now() + LIMIT;
    // Compares snapshots 2 s apart until GPU 0's count stands still: with counts of 5, 7 and 7 the
    // loop ends at the third. The last snapshot then becomes the start of the idle window measured
    // below.
    Log idle_from = pool->log();
    for (;;) {
        std::this_thread::sleep_for(2s);
        Log now = pool->log();
        // Must be worked out before the older snapshot is overwritten, or the count would be
        // compared with itself.
        const bool settled = shares_of(now, 0) == shares_of(idle_from, 0);
        idle_from = std::move(now);
        // The deadline keeps a GPU that never goes quiet from looping here forever; the equality
        // check after the loop then judges it.
        if (settled || std::chrono::steady_clock::now() > settled_by) {
            break;
        }
    }
    std::this_thread::sleep_for(4s);
    const Log idle_to = pool->log();
    EXPECT_EQ(shares_of(idle_to, 0), shares_of(idle_from, 0)) << "GPU 0 mined while held idle";
    // GPU 1 has to gain shares in the same window, since a miner that had stopped altogether would
    // also pass the check on GPU 0.
    EXPECT_GT(shares_of(idle_to, 1), shares_of(idle_from, 1));

    temperatures.write("74,60");
    ASSERT_TRUE(miner.wait_for(
        [](const std::string& out, const std::string&) {
            return out.find("GPU 0: cooled to 74 C; mining again\n") != std::string::npos;
        },
        LIMIT));
    // Read after the message, so the wait below needs a share beyond those already counted,
    // whether from before the idling or just after it.
    const std::size_t resumed_at = shares_of(pool->log(), 0);
    EXPECT_TRUE(
        pool->wait_for([&](const Log& log) { return shares_of(log, 0) > resumed_at; }, LIMIT));
    EXPECT_NE(miner.out().find("GPU 1: temperature 60 C, "), std::string::npos);
    miner.interrupt();
    EXPECT_EQ(miner.finish(30s).status, 0);
}

// Runs the same checks twice: with no management library, and with one whose initialisation fails.
// In both, two GPUs must mine although a limit was asked for, and the miner must say that it
// cannot apply it.
TEST(GpuHealth, WithoutTheLibraryOrWhenItFailsTheMinerMinesOn) {
    for (const bool library_present : {false, true}) {
        SCOPED_TRACE(library_present ? "the library never starts" : "no library");
        auto pool = start_pool();
        ASSERT_TRUE(pool);
        MinerOptions options;
        options.args = {"--wallet", WALLET, "--pool", pool->url("/mining"), "--temp-limit", "80"};
        options.settings = {{"VELMORA_STANDIN_DEVICES", "2"}, SMALL_STANDIN_DEVICES};
        options.management_library = library_present;
        if (library_present) {
            options.settings.emplace_back("VELMORA_NVML_FAIL",
                                          "nvmlInit_v2:all:NVML_ERROR_DRIVER_NOT_LOADED");
        }
        Miner miner(options);
        EXPECT_TRUE(pool->wait_for(
            [](const Log& log) { return shares_of(log, 0) >= 2 && shares_of(log, 1) >= 2; },
            LIMIT));
        EXPECT_TRUE(miner.wait_for(
            [](const std::string&, const std::string& err) {
                // The text matched stops before the reason, so one expectation serves both cases.
                return err.find(
                           "GPU health: not available, so the temperature limit cannot be "
                           "applied: ") != std::string::npos;
            },
            LIMIT));
        miner.interrupt();
        EXPECT_EQ(miner.finish(30s).status, 0);
    }
}

// Temperature readings that fail are said, and handled by the limit's rule; a GPU held at its
// limit never keeps the other GPUs from fresh work once they have used up theirs.
TEST(GpuHealth, TemperatureTable) {
    enum class Case { unreadable_from_the_start, unreadable_while_idled, held_while_work_runs_out };
    for (const Case c : {Case::unreadable_from_the_start, Case::unreadable_while_idled,
                         Case::held_while_work_runs_out}) {
        SCOPED_TRACE(static_cast<int>(c));
        // A fresh copy for each case, so the narrowed range and changed challenge of one case do
        // not carry over to another.
        velmora_testpool::JobTemplate job = velmora_e2e::frequent_shares_job();
        if (c == Case::held_while_work_runs_out) {
            // 2^21 nonces per GPU: a second or so of work for the GPU that is not held.
            job.nonce_start = {};
            job.nonce_end = {};
            // The last byte is the lowest, so the range runs from 0 to 0x3FFFFF: 2^22 nonces,
            // halved between two GPUs.
            job.nonce_end[29] = 0x3F;
            job.nonce_end[30] = 0xFF;
            job.nonce_end[31] = 0xFF;
        }
        auto pool = velmora_e2e::start_pool(job);
        ASSERT_TRUE(pool);
        // An entry may be an NVML error name in place of a number, which makes the reading for
        // that GPU fail. The other cases start GPU 0 at 90 C, already over the limit.
        const velmora_nvml_stand_in::TemperatureFile temperatures(
            c == Case::unreadable_from_the_start ? "NVML_ERROR_UNKNOWN,60" : "90,60");
        MinerOptions options;
        options.args = {"--wallet", WALLET, "--pool", pool->url("/mining"), "--temp-limit", "80"};
        options.settings = {{"VELMORA_STANDIN_DEVICES", "2"},
                            SMALL_STANDIN_DEVICES,
                            {"VELMORA_NVML_TEMPERATURE_FILE", temperatures.path()}};
        options.management_library = true;
        Miner miner(options);
        // Picks the stream as well as the text: trouble and idling are expected on standard error,
        // recovery on standard output.
        const auto printed = [&](bool error, const std::string& line) {
            return miner.wait_for(
                [&](const std::string& out, const std::string& err) {
                    return (error ? err : out).find(line) != std::string::npos;
                },
                LIMIT);
        };
        switch (c) {
            case Case::unreadable_from_the_start:
                // No reading ever succeeded, so the line carries no last value, unlike the "(last
                // 90 C)" of the next case.
                EXPECT_TRUE(printed(true, "GPU 0: temperature cannot be read\n"));
                EXPECT_TRUE(printed(
                    true, "GPU 0: temperature unknown for 10 s near the limit of 80 C; idling\n"));
                break;
            case Case::unreadable_while_idled:
                // GPU 0 must already be held when its reading is taken away, or the case would not
                // test a loss while idled.
                ASSERT_TRUE(
                    printed(true, "GPU 0: 90 C reached the temperature limit of 80 C; idling\n"));
                temperatures.write("NVML_ERROR_GPU_IS_LOST,60");
                EXPECT_TRUE(printed(true, "GPU 0: temperature cannot be read (last 90 C)\n"));
                // 40 C both ends the failure and lies well under the limit, so two separate
                // messages are due.
                temperatures.write("40,60");
                EXPECT_TRUE(printed(false, "GPU 0: temperature readable again: 40 C\n"));
                EXPECT_TRUE(printed(false, "GPU 0: cooled to 40 C; mining again\n"));
                break;
            case Case::held_while_work_runs_out: {
                ASSERT_TRUE(
                    printed(true, "GPU 0: 90 C reached the temperature limit of 80 C; idling\n"));
                // GPU 1 used up its slice: the miner fetches fresh work though GPU 0 is held.
                ASSERT_TRUE(printed(true, "pool: nonce range exhausted; reconnecting\n"));
                // Flipping every bit of this byte is sure to give a different challenge; the old
                // job would offer GPU 1 the range it has just used up.
                job.challenge[0] ^= 0xFF;
                pool->set_job(job);
                EXPECT_TRUE(pool->wait_for(
                    [](const Log& log) {
                        return std::any_of(
                            log.shares.begin(), log.shares.end(), [](const auto& share) {
                                // Shares from connection 0 do not count, because GPU 1 may have
                                // sent those before its slice ran out.
                                return share.gpu == 1u && share.connection > 0 &&
                                       share.verdict != velmora_testpool::Verdict::rejected;
                            });
                    },
                    LIMIT))
                    << "GPU 1 mines on fresh work";
                break;
            }
        }
        // In the first and last cases GPU 0 is still held here, so this also checks that an idled
        // GPU does not block an orderly stop.
        miner.interrupt();
        const velmora_e2e::Exit exit = miner.finish(30s);
        EXPECT_EQ(exit.status, 0) << exit.err;
    }
}

}  // namespace
