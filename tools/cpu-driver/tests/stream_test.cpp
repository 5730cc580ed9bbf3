/*
 * Exercises a queue of device work in its two forms. A default-constructed Stream is functional:
 * queued work waits until synchronize() or drain() runs it. One constructed with a name is timed:
 * its own thread runs the work along a device timeline. Each enqueued item takes the next
 * position, counted from one, and synchronize(position) waits up to and including that place and
 * returns the first failure not yet reported. The tests read shared results after such a wait,
 * which is what makes the unlocked vectors readable.
 */
#include "stream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_cpu_driver {
namespace {

// Positions count from one while the recorded values count from zero, so synchronize(2) runs the
// items that push 0 and 1. Waiting for the same place again runs nothing more, and the call
// without an argument runs the rest.
TEST(StandinStream, RunsQueuedWorkInOrderOnlyWhenSynchronised) {
    Stream stream;
    std::vector<int> ran;
    for (int i = 0; i < 4; ++i) {
        stream.enqueue([&ran, i](DeviceTime) {
            ran.push_back(i);
            return CUDA_SUCCESS;
        });
        EXPECT_EQ(stream.position(), static_cast<Stream::Position>(i + 1));
    }
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(stream.synchronize(2), CUDA_SUCCESS);
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    EXPECT_EQ(stream.synchronize(2), CUDA_SUCCESS);
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    EXPECT_EQ(stream.synchronize(), CUDA_SUCCESS);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST(StandinStream, ReportsTheFirstFailureOnceEvenAfterAnImplicitWait) {
    Stream stream;
    int ran = 0;
    // Two different failures sit between successes. The first, 700, must be the one reported, and
    // 719 is then dropped rather than kept for the next wait, which returns success.
    const CUresult results[] = {CUDA_SUCCESS, 700, 719, CUDA_SUCCESS};
    for (const CUresult result : results) {
        stream.enqueue([&ran, result](DeviceTime) {
            ++ran;
            return result;
        });
    }
    // drain() hands no result to its caller, so the failure it meets has to be kept for the next
    // synchronize().
    stream.drain();
    EXPECT_EQ(ran, 4) << "a failure does not stop the queue";
    EXPECT_EQ(stream.synchronize(), 700);
    EXPECT_EQ(stream.synchronize(), CUDA_SUCCESS);
}

TEST(StandinStream, ThreadsEnqueueingAndSynchronisingLoseNothing) {
    constexpr int THREADS = 4;
    constexpr int ITEMS = 300;
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "timed" : "functional");
        auto stream = timed ? std::make_unique<Stream>("standin-test") : std::make_unique<Stream>();
        std::atomic<int> ran{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < ITEMS; ++i) {
                    stream->enqueue([&ran](DeviceTime) {
                        ++ran;
                        return CUDA_SUCCESS;
                    });
                    // The offset by t spreads the waits, so threads enqueue while others
                    // synchronise: thread 0 waits at i = 0, 7, 14 and thread 1 at i = 6, 13, 20.
                    if ((i + t) % 7 == 0) {
                        EXPECT_EQ(stream->synchronize(), CUDA_SUCCESS);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Picks up items enqueued after a thread's last wait. Thread 0 last waits at i = 294, so
        // its items 295 to 299 may still be queued when it ends.
        EXPECT_EQ(stream->synchronize(), CUDA_SUCCESS);
        EXPECT_EQ(ran.load(), THREADS * ITEMS);
        EXPECT_EQ(stream->completed(), static_cast<Stream::Position>(THREADS * ITEMS));
    }
}

// Launches queued while the device is busy follow each other on its timeline without a gap,
// each lasting its duration; a launch queued after the device went idle starts when queued. The
// work of a timed stream runs on its own thread, whatever thread waits.
TEST(StandinStream, ATimedStreamRunsLaunchesBackToBackOnItsOwnThread) {
    using namespace std::chrono_literals;
    constexpr auto DURATION = 100ms;
    Stream stream("standin-test");
    // Filled by the work itself without a lock, and read by the test once synchronize() has
    // returned.
    std::vector<DeviceTime> starts;
    std::vector<std::thread::id> runners;
    const auto launch = [&](CUresult result) {
        stream.enqueue_launch(
            [&, result](DeviceTime now) {
                starts.push_back(now);
                runners.push_back(std::this_thread::get_id());
                return result;
            },
            DURATION, 1000);
    };
    const auto queued = DeviceClock::now();
    for (int i = 0; i < 3; ++i) {
        launch(CUDA_SUCCESS);
    }
    // Taken before the failing launch is queued, so the wait for this place covers the three
    // successes and must not report 719, which belongs to the fourth.
    const Stream::Position third = stream.position();
    launch(719);
    EXPECT_EQ(stream.synchronize(third), CUDA_SUCCESS);
    // The host was held until the third launch had ended on the device.
    EXPECT_GE(DeviceClock::now() - queued, 3 * DURATION);
    EXPECT_EQ(stream.synchronize(), 719);
    ASSERT_EQ(starts.size(), 4u);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        // The starts are times on the device's timeline, not readings of the host's clock, so they
        // can be compared exactly in spite of scheduling delays.
        EXPECT_EQ(starts[i] - starts[i - 1], DURATION) << "launch " << i;
    }
    EXPECT_NE(runners[0], std::this_thread::get_id());
    EXPECT_TRUE(std::ranges::all_of(runners, [&](auto id) { return id == runners[0]; }));

    // Leaves the device idle, so the fifth launch opens a gap of at least this length.
    std::this_thread::sleep_for(20ms);
    launch(CUDA_SUCCESS);
    EXPECT_EQ(stream.synchronize(), CUDA_SUCCESS);
    const DeviceStats stats = stream.stats();
    // Five launches of 1000 nonces and 100 ms each: 5000 nonces and 500 ms busy. The failed launch
    // counts like the others.
    EXPECT_EQ(stats.launches, 5u);
    EXPECT_EQ(stats.nonces, 5000u);
    EXPECT_EQ(stats.busy, 5 * DURATION);
    EXPECT_EQ(stats.gaps, 1u);
    EXPECT_GE(stats.longest_gap, 20ms);
    EXPECT_EQ(stats.gap_total, stats.longest_gap);
    ASSERT_TRUE(stats.first_start && stats.last_end);
    EXPECT_EQ(*stats.first_start, starts[0]);
    // The span from first start to last end is fully made up of busy time and gaps, here 500 ms
    // plus the single gap.
    EXPECT_EQ(*stats.last_end - *stats.first_start, stats.busy + stats.gap_total);
}

// Waiters are woken only when the nearest awaited place has run: each of several threads waiting
// for different places must return once its own place has run, not before and not only when a
// later one has. The last launch cannot end before the nearest waiter has returned.
TEST(StandinStream, ThreadsWaitingForDifferentPlacesOfATimedStreamEachReturnOnTime) {
    using namespace std::chrono_literals;
    constexpr auto DURATION = 20ms;
    constexpr int LAUNCHES = 6;
    // A result that differs from success, so a held waiter shows up as a failed expectation in the
    // waiter for the last place.
    constexpr CUresult NEAREST_WAITER_HELD = 999;
    Stream stream("standin-test");
    std::promise<void> nearest_returned;
    std::shared_future<void> nearest = nearest_returned.get_future().share();
    std::vector<Stream::Position> places;
    for (int i = 0; i < LAUNCHES; ++i) {
        const bool last = i == LAUNCHES - 1;
        stream.enqueue_launch(
            [nearest, last](DeviceTime) {
                // A generous bound: this guards against a hang, it measures nothing.
                if (last && nearest.wait_for(60s) != std::future_status::ready) {
                    return NEAREST_WAITER_HELD;
                }
                return CUDA_SUCCESS;
            },
            DURATION, 1);
        places.push_back(stream.position());
    }
    struct Waiter {
        Stream::Position place;
        CUresult result = CUDA_SUCCESS;
        Stream::Position completed_at_return = 0;
    };
    // The farthest first, so that the nearest place is awaited last.
    std::vector<Waiter> waiters{{places[5]}, {places[3]}, {places[0]}};
    std::vector<std::thread> threads;
    for (Waiter& waiter : waiters) {
        threads.emplace_back([&] {
            waiter.result = stream.synchronize(waiter.place);
            // Read before the promise is fulfilled, while the last launch is still held back for
            // the nearest waiter.
            waiter.completed_at_return = stream.completed();
            if (waiter.place == places[0]) {
                nearest_returned.set_value();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const Waiter& waiter : waiters) {
        SCOPED_TRACE(waiter.place);
        EXPECT_EQ(waiter.result, CUDA_SUCCESS);
        // A lower bound, since the stream may move on between the wake-up and the reading. Waking
        // too late is caught by the last launch instead.
        EXPECT_GE(waiter.completed_at_return, waiter.place);
    }
}

TEST(StandinStream, AFunctionalStreamCountsTheTimeItsLaunchesRan) {
    using namespace std::chrono_literals;
    Stream stream;
    for (int i = 0; i < 2; ++i) {
        // The duration is left empty, so the busy time has to come from how long the work really
        // ran: two sleeps of 5 ms give at least 10 ms.
        stream.enqueue_launch(
            [](DeviceTime) {
                std::this_thread::sleep_for(5ms);
                return CUDA_SUCCESS;
            },
            {}, 64);
    }
    EXPECT_EQ(stream.stats().launches, 0u) << "nothing runs before a wait";
    EXPECT_EQ(stream.synchronize(), CUDA_SUCCESS);
    const DeviceStats stats = stream.stats();
    EXPECT_EQ(stats.launches, 2u);
    EXPECT_EQ(stats.nonces, 128u);
    EXPECT_GE(stats.busy, 10ms);
}

}  // namespace
}  // namespace velmora_cpu_driver
