#include "stream.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_cpu_driver {
namespace {

TEST(StandinStream, RunsQueuedWorkInOrderOnlyWhenSynchronised) {
    Stream stream;
    std::vector<int> ran;
    for (int i = 0; i < 4; ++i) {
        stream.enqueue([&ran, i] {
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
    const CUresult results[] = {CUDA_SUCCESS, 700, 719, CUDA_SUCCESS};
    for (const CUresult result : results) {
        stream.enqueue([&ran, result] {
            ++ran;
            return result;
        });
    }
    stream.drain();
    EXPECT_EQ(ran, 4) << "a failure does not stop the queue";
    EXPECT_EQ(stream.synchronize(), 700);
    EXPECT_EQ(stream.synchronize(), CUDA_SUCCESS);
}

TEST(StandinStream, ThreadsEnqueueingAndSynchronisingLoseNothing) {
    constexpr int THREADS = 4;
    constexpr int ITEMS = 300;
    Stream stream;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ITEMS; ++i) {
                stream.enqueue([&ran] {
                    ++ran;
                    return CUDA_SUCCESS;
                });
                if ((i + t) % 7 == 0) {
                    EXPECT_EQ(stream.synchronize(), CUDA_SUCCESS);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(stream.synchronize(), CUDA_SUCCESS);
    EXPECT_EQ(ran.load(), THREADS * ITEMS);
}

}  // namespace
}  // namespace velmora_cpu_driver
