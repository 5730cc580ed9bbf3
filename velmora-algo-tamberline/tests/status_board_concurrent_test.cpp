/*
 * Hammers one Board from several threads at once and checks that the final totals are exact and
 * that hash counts never fall between snapshots. Writer threads and a reader leave a shared latch
 * together; the writers run fixed loops, while the reader samples and takes snapshots until `done`
 * is set. The amounts are chosen so that each expected total follows from the loop counts alone,
 * whatever the interleaving. Writers are joined first, then `done` is set and the reader joined,
 * and only then is the final snapshot compared.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "status/board.hpp"
#include "status_test_support.hpp"

namespace velmora_algo_tamberline::status {
namespace {

using namespace std::chrono_literals;
using test::BoardFixture;
using test::T0;

constexpr std::size_t LANES = 4;
constexpr std::uint64_t BATCHES = 20'000;

// Workers, the pool thread, the health poller and a reader all at once, as in a run: no update
// is lost, and no counter ever goes backwards between two snapshots.
TEST(BoardConcurrent, UpdatesFromEveryThreadAreCountedWhileSnapshotsRead) {
    BoardFixture rig({0, 1, 2, 3});
    Board& board = rig.board;
    std::atomic<bool> done{false};
    // Every writer and the reader start together, so the snapshots overlap the updates even
    // when the machine is too busy to start the reader before the writers finish.
    constexpr std::ptrdiff_t THREADS = LANES + 4;
    std::latch start(THREADS);

    std::vector<std::thread> threads;
    for (std::size_t lane = 0; lane < LANES; ++lane) {
        // `lane` is captured by value, because the loop variable changes while the thread is
        // running.
        threads.emplace_back([&board, &start, lane] {
            start.arrive_and_wait();
            GpuIdentity identity;
            identity.name = "gpu " + std::to_string(lane);
            board.set_identity(lane, identity);
            for (std::uint64_t i = 0; i < BATCHES; ++i) {
                board.add_hashes(lane, lane + 1);
                // Per lane this gives 2000 shares, 200 of them candidates, with a highest
                // difficulty of 19,990.
                if (i % 10 == 0) {
                    board.share_found(lane, i % 100 == 0, static_cast<double>(i));
                }
            }
        });
    }
    // Two threads adding to one lane: relaxed additions still lose nothing, and the best
    // share is the best of both.
    threads.emplace_back([&board, &start] {
        start.arrive_and_wait();
        for (std::uint64_t i = 0; i < BATCHES; ++i) {
            board.add_hashes(0, 1);
            // Adds 1000 shares to lane 0. The last has i = 19,980 and so difficulty 19,995, just
            // above the worker's best.
            if (i % 20 == 0) {
                board.share_found(0, false, static_cast<double>(i + 15));
            }
        }
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        board.set_pools({"ws://pool.example:80/"}, 0);
        for (std::uint64_t i = 0; i < 1000; ++i) {
            // Each lane gets 250 of the 1000 rounds. Lane and `i` are both even or both odd, so
            // the lost candidates below all fall on lanes 0 and 2.
            const std::size_t lane = i % LANES;
            rig.accepted[lane].fetch_add(1, std::memory_order_relaxed);
            board.share_rejected(lane, "stale " + std::to_string(i));
            board.share_lost(lane, LossReason::unanswered_at_disconnect, i % 2 == 0);
            board.share_answered(std::chrono::milliseconds(i % 50));
            board.work_credited(lane, 0.5);
            board.job_received(T0 + std::chrono::milliseconds(i));
            if (i % 100 == 0) {
                board.pool_failed("End of file", T0 + std::chrono::milliseconds(i));
                board.pool_connected("127.0.0.1:3453", T0 + std::chrono::milliseconds(i));
            }
        }
    });
    threads.emplace_back([&board, &start] {
        start.arrive_and_wait();
        for (std::uint32_t i = 0; i < 1000; ++i) {
            const std::size_t lane = i % LANES;
            // No total is checked for these values; they are written to overlap with the
            // snapshots.
            GpuHealth health;
            health.temperature_celsius = 60.0 + i % 20;
            health.fan_percent = i % 100;
            board.set_health(lane, health);
            board.set_thermal_idle(lane, i % 3 == 0);
        }
    });

    std::vector<std::uint64_t> last(LANES, 0);
    std::thread reader([&] {
        start.arrive_and_wait();
        Instant now = T0;
        // The body runs at least once, so a snapshot is compared even if the writers are already
        // done.
        do {
            now += 100ms;
            board.sample(now);
            const Snapshot snapshot = board.snapshot(now);
            for (std::size_t lane = 0; lane < LANES; ++lane) {
                EXPECT_GE(snapshot.gpus[lane].hashes, last[lane]);
                last[lane] = snapshot.gpus[lane].hashes;
            }
        } while (!done.load());
    });

    for (auto& thread : threads) {
        thread.join();
    }
    done.store(true);
    reader.join();

    const Snapshot final = board.snapshot(T0 + 1h);
    for (std::size_t lane = 0; lane < LANES; ++lane) {
        SCOPED_TRACE(lane);
        const GpuStatus& gpu = final.gpus[lane];
        // Lane 0 reaches 20,000 from its worker plus 20,000 from the second adder; lane 3 reaches
        // 80,000.
        EXPECT_EQ(gpu.hashes, BATCHES * (lane + 1) + (lane == 0 ? BATCHES : 0));
        EXPECT_EQ(gpu.shares_found, BATCHES / 10 + (lane == 0 ? BATCHES / 20 : 0));
        EXPECT_EQ(gpu.best_share_difficulty, lane == 0 ? BATCHES - 5 : BATCHES - 10);
        // 250 credits of 0.5 are exact in binary, so plain equality holds in any order of
        // addition.
        EXPECT_EQ(gpu.credited_hashes, 125.0);
        EXPECT_EQ(gpu.candidates_found, BATCHES / 100);
        EXPECT_EQ(gpu.accepted, 250u);
        EXPECT_EQ(gpu.rejected, 250u);
        EXPECT_EQ(gpu.shares_lost[0], 250u);
        EXPECT_EQ(gpu.candidates_lost[0], lane % 2 == 0 ? 250u : 0u);
        ASSERT_TRUE(gpu.identity);
        EXPECT_EQ(gpu.identity->name, "gpu " + std::to_string(lane));
    }
    EXPECT_EQ(final.pool.jobs, 1000u);
    EXPECT_EQ(final.pool.reconnects, 10u);
    // A thousand answers were reported, but only the latest hundred are kept.
    EXPECT_EQ(final.pool.round_trip_samples, 100u);
    EXPECT_EQ(final.pool.last_error, "End of file");
}

}  // namespace
}  // namespace velmora_algo_tamberline::status
