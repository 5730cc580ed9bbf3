#include "settings.hpp"

#include <gtest/gtest.h>

namespace velmora_cpu_driver {
namespace {

std::expected<Settings, std::string> read(std::vector<std::string_view> environment) {
    return read_settings(environment);
}

TEST(StandinSettings, ReadsDevicesAndFailures) {
    struct Case {
        const char* name;
        std::vector<std::string_view> environment;
        std::uint32_t devices;
        std::vector<InjectedFailure> failures;
    };
    const Case cases[] = {
        {"nothing set", {"HOME=/root", "PATH=/bin"}, DEFAULT_DEVICES, {}},
        {"four devices", {"VELMORA_STANDIN_DEVICES=4"}, 4, {}},
        {"no device", {"VELMORA_STANDIN_DEVICES=0"}, 0, {}},
        {"largest count", {"VELMORA_STANDIN_DEVICES=1024"}, 1024, {}},
        {"failure by code", {"VELMORA_STANDIN_FAIL=cuInit:1:100"}, 1, {{"cuInit", 1, 100}}},
        {"failure by name",
         {"VELMORA_STANDIN_FAIL=cuDeviceGetCount:3:CUDA_ERROR_NOT_INITIALIZED"},
         1,
         {{"cuDeviceGetCount", 3, 3}}},
        {"code outside the table",
         {"VELMORA_STANDIN_FAIL=cuInit:2:12345"},
         1,
         {{"cuInit", 2, 12345}}},
        {"list",
         {"VELMORA_STANDIN_FAIL=cuInit:1:100,cuGetErrorName:1:1", "VELMORA_STANDIN_DEVICES=2"},
         2,
         {{"cuInit", 1, 100}, {"cuGetErrorName", 1, 1}}},
        {"any exported call",
         {"VELMORA_STANDIN_FAIL=cuLaunchKernel:7:719"},
         1,
         {{"cuLaunchKernel", 7, 719}}},
        {"empty failure list", {"VELMORA_STANDIN_FAIL="}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = read(c.environment);
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->devices, c.devices);
        EXPECT_EQ(settings->failures, c.failures);
    }
}

TEST(StandinSettings, PerDeviceListsRepeatTheirLastValue) {
    struct Case {
        const char* name;
        std::vector<std::string_view> environment;
        // Expected for ordinals 0, 1 and 2.
        std::vector<std::string> names;
        std::vector<ComputeCapability> compute;
        std::vector<bool> pools;
    };
    const std::string standin(DEFAULT_DEVICE_NAME);
    const Case cases[] = {
        {"defaults", {}, {standin, standin, standin}, {{8, 6}, {8, 6}, {8, 6}}, {1, 1, 1}},
        {"one value for all",
         {"VELMORA_STANDIN_NAMES=Card", "VELMORA_STANDIN_CC=7.5", "VELMORA_STANDIN_MEMORY_POOLS=0"},
         {"Card", "Card", "Card"},
         {{7, 5}, {7, 5}, {7, 5}},
         {0, 0, 0}},
        {"one per device",
         {"VELMORA_STANDIN_NAMES=A,B b,C", "VELMORA_STANDIN_CC=8.6,8.9,12.0",
          "VELMORA_STANDIN_MEMORY_POOLS=1,0,1"},
         {"A", "B b", "C"},
         {{8, 6}, {8, 9}, {12, 0}},
         {1, 0, 1}},
        {"shorter lists",
         {"VELMORA_STANDIN_NAMES=A,B", "VELMORA_STANDIN_CC=9.0,7.0"},
         {"A", "B", "B"},
         {{9, 0}, {7, 0}, {7, 0}},
         {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = read(c.environment);
        ASSERT_TRUE(settings) << settings.error();
        for (std::uint32_t ordinal = 0; ordinal < 3; ++ordinal) {
            SCOPED_TRACE(ordinal);
            EXPECT_EQ(settings->name(ordinal), c.names[ordinal]);
            EXPECT_EQ(settings->compute_capability(ordinal), c.compute[ordinal]);
            EXPECT_EQ(settings->has_memory_pools(ordinal), c.pools[ordinal]);
        }
    }
}

TEST(StandinSettings, ReadsTheNthCallFailureAndTheFabricatedHit) {
    const auto none = read({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->nth_failure);
    EXPECT_FALSE(none->fake_hit);

    const auto set = read({"VELMORA_STANDIN_FAIL_NTH=12:CUDA_ERROR_DEVICE_UNAVAILABLE",
                           "VELMORA_STANDIN_FAKE_HIT=1"});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->nth_failure, (NthCallFailure{12, 46}));
    EXPECT_TRUE(set->fake_hit);

    const auto off = read({"VELMORA_STANDIN_FAIL_NTH=3:999", "VELMORA_STANDIN_FAKE_HIT=0"});
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(off->nth_failure, (NthCallFailure{3, 999}));
    EXPECT_FALSE(off->fake_hit);
}

TEST(StandinSettings, RefusesMalformedSettings) {
    struct Case {
        const char* entry;
        const char* names;  // a part of the message
    };
    const Case cases[] = {
        {"VELMORA_STANDIN_DEVICES=", "VELMORA_STANDIN_DEVICES"},
        {"VELMORA_STANDIN_DEVICES=four", "VELMORA_STANDIN_DEVICES"},
        {"VELMORA_STANDIN_DEVICES=-1", "VELMORA_STANDIN_DEVICES"},
        {"VELMORA_STANDIN_DEVICES=+4", "VELMORA_STANDIN_DEVICES"},
        {"VELMORA_STANDIN_DEVICES=1025", "VELMORA_STANDIN_DEVICES"},
        {"VELMORA_STANDIN_FAIL=cuInt:1:100", "does not export"},
        {"VELMORA_STANDIN_FAIL=cuMemAlloc:1:2", "does not export"},
        {"VELMORA_STANDIN_FAIL=cuInit:0:100", "use number"},
        {"VELMORA_STANDIN_FAIL=cuInit:x:100", "use number"},
        {"VELMORA_STANDIN_FAIL=cuInit:1:CUDA_ERROR_BOGUS", "result"},
        {"VELMORA_STANDIN_FAIL=cuInit:1:-5", "result"},
        {"VELMORA_STANDIN_FAIL=cuInit:1", "three fields"},
        {"VELMORA_STANDIN_FAIL=cuInit:1:100:4", "three fields"},
        {"VELMORA_STANDIN_FAIL=cuInit:1:100,", "three fields"},
        {"VELMORA_STANDIN_NAME=RTX", "unknown setting VELMORA_STANDIN_NAME"},
        {"VELMORA_STANDIN_NAMES=", "VELMORA_STANDIN_NAMES"},
        {"VELMORA_STANDIN_NAMES=A,,B", "VELMORA_STANDIN_NAMES"},
        {"VELMORA_STANDIN_CC=8", "VELMORA_STANDIN_CC"},
        {"VELMORA_STANDIN_CC=8.6.1", "VELMORA_STANDIN_CC"},
        {"VELMORA_STANDIN_CC=8.10", "VELMORA_STANDIN_CC"},
        {"VELMORA_STANDIN_CC=0.5", "VELMORA_STANDIN_CC"},
        {"VELMORA_STANDIN_CC=8.6,", "VELMORA_STANDIN_CC"},
        {"VELMORA_STANDIN_MEMORY_POOLS=yes", "VELMORA_STANDIN_MEMORY_POOLS"},
        {"VELMORA_STANDIN_MEMORY_POOLS=1,2", "VELMORA_STANDIN_MEMORY_POOLS"},
        {"VELMORA_STANDIN_FAIL_NTH=0:100", "VELMORA_STANDIN_FAIL_NTH"},
        {"VELMORA_STANDIN_FAIL_NTH=3", "VELMORA_STANDIN_FAIL_NTH"},
        {"VELMORA_STANDIN_FAIL_NTH=3:CUDA_ERROR_BOGUS", "VELMORA_STANDIN_FAIL_NTH"},
        {"VELMORA_STANDIN_FAKE_HIT=true", "VELMORA_STANDIN_FAKE_HIT"},
        {"VELMORA_STANDIN_FAKE_HIT=", "VELMORA_STANDIN_FAKE_HIT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto settings = read({c.entry});
        ASSERT_FALSE(settings);
        EXPECT_NE(settings.error().find(c.names), std::string::npos) << settings.error();
    }
}

}  // namespace
}  // namespace velmora_cpu_driver
