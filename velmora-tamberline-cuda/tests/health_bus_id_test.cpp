/*
 * Checks that nvml_bus_id rewrites a PCI bus id with an eight-digit domain and upper-case hex
 * digits, and gives no value for text it cannot accept.
 */
#include "health/bus_id.hpp"

#include <gtest/gtest.h>

namespace velmora_tamberline_cuda::health {
namespace {

TEST(HealthBusId, GivesTheLibrarysOwnForm) {
    struct Case {
        const char* bus_id;
        std::optional<std::string> nvml;
    };
    // The accepted rows reach the top of each range: domain ffffffff, bus ff, device 1f, function
    // 7. One step beyond is refused, as in device 20 or function 8, and so are signs, a 0x prefix
    // and trailing blanks.
    const Case cases[] = {
        {"0000:01:00.0", "00000000:01:00.0"},
        {"00000000:01:00.0", "00000000:01:00.0"},
        {"0000:af:1f.7", "00000000:AF:1F.7"},
        {"0001:3B:00.1", "00000001:3B:00.1"},
        {"ffffffff:ff:1f.7", "FFFFFFFF:FF:1F.7"},
        {"0:1:0.0", "00000000:01:00.0"},
        {"", std::nullopt},
        {"01:00.0", std::nullopt},
        {"0000:01:00", std::nullopt},
        {"0000:01:20.0", std::nullopt},
        {"0000:01:00.8", std::nullopt},
        {"0000:100:00.0", std::nullopt},
        {"100000000:01:00.0", std::nullopt},
        {"0000:0g:00.0", std::nullopt},
        {"0000:01:00.0 ", std::nullopt},
        {"0x00:01:00.0", std::nullopt},
        {"0000:-1:00.0", std::nullopt},
        {"0000:01::00.0", std::nullopt},
        {"GPU-5f1c", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bus_id);
        EXPECT_EQ(nvml_bus_id(c.bus_id), c.nvml);
    }
}

}  // namespace
}  // namespace velmora_tamberline_cuda::health
