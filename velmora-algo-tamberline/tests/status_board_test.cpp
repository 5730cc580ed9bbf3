/*
 * Checks on a single thread what a Board reports after known updates: per-lane counters, pool
 * state, hash rates over three windows and share round trips. Updates go in by lane index, and
 * time is passed in as instants counted from T0, so every age and rate is exact and no test
 * sleeps. BoardFixture supplies the board together with the accepted and dropped counters that the
 * board reads but does not write through its own methods here. Rate tests depend on order: hashes
 * are added first, then sample() records them, and snapshot() measures from a recorded sample to
 * its own instant.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status/board.hpp"
#include "status/round_trips.hpp"
#include "status_test_support.hpp"

namespace velmora_algo_tamberline::status {
namespace {

using namespace std::chrono_literals;
using test::BoardFixture;
using test::T0;

// Gives the position of a reason in LossCounts; the last test checks that LOSS_REASONS follows the
// same order.
std::size_t index(LossReason reason) {
    return static_cast<std::size_t>(reason);
}

TEST(BoardCounters, EveryUpdateLandsInItsOwnLaneAndField) {
    // Lanes are positions 0 and 1, while 3 and 7 are the GPU ordinals. Using different numbers
    // shows any mix-up between the two.
    BoardFixture rig({3, 7});
    Board& board = rig.board;
    // Distinct counts per field, all on lane 1, so that a crossed wire shows.
    board.add_hashes(1, 1000);
    board.add_hashes(1, 234);
    for (int i = 0; i < 3; ++i) {
        // The best share, 5000, comes second of three, so neither the first nor the latest value
        // would pass for the maximum.
        board.share_found(1, i == 0, i == 1 ? 5000.0 : 4096.0);
    }
    board.work_credited(1, 4096.0);
    board.work_credited(1, 1048576.0);
    for (int i = 0; i < 4; ++i) {
        board.recheck_failed(1);
    }
    for (int i = 0; i < 5; ++i) {
        board.candidate_accepted(1);
    }
    for (int i = 0; i < 6; ++i) {
        board.share_rejected(1, "reason " + std::to_string(i));
    }
    for (int i = 0; i < 7; ++i) {
        // Two of the seven losses are candidates. They count in both shares_lost and
        // candidates_lost, which is why the latter starts with 2.
        board.share_lost(1, LossReason::unanswered_at_disconnect, i < 2);
    }
    for (int i = 0; i < 8; ++i) {
        board.share_lost(1, LossReason::discarded_on_job_change, false);
    }
    for (int i = 0; i < 9; ++i) {
        board.share_lost(1, LossReason::discarded_at_stop, true);
    }
    // These two are set directly in the fixture's counters, not through a Board method; the
    // snapshot must pick them up for the same lane.
    rig.accepted[1] = 10;
    rig.dropped[1] = 11;
    board.set_thermal_idle(1, true);

    const Snapshot snapshot = board.snapshot(T0 + 1s);
    ASSERT_EQ(snapshot.gpus.size(), 2u);
    const GpuStatus& quiet = snapshot.gpus[0];
    const GpuStatus& busy = snapshot.gpus[1];
    EXPECT_EQ(quiet.ordinal, 3u);
    EXPECT_EQ(busy.ordinal, 7u);

    EXPECT_EQ(busy.hashes, 1234u);
    EXPECT_EQ(busy.shares_found, 3u);
    EXPECT_EQ(busy.candidates_found, 1u);
    EXPECT_EQ(busy.recheck_failures, 4u);
    EXPECT_EQ(busy.best_share_difficulty, 5000.0);
    EXPECT_EQ(busy.credited_hashes, 4096.0 + 1048576.0);
    EXPECT_EQ(busy.candidates_accepted, 5u);
    EXPECT_EQ(busy.rejected, 6u);
    EXPECT_EQ(busy.last_rejection, "reason 5");
    // The array follows the order of LossReason: unanswered at disconnect, discarded on job
    // change, discarded at stop.
    EXPECT_EQ(busy.shares_lost, (LossCounts{7, 8, 9}));
    EXPECT_EQ(busy.candidates_lost, (LossCounts{2, 0, 9}));
    EXPECT_EQ(busy.accepted, 10u);
    EXPECT_EQ(busy.dropped, 11u);
    EXPECT_TRUE(busy.thermal_idle);

    // The untouched lane must stay at its starting values, so an update written to the wrong lane
    // shows up here. Best share and last rejection are absent, not zero or empty.
    EXPECT_EQ(quiet.hashes, 0u);
    EXPECT_EQ(quiet.shares_found, 0u);
    EXPECT_EQ(quiet.candidates_found, 0u);
    EXPECT_EQ(quiet.recheck_failures, 0u);
    EXPECT_EQ(quiet.best_share_difficulty, std::nullopt);
    EXPECT_EQ(quiet.credited_hashes, 0.0);
    EXPECT_EQ(quiet.candidates_accepted, 0u);
    EXPECT_EQ(quiet.rejected, 0u);
    EXPECT_EQ(quiet.last_rejection, std::nullopt);
    EXPECT_EQ(quiet.shares_lost, LossCounts{});
    EXPECT_EQ(quiet.candidates_lost, LossCounts{});
    EXPECT_EQ(quiet.accepted, 0u);
    EXPECT_EQ(quiet.dropped, 0u);
    EXPECT_FALSE(quiet.thermal_idle);

    board.set_thermal_idle(1, false);
    EXPECT_FALSE(board.snapshot(T0 + 2s).gpus[1].thermal_idle);
}

TEST(BoardCounters, IdentityAndHealthAreAbsentUntilSetThenCopied) {
    BoardFixture rig({0, 1});
    const Snapshot before = rig.board.snapshot(T0);
    for (const GpuStatus& gpu : before.gpus) {
        EXPECT_EQ(gpu.identity, std::nullopt);
        EXPECT_EQ(gpu.health, GpuHealth{});
    }

    const GpuIdentity identity{.name = "Stand-in GPU",
                               .pci_bus_id = "0000:65:00.0",
                               .bus_id = "00000000:65:00.0",
                               .uuid = "GPU-65000000-0000-0000-0000-000000000065",
                               .kernel = "specialized",
                               .threads_per_block = 256,
                               .batch = 1u << 24};
    const GpuHealth health{.temperature_celsius = 71.0,
                           .power_watts = 231.5,
                           .fan_percent = std::nullopt,
                           .sm_clock_mhz = 1905,
                           .clock_reasons = 0x4,
                           .pcie_replays = 17};
    rig.board.set_identity(0, identity);
    rig.board.set_health(0, health);

    const Snapshot after = rig.board.snapshot(T0);
    EXPECT_EQ(after.gpus[0].identity, identity);
    EXPECT_EQ(after.gpus[0].health, health);
    EXPECT_EQ(after.gpus[1].identity, std::nullopt);
    EXPECT_EQ(after.gpus[1].health, GpuHealth{});
}

TEST(BoardCounters, LanesOutsideTheBoardAndMismatchedHubCountersAreRefused) {
    BoardFixture rig({0, 1});
    // Lane 2 is the first index past a board of two lanes, so an off-by-one bounds check would let
    // these calls through.
    const std::function<void(Board&)> outside[] = {
        [](Board& b) { b.add_hashes(2, 1); },
        [](Board& b) { b.share_found(2, false, 1.0); },
        [](Board& b) { b.work_credited(2, 1.0); },
        [](Board& b) { b.recheck_failed(2); },
        [](Board& b) { b.set_identity(2, {}); },
        [](Board& b) { b.set_health(2, {}); },
        [](Board& b) { b.set_thermal_idle(2, true); },
        [](Board& b) { b.candidate_accepted(2); },
        [](Board& b) { b.share_rejected(2, "x"); },
        [](Board& b) { b.share_lost(2, LossReason::discarded_at_stop, true); },
    };
    for (std::size_t i = 0; i < std::size(outside); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(outside[i](rig.board), std::out_of_range);
    }

    // Each counter array must have one entry per lane. The short one is passed in either position,
    // so a check of only one of them would fail.
    std::vector<std::atomic<std::uint64_t>> one(1);
    std::vector<std::atomic<std::uint64_t>> two(2);
    EXPECT_THROW(Board({.miner_version = "v"}, T0, {0, 1}, one, two), std::invalid_argument);
    EXPECT_THROW(Board({.miner_version = "v"}, T0, {0, 1}, two, one), std::invalid_argument);
}

TEST(BoardRun, IdentityAndUptime) {
    BoardFixture rig({0});
    const RunIdentity run = rig.board.snapshot(T0).run;
    EXPECT_EQ(run.miner_version, "9.8.7-test");
    EXPECT_EQ(run.revision, "0123abc");
    EXPECT_EQ(run.worker, "rig-07");
    EXPECT_EQ(run.wallet, "0x00000000000000000000000000000000000000a1");
    EXPECT_EQ(RunIdentity{}.revision, "unknown");
    EXPECT_EQ(rig.board.snapshot(T0).uptime_seconds, 0.0);
    // Uptime keeps fractions: 90,500 ms is 90.5 s, not a whole number of seconds.
    EXPECT_EQ(rig.board.snapshot(T0 + 90500ms).uptime_seconds, 90.5);
}

TEST(BoardPool, ConnectionsFailuresJobsAndTheActivePool) {
    BoardFixture rig({0});
    Board& board = rig.board;
    PoolStatus pool = board.snapshot(T0).pool;
    EXPECT_TRUE(pool.urls.empty());
    EXPECT_EQ(pool.address, std::nullopt);
    EXPECT_EQ(pool.connected_seconds, std::nullopt);
    EXPECT_EQ(pool.reconnects, 0u);
    EXPECT_EQ(pool.last_error, std::nullopt);
    EXPECT_EQ(pool.jobs, 0u);
    EXPECT_EQ(pool.last_job_age_seconds, std::nullopt);

    board.set_pools({"wss://a.example:443/", "ws://b.example:80/"}, 0);
    board.pool_failed("Connection refused", T0 + 2s);
    board.set_active_pool(1);
    board.pool_connected("192.0.2.7:80", T0 + 10s);
    board.job_received(T0 + 11s);
    board.job_received(T0 + 12s);
    // Ages are measured at the snapshot, 14.5 s: connected at 10 s gives 4.5, the error at 2 s
    // gives 12.5, and the last job at 12 s gives 2.5. The one failure is what makes reconnects 1;
    // the successful connection adds nothing.
    pool = board.snapshot(T0 + 14500ms).pool;
    EXPECT_EQ(pool.urls, (std::vector<std::string>{"wss://a.example:443/", "ws://b.example:80/"}));
    EXPECT_EQ(pool.active, 1u);
    EXPECT_EQ(pool.address, "192.0.2.7:80");
    EXPECT_EQ(pool.connected_seconds, 4.5);
    EXPECT_EQ(pool.reconnects, 1u);
    EXPECT_EQ(pool.last_error, "Connection refused");
    EXPECT_EQ(pool.last_error_age_seconds, 12.5) << "kept, with its age, after a failover";
    EXPECT_EQ(pool.jobs, 2u);
    EXPECT_EQ(pool.last_job_age_seconds, 2.5);

    // A failure clears the address and the connected time, but the job count and the last job's
    // age live on: 20 - 12 = 8 s.
    board.pool_failed("End of file", T0 + 16s);
    pool = board.snapshot(T0 + 20s).pool;
    EXPECT_EQ(pool.address, std::nullopt);
    EXPECT_EQ(pool.connected_seconds, std::nullopt);
    EXPECT_EQ(pool.reconnects, 2u);
    EXPECT_EQ(pool.last_error, "End of file");
    EXPECT_EQ(pool.last_error_age_seconds, 4.0);
    EXPECT_EQ(pool.jobs, 2u);
    EXPECT_EQ(pool.last_job_age_seconds, 8.0);

    // An attempt refused by the cooldown names no cause: the one before it stands.
    board.pool_failed(std::nullopt, T0 + 18s);
    pool = board.snapshot(T0 + 20s).pool;
    EXPECT_EQ(pool.reconnects, 3u);
    EXPECT_EQ(pool.last_error, "End of file");
    // Still measured from the failure at 16 s. Had the attempt at 18 s replaced the time, the age
    // would be 2.
    EXPECT_EQ(pool.last_error_age_seconds, 4.0);

    EXPECT_EQ(pool.send_queue_bytes, 0u);
    board.set_send_queue(4096);
    EXPECT_EQ(board.snapshot(T0 + 21s).pool.send_queue_bytes, 4096u);
}

// Rates of lane 0 for each window, absent ones as -1 to compare in one expression.
std::vector<double> lane_rates(const Snapshot& snapshot, std::size_t lane = 0) {
    std::vector<double> rates;
    // at() throws for a lane the snapshot lacks, so a wrong index fails the test and does not read
    // past the end.
    for (const auto& rate : snapshot.gpus.at(lane).hash_rates) {
        rates.push_back(rate.value_or(-1.0));
    }
    return rates;
}

TEST(RateWindows, AtStartUpEachWindowCoversTheTimeSinceTheStart) {
    BoardFixture rig({0});
    // No time has passed, so there is no span to divide by and each rate is absent.
    EXPECT_EQ(lane_rates(rig.board.snapshot(T0)), (std::vector<double>{-1, -1, -1}));

    rig.board.add_hashes(0, 400);
    // After 4 s even the shortest window reaches back to the start: 400 hashes / 4 s = 100 for all
    // three.
    EXPECT_EQ(lane_rates(rig.board.snapshot(T0 + 4s)), (std::vector<double>{100, 100, 100}));

    // Samples inside every window change nothing while the oldest one is the start.
    for (int s = 1; s <= 3; ++s) {
        rig.board.sample(T0 + std::chrono::seconds(s));
    }
    rig.board.add_hashes(0, 400);
    EXPECT_EQ(lane_rates(rig.board.snapshot(T0 + 8s)), (std::vector<double>{100, 100, 100}));
}

// Feeds one second at a time: `rate(second)` hashes to lane 0 and twice that to lane 1, then a
// sample at the end of the second.
void run_seconds(Board& board, int from, int to, const std::function<std::uint64_t(int)>& rate,
                 std::chrono::milliseconds step = 1000ms) {
    // A step of 100 ms gives 10 parts. The rate is split by integer division, so it has to be a
    // multiple of this count or hashes would be lost; 1000, 2000 and 5000 all are.
    const auto steps_per_second = 1000ms / step;
    for (int second = from; second <= to; ++second) {
        for (int part = 1; part <= steps_per_second; ++part) {
            board.add_hashes(0, rate(second) / steps_per_second);
            // Lane 1 is written too, so the board needs at least two lanes, or this call throws.
            board.add_hashes(1, 2 * rate(second) / steps_per_second);
            // The last part of each second lands exactly on the full second, for either step.
            board.sample(T0 + std::chrono::seconds(second - 1) + part * step);
        }
    }
}

std::uint64_t changing_rate(int second) {
    // The bounds are inclusive: seconds 1 to 1140, then 1141 to 1190, then 1191 to 1200.
    if (second <= 1140) {
        return 1000;
    }
    return second <= 1190 ? 2000 : 5000;
}

TEST(RateWindows, EachWindowSeesOnlyItsOwnSpan) {
    // 1140 s at 1000/s, 50 s at 2000/s, then 10 s at 5000/s.
    const std::vector<double> expected{5000, (50 * 2000 + 10 * 5000) / 60.0,
                                       (840 * 1000 + 50 * 2000 + 10 * 5000) / 900.0};
    struct Case {
        const char* name;
        std::chrono::milliseconds step;
    };
    // Both sampling paces must give the same rates, so how often sample() is called must not
    // change the result.
    const Case cases[] = {{"a sample every second", 1000ms},
                          {"a sample every 100 ms (most skipped)", 100ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardFixture rig({0, 1});
        run_seconds(rig.board, 1, 1200, changing_rate, c.step);
        const Snapshot snapshot = rig.board.snapshot(T0 + 1200s);
        EXPECT_EQ(lane_rates(snapshot, 0), expected);
        const std::vector<double> doubled{2 * expected[0], 2 * expected[1], 2 * expected[2]};
        EXPECT_EQ(lane_rates(snapshot, 1), doubled);
    }
}

TEST(RateWindows, HashesSinceTheLastSampleCountUpToTheSnapshot) {
    BoardFixture rig({0, 1});
    run_seconds(rig.board, 1, 100, [](int) { return 1000; });
    // Half a second more at the same rate, not yet sampled.
    rig.board.add_hashes(0, 500);
    EXPECT_EQ(lane_rates(rig.board.snapshot(T0 + 100500ms)),
              (std::vector<double>{1000, 1000, 1000}));
}

TEST(RateWindows, AStalledSamplerStretchesTheWindowBackToTheNewestSample) {
    BoardFixture rig({0, 1});
    run_seconds(rig.board, 1, 100, [](int) { return 1000; });
    // No sample for 30 s while 3000 hashes a second arrive: the 10 s window covers those 30 s.
    rig.board.add_hashes(0, 90'000);
    const auto rates = lane_rates(rig.board.snapshot(T0 + 130s));
    // No sample lies within the last 10 s, so the rate is taken from the newest one, at 100 s:
    // 90,000 hashes / 30 s.
    EXPECT_EQ(rates[0], 3000);
    // The sample of 70 s still exists, so this window keeps its true length: 30,000 hashes before
    // the gap and 90,000 after it, or 2000/s.
    EXPECT_EQ(rates[1], (30 * 1000 + 90'000) / 60.0);
    // The run is younger than 900 s, so the span is all 130 s since the start.
    EXPECT_EQ(rates[2], (100 * 1000 + 90'000) / 130.0);
}

TEST(RateWindows, ASnapshotOlderThanTheNewestSampleUsesOnlyOlderSamples) {
    BoardFixture rig({0, 1});
    run_seconds(rig.board, 1, 20, [](int) { return 1000; });
    // The monitor sampled at 20 s; a reader that took its instant at 19.5 s comes late.
    const auto rates = lane_rates(rig.board.snapshot(T0 + 19500ms));
    // 20000 hashes counted; the 10 s window starts at the sample of 10 s (10000 hashes), the
    // longer ones at the start. The sample of 20 s lies after the snapshot and is not used.
    EXPECT_EQ(rates[0], 10'000 / 9.5);
    EXPECT_EQ(rates[1], 20'000 / 19.5);
    EXPECT_EQ(rates[2], 20'000 / 19.5);
}

// Answers are given in milliseconds, but the expected figures are in seconds. Median and maximum
// are either both present or both absent.
struct RoundTripCase {
    const char* name;
    std::vector<int> milliseconds;
    std::optional<double> median;
    std::optional<double> max;
};

TEST(ShareRoundTrips, MedianAndMaximumOverTheLastHundredAnswers) {
    // The last hundred are 51 to 150, so the median is the mean of 100 and 101, that is 100.5 ms.
    std::vector<int> hundred_fifty;
    for (int i = 1; i <= 150; ++i) {
        hundred_fifty.push_back(i);
    }
    std::vector<int> old_peak{10'000};
    // Exactly ROUND_TRIP_SAMPLES newer answers follow the peak, just enough to push it out; one
    // fewer would leave it as the maximum.
    old_peak.insert(old_peak.end(), ROUND_TRIP_SAMPLES, 7);
    // Arriving from largest to smallest shows that the median depends on sorted values and not on
    // the order of arrival.
    std::vector<int> descending;
    for (int i = 100; i >= 1; --i) {
        descending.push_back(i);
    }
    const RoundTripCase cases[] = {
        {"no answer yet", {}, std::nullopt, std::nullopt},
        {"odd count", {5, 1, 3}, 0.003, 0.005},
        {"even count takes the mean of the middle two", {4, 1, 3, 2}, 0.0025, 0.004},
        {"only the last hundred of 150", hundred_fifty, 0.1005, 0.150},
        {"a peak older than the last hundred is forgotten", old_peak, 0.007, 0.007},
        {"exactly one hundred", descending, 0.0505, 0.100},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        BoardFixture rig({0});
        for (const int ms : c.milliseconds) {
            rig.board.share_answered(std::chrono::milliseconds(ms));
        }
        const PoolStatus pool = rig.board.snapshot(T0).pool;
        EXPECT_EQ(pool.round_trip_samples, std::min(c.milliseconds.size(), ROUND_TRIP_SAMPLES));
        ASSERT_EQ(pool.round_trip_median_seconds.has_value(), c.median.has_value());
        ASSERT_EQ(pool.round_trip_max_seconds.has_value(), c.max.has_value());
        // Testing the median alone is enough, because the table sets both figures together and the
        // ASSERTs above have matched their presence.
        if (c.median) {
            // The conversion from milliseconds to seconds is not exact in binary, so the
            // comparison allows for rounding.
            EXPECT_DOUBLE_EQ(*pool.round_trip_median_seconds, *c.median);
            EXPECT_DOUBLE_EQ(*pool.round_trip_max_seconds, *c.max);
        }
    }
}

TEST(ShareRoundTrips, EachPoolHasAHistogramOfItsOwnAnswers) {
    BoardFixture rig({0});
    Board& board = rig.board;
    // Before the pools are known, an answer counts in the recent figures only.
    board.share_answered(5ms);
    EXPECT_TRUE(board.snapshot(T0).pool.round_trips.empty());

    board.set_pools({"wss://a.example/", "wss://b.example/", "wss://c.example/"}, 0);
    // On a bucket's bound counts within it; past the last bound only in the count.
    for (const auto taken : {10ms, 11ms, 250ms, 10000ms, 12000ms}) {
        board.share_answered(taken);
    }
    // Pool 1 is skipped, so its histogram must stay empty, and the next answer must go to pool 2.
    board.set_active_pool(2);
    board.share_answered(1ms);
    const PoolStatus pool = board.snapshot(T0).pool;
    ASSERT_EQ(pool.round_trips.size(), 3u);
    // Bounds: 0.01 0.025 0.05 0.1 0.25 0.5 1 2.5 5 10
    const RoundTripHistogram first{
        .within = {1, 2, 2, 2, 3, 3, 3, 3, 3, 4}, .count = 5, .sum_seconds = 22.271};
    EXPECT_EQ(pool.round_trips[0].within, first.within);
    EXPECT_EQ(pool.round_trips[0].count, first.count);
    EXPECT_DOUBLE_EQ(pool.round_trips[0].sum_seconds, first.sum_seconds);
    EXPECT_EQ(pool.round_trips[1], RoundTripHistogram{});
    // 1 ms lies within the smallest bound, and therefore within all of them.
    EXPECT_EQ(pool.round_trips[2].within,
              (std::array<std::uint64_t, ROUND_TRIP_BUCKETS.size()>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(pool.round_trips[2].count, 1u);
    // The recent figures span all pools: one answer before the pools were set, five for pool 0 and
    // one for pool 2.
    EXPECT_EQ(pool.round_trip_samples, 7u);
}

TEST(LossReasons, EachHasItsOwnName) {
    EXPECT_EQ(name(LossReason::unanswered_at_disconnect), "unanswered_at_disconnect");
    EXPECT_EQ(name(LossReason::discarded_on_job_change), "discarded_on_job_change");
    EXPECT_EQ(name(LossReason::discarded_at_stop), "discarded_at_stop");
    // Each reason must stand at the position of its own value, or code walking LOSS_REASONS would
    // pair a name with another reason's count.
    for (std::size_t i = 0; i < LOSS_REASONS.size(); ++i) {
        EXPECT_EQ(index(LOSS_REASONS[i]), i);
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::status
