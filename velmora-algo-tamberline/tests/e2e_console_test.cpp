// What an operator reads: the miner's console against an in-process test pool, on GPUs of the
// CPU stand-in driver.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_pool.hpp"
#include "e2e_support.hpp"
#include "testpool/protocol.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_e2e::Exit;
using velmora_e2e::frequent_shares_job;
using velmora_e2e::Miner;
using velmora_e2e::MinerOptions;
using velmora_e2e::start_pool;
using velmora_e2e::WALLET;
using velmora_testpool::Log;
using velmora_testpool::ProtocolPool;

// Generous limits that only a hanging or broken run reaches; the sanitizer builds are slow.
constexpr auto EXIT_LIMIT = std::chrono::seconds(30);

// Anchored at the line's start and ending in a space, so it matches only where a full date, a time
// with exactly three millisecond digits and the gap before the text come first. A time further
// along in a line doesn't count.
const std::regex STAMP(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");

// Splits at newlines and drops them. Empty lines in the middle stay, but a final newline adds no
// empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Takes a pool that already runs, since its URL goes on the command line. The arguments in `extra`
// come after the common ones.
MinerOptions two_gpus(const ProtocolPool& pool, std::vector<std::string> extra = {}) {
    MinerOptions options;
    options.args = {"--wallet", WALLET, "--pool", pool.url("/mining"), "--batch", "16384"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.settings = {{"VELMORA_STANDIN_DEVICES", "2"}, velmora_e2e::SMALL_STANDIN_DEVICES};
    return options;
}

// The number after `name` ("accepted", "rejected") on the summary line of `who` ("GPU 0",
// "pool").
std::uint64_t summary_count(const std::string& out, const std::string& who,
                            const std::string& name) {
    // `[^\n]*?` keeps the search on the one summary line, and the separator before `name` stops it
    // from matching the tail of a longer word. In "summary: GPU 0: accepted 7, rejected 1" the
    // name "rejected" gives 1. `who` goes into the pattern unescaped, so it must hold no regex
    // characters.
    const std::regex line("summary: " + who + ":[^\n]*?[ ,;]" + name + " (\\d+)");
    std::smatch found;
    EXPECT_TRUE(std::regex_search(out, found, line)) << who << " " << name << " in\n" << out;
    // A missing line has already failed the expectation above. Returning 0 keeps std::stoull away
    // from an empty match and lets the other counts still be compared.
    return found.empty() ? 0 : std::stoull(found[1]);
}

// Waits until both GPUs have sent at least five shares, stops the miner, then compares the printed
// counts with the pool's own, per GPU and in total.
TEST(Console, TheExitSummaryCountsWhatThePoolCounted) {
    auto pool = start_pool(frequent_shares_job());
    ASSERT_TRUE(pool);
    Miner miner(two_gpus(*pool));
    ASSERT_TRUE(pool->wait_for(
        [](const Log& log) {
            std::map<std::uint64_t, int> per_gpu;
            for (const auto& share : log.shares) {
                // A share that names no GPU is counted under 99, a key the condition below never
                // reads, so it can't help either GPU reach five.
                ++per_gpu[share.gpu.value_or(99)];
            }
            return per_gpu[0] >= 5 && per_gpu[1] >= 5;
        },
        60s));
    miner.signal(SIGTERM);
    const Exit exit = miner.finish(EXIT_LIMIT);
    ASSERT_EQ(exit.status, 0) << exit.err;

    // Read only after the miner has ended, so that no later share can make the pool's counts
    // differ from the printed summary.
    const auto counted = pool->summary();
    for (const std::uint64_t gpu : {0, 1}) {
        SCOPED_TRACE(gpu);
        const auto found = counted.accepted_by_gpu.find(gpu);
        // A GPU missing from the pool's map had no accepted share, so the summary must then say 0
        // for it.
        const std::uint64_t by_pool = found == counted.accepted_by_gpu.end() ? 0 : found->second;
        EXPECT_EQ(summary_count(exit.out, "GPU " + std::to_string(gpu), "accepted"), by_pool);
    }
    EXPECT_EQ(summary_count(exit.out, "pool", "accepted"), counted.accepted);
    EXPECT_EQ(summary_count(exit.out, "pool", "rejected"), counted.rejected);
    EXPECT_TRUE(std::regex_search(exit.out, std::regex(R"(summary: ran \d+s\n)"))) << exit.out;
}

TEST(Console, EveryLineIsStampedUnlessAskedNotTo) {
    auto pool = start_pool(frequent_shares_job());
    ASSERT_TRUE(pool);
    // The default outside the journal: the time before every line of the run.
    Miner stamped(two_gpus(*pool));
    ASSERT_TRUE(stamped.wait_for(
        [](const std::string& out, const std::string&) {
            return out.find("pool: subscribed at ") != std::string::npos;
        },
        60s));
    stamped.signal(SIGTERM);
    const Exit exit = stamped.finish(EXIT_LIMIT);
    ASSERT_EQ(exit.status, 0) << exit.err;
    const auto lines = lines_of(exit.out);
    // Without a minimum, the loop below would pass on empty output.
    ASSERT_GE(lines.size(), 5u);
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_search(line, STAMP)) << line;
    }
    // The milliseconds must be followed directly by the device line, which shows that the stamp
    // goes in front of the text and leaves the text itself unchanged.
    EXPECT_TRUE(
        std::regex_search(exit.out, std::regex(R"(\.\d{3} GPU 0: Velmora CPU stand-in\n)")));
}

// The rate lines are the specified ones, byte for byte, and the total adds them up.
TEST(Console, WithoutTimestampsTheRateLinesAreExactAndAddUp) {
    auto pool = start_pool(frequent_shares_job());
    ASSERT_TRUE(pool);
    Miner miner(two_gpus(*pool, {"--no-timestamps"}));
    // The newline before "total: " means the word must open a line, so a total inside other text
    // doesn't end the wait. At least one full report has begun by then.
    ASSERT_TRUE(miner.wait_for(
        [](const std::string& out, const std::string&) {
            return out.find("\ntotal: ") != std::string::npos;
        },
        60s));
    miner.interrupt();
    const Exit exit = miner.finish(EXIT_LIMIT);
    ASSERT_EQ(exit.status, 0) << exit.err;

    // Both patterns are used with regex_match, so the whole line must fit: exactly three decimals
    // and nothing after the last field. Console lines that fit neither are only checked for having
    // no stamp.
    const std::regex gpu_line(R"(^GPU (\d+): (\d+)\.(\d{3}) MH/s; accepted \d+$)");
    const std::regex total_line(R"(^total: (\d+)\.(\d{3}) MH/s$)");
    const auto lines = lines_of(exit.out);
    std::vector<std::uint64_t> block;  // the GPU lines since the last total, in thousandths
    std::vector<std::uint64_t> ordinals;
    bool total_seen = false;
    for (const std::string& line : lines) {
        EXPECT_FALSE(std::regex_search(line, STAMP)) << line;
        std::smatch found;
        if (std::regex_match(line, found, gpu_line)) {
            ordinals.push_back(std::stoull(found[1]));
            // Rates are kept as whole thousandths so that the sum is exact, with no floating-point
            // rounding. GPU lines of 1.250 and 0.875 become 1250 and 875, and the total must then
            // read 2.125.
            block.push_back(std::stoull(found[2]) * 1000 + std::stoull(found[3]));
        } else if (std::regex_match(line, found, total_line)) {
            total_seen = true;
            // Each total closes a block: GPU 0 and GPU 1 must both have been printed since the
            // last one, once each and in that order.
            EXPECT_EQ(ordinals, (std::vector<std::uint64_t>{0, 1})) << "GPUs in order, above";
            std::uint64_t sum = 0;
            for (const auto rate : block) {
                sum += rate;
            }
            EXPECT_EQ(std::stoull(found[1]) * 1000 + std::stoull(found[2]), sum) << line;
            // The next report starts from nothing; otherwise its total would be compared with the
            // rates of two reports.
            block.clear();
            ordinals.clear();
        }
    }
    // The wait above saw only the start of a total line. This makes sure that at least one fitted
    // the full pattern, so the sums were really compared.
    EXPECT_TRUE(total_seen) << exit.out;
}

TEST(Console, AStopWhileTheGpusAreTimedEndsTheRunAtOnce) {
    auto pool = start_pool(frequent_shares_job());
    ASSERT_TRUE(pool);
    MinerOptions options = two_gpus(*pool);
    // Devices whose timing launches each take about half a second: the tuning takes seconds.
    options.settings = {{"VELMORA_STANDIN_DEVICES", "1"},
                        {"VELMORA_STANDIN_MODE", "timed"},
                        {"VELMORA_STANDIN_SMS", "1"},
                        {"VELMORA_STANDIN_RATES", "3e3"}};
    Miner miner(options);
    // The device line is the sign that start-up has reached the GPU, so the signal goes out only
    // after it.
    ASSERT_TRUE(miner.wait_for(
        [](const std::string& out, const std::string&) {
            return out.find("GPU 0: Velmora CPU stand-in\n") != std::string::npos;
        },
        60s));
    // Taken before the signal, so the measured time covers both its delivery and the whole
    // shutdown.
    const auto stopped_at = std::chrono::steady_clock::now();
    miner.signal(SIGTERM);
    const Exit exit = miner.finish(EXIT_LIMIT);
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    EXPECT_EQ(exit.status, 0) << exit.err;
    // If tuning had already finished, the run would only show an ordinary stop, and the recorded
    // time would mean something else.
    EXPECT_EQ(exit.out.find("tuned:"), std::string::npos) << "the stop came during the tuning";
    RecordProperty(
        "stop_during_tuning_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
