/*
 * Checks parse_bus_id with two tables, one of texts it must read and one it must refuse. Accepted
 * texts are compared as whole addresses, so different spellings have to give equal results.
 */
#include "bus_id.hpp"

#include <gtest/gtest.h>

namespace velmora_nvml_stand_in {
namespace {

// Domain and function may be left out and count as 0: "02:03.1" gives domain 0, bus 2, device 3,
// function 1.
TEST(StandInBusId, ReadsTheFormsTheLibraryAccepts) {
    struct Case {
        const char* text;
        PciAddress address;
    };
    const Case cases[] = {
        {"0000:01:00.0", {0, 1, 0, 0}},
        {"00000000:01:00.0", {0, 1, 0, 0}},
        {"00000000:AF:1F.7", {0, 0xaf, 0x1f, 7}},
        {"0000:af:1f.7", {0, 0xaf, 0x1f, 7}},
        {"0:1:0.0", {0, 1, 0, 0}},
        {"ffffffff:ff:1f.7", {0xffffffff, 0xff, 0x1f, 7}},
        {"0001:02:03", {1, 2, 3, 0}},
        {"02:03.1", {0, 2, 3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = parse_bus_id(c.text);
        ASSERT_TRUE(address);
        EXPECT_EQ(*address, c.address);
    }
}

// Includes values just past a field's range, such as device 20 hex after 1f.
TEST(StandInBusId, RefusesAnythingElse) {
    for (const char* text :
         {"", "01", "01:00", "0000:01:00.", "0000:01:.0", ":01:00.0", "0000:01:00.0:0",
          "0:0000:01:00.0", "100000000:01:00.0", "0000:100:00.0", "0000:01:20.0", "0000:01:00.8",
          "0000:0g:00.0", " 0000:01:00.0", "0000:01:00.0 ", "0000:+1:00.0", "0000:01:00.0.0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_bus_id(text));
    }
}

}  // namespace
}  // namespace velmora_nvml_stand_in
