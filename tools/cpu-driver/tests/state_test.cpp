#include "state.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_cpu_driver {
namespace {

TEST(StandinState, InjectedFailureHitsOnlyItsUseOfItsCall) {
    DriverState state(
        Settings{.devices = 1, .failures = {{"cuInit", 2, 100}, {"cuDeviceGetCount", 1, 3}}});
    EXPECT_EQ(state.enter("cuInit"), CUDA_SUCCESS);
    EXPECT_EQ(state.enter("cuDeviceGetCount"), 3);
    EXPECT_EQ(state.enter("cuInit"), 100);
    EXPECT_EQ(state.enter("cuInit"), CUDA_SUCCESS);
    EXPECT_EQ(state.enter("cuDeviceGetCount"), CUDA_SUCCESS);
    EXPECT_EQ(state.enter("cuGetErrorName"), CUDA_SUCCESS);
}

TEST(StandinState, UsesAreCountedAcrossThreads) {
    // Worker threads call the driver at once; each injected use must fire exactly once.
    constexpr int THREADS = 4;
    constexpr int CALLS = 500;
    DriverState state(
        Settings{.devices = 1, .failures = {{"cuInit", 7, 100}, {"cuInit", 1999, 101}}});
    std::atomic<int> failures_seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CALLS; ++i) {
                if (state.enter("cuInit") != CUDA_SUCCESS) {
                    ++failures_seen;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures_seen.load(), 2);
    EXPECT_EQ(state.enter("cuInit"), CUDA_SUCCESS);
}

}  // namespace
}  // namespace velmora_cpu_driver
