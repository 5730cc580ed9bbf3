/*
 * Checks how DriverState counts calls and keeps track of device memory. Passing a call's name to
 * enter counts one use and returns CUDA_SUCCESS or the failure configured for that count, which
 * runs either per name or across names. Pointers from allocate_device pass range checks until
 * free_device takes them back. The last test repeats the per-name count from several threads.
 */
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
    // Each name has its own count, so the call in between leaves the next cuInit as use 2. A
    // failure does not stick: use 3 succeeds again.
    EXPECT_EQ(state.enter("cuInit"), CUDA_SUCCESS);
    EXPECT_EQ(state.enter("cuDeviceGetCount"), 3);
    EXPECT_EQ(state.enter("cuInit"), 100);
    EXPECT_EQ(state.enter("cuInit"), CUDA_SUCCESS);
    EXPECT_EQ(state.enter("cuDeviceGetCount"), CUDA_SUCCESS);
    EXPECT_EQ(state.enter("cuGetErrorName"), CUDA_SUCCESS);
}

TEST(StandinState, NthCallFailureCountsEveryCallButTheErrorDescriptions) {
    DriverState state(Settings{.devices = 1, .nth_failure = NthCallFailure{3, 46}});
    EXPECT_EQ(state.enter("cuInit"), CUDA_SUCCESS);
    EXPECT_EQ(state.enter("cuGetErrorName"), CUDA_SUCCESS);
    EXPECT_EQ(state.enter("cuDeviceGet"), CUDA_SUCCESS);
    EXPECT_EQ(state.enter("cuGetErrorString"), CUDA_SUCCESS);
    // Third counted call, after cuInit and cuDeviceGet; the two error description calls were
    // skipped.
    EXPECT_EQ(state.enter("cuModuleLoad"), 46);
    EXPECT_EQ(state.enter("cuModuleLoad"), CUDA_SUCCESS);
}

TEST(StandinState, DeviceRangesMustLieInsideOneLiveAllocation) {
    DriverState state(Settings{});
    const CUdeviceptr a = state.allocate_device(64);
    const CUdeviceptr b = state.allocate_device(16);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    struct Case {
        const char* name;
        CUdeviceptr pointer;
        std::size_t bytes;
        bool inside;
    };
    // A range may end exactly at the allocation's end: a + 60 with 4 bytes reaches 64, with 5 it
    // reaches 65. An empty range follows the same rule.
    const Case cases[] = {
        {"whole", a, 64, true},
        {"tail", a + 60, 4, true},
        {"one past", a + 60, 5, false},
        {"empty at the end", a + 64, 0, true},
        {"past the end", a + 65, 0, false},
        {"second allocation", b + 8, 8, true},
        {"not allocated", a - 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(state.device_range(c.pointer, c.bytes) != nullptr, c.inside);
    }
    EXPECT_EQ(state.live().device_allocations, 2);
    EXPECT_TRUE(state.free_device(a));
    // A second free is refused and must not lower the live count again.
    EXPECT_FALSE(state.free_device(a));
    EXPECT_EQ(state.device_range(a, 1), nullptr);
    EXPECT_EQ(state.live().device_allocations, 1);
    // Zero is the failure value, hence the checks on a and b above.
    EXPECT_EQ(state.allocate_device(std::size_t{1} << 31), 0u) << "larger than any device";
}

TEST(StandinState, UsesAreCountedAcrossThreads) {
    // Worker threads call the driver at once; each injected use must fire exactly once.
    constexpr int THREADS = 4;
    constexpr int CALLS = 500;
    // The run makes 4 * 500 = 2000 calls, so uses 7 and 1999 both fall inside it. Lost counts
    // could keep 1999 from being reached.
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
    // The threads use state and the counter by reference, so they must finish before either is
    // read or destroyed.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures_seen.load(), 2);
    EXPECT_EQ(state.enter("cuInit"), CUDA_SUCCESS);
}

}  // namespace
}  // namespace velmora_cpu_driver
