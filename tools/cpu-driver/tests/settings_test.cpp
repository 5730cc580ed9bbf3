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
        {"VELMORA_STANDIN_NAMES=RTX", "unknown setting VELMORA_STANDIN_NAMES"},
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
