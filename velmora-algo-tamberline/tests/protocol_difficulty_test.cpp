/*
 * Checks that `difficulty` turns a 256-bit target into 2^256 divided by it, as a double, from the
 * largest target down to zero.
 */
#include "protocol/difficulty.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "protocol_test_support.hpp"

namespace velmora_algo_tamberline::protocol {
namespace {

// 2^(256 - bits): one hash in 2^bits lies below it.
Uint256 power_of_two(int bits) {
    // `bits` must be 1 to 256, since 0 would index before the array. For 12 the position is 244,
    // so byte 31 - 30 = 1 gets bit 4, the value 0x10.
    Uint256 value{};
    const int position = 256 - bits;
    value[static_cast<std::size_t>(31 - position / 8)] =
        static_cast<std::uint8_t>(1u << (position % 8));
    return value;
}

TEST(Difficulty, IsTwoToThe256DividedByTheNumber) {
    // 2^256 / (2^255 + 2^254) = 4/3: only the remainder carries the fraction.
    Uint256 three_quarters{};
    // The top two bits of the most significant byte, 2^255 and 2^254.
    three_quarters[0] = 0xc0;
    struct Case {
        const char* name;
        Uint256 value;
        double expected;
    };
    // 2^256 / (2^256 - 1) rounds to 1.0 in a double.
    const Case cases[] = {
        {"a share in 2^12 hashes", power_of_two(12), 4096.0},
        {"a share in 2^40 hashes", power_of_two(40), std::ldexp(1.0, 40)},
        {"the largest target", test::MAX, 1.0},
        {"three quarters of the range", three_quarters, 4.0 / 3.0},
        {"three", test::number(3), std::ldexp(1.0, 256) / 3.0},
        {"one", power_of_two(256), std::ldexp(1.0, 256)},
        {"zero counts as one", Uint256{}, std::ldexp(1.0, 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(difficulty(c.value), c.expected);
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::protocol
