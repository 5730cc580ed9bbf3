/*
 * Checks the two text decoders that pool values pass through: `fixed<N>`, which turns prefixed hex
 * into exactly N bytes, and `uint`, which turns decimal or hex text into a 256-bit number. Most
 * tests walk a table of named cases and compare either the decoded bytes or the exact error
 * message. Inputs with several faults pin down which check runs first. A last test compares `uint`
 * with text written by Boost's big integers.
 */
#include "protocol/decoders.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <boost/multiprecision/cpp_int.hpp>

#include "protocol_test_support.hpp"

namespace velmora_algo_tamberline::protocol {
namespace {

using test::digits;
using test::MAX;
using test::number;

// One refused input for `fixed<20>` and the message it must give.
struct FixedCase {
    const char* name;
    // A std::string rather than a C string, because one case carries a NUL byte inside the text.
    std::string text;
    const char* error;
};

// The order pinned here is prefix, then odd digit count, then first bad character, then length.
// "0x" followed by 4 digits, an x and 3 more has an even count of 8, so the bad character is
// reported although the length is wrong too.
TEST(Fixed, ReportsTheFirstFailingTestInOrder) {
    // Positions count from the character after "0x": in "0x0x..." the second x is at position 1. A
    // bad byte is shown as the code point of the same value, so the byte 0xC3 is printed as
    // U+00C3, which takes the two bytes C3 83 in the message. "\xe9" and "0" are separate literals
    // because a hex escape would otherwise take in the 0 as well.
    const FixedCase cases[] = {
        {"empty", "", "missing 0x"},
        {"only 0", "0", "missing 0x"},
        {"upper-case X", "0X" + digits(40), "missing 0x"},
        {"no prefix", digits(40), "missing 0x"},
        {"prefix later", " 0x" + digits(40), "missing 0x"},
        {"no digits", "0x", "expected 20 bytes"},
        {"39 digits", "0x" + digits(39), "Odd number of digits"},
        {"odd beats bad character", "0xg" + digits(38), "Odd number of digits"},
        {"g at 39", "0x" + digits(39) + "g", "Invalid character 'g' at position 39"},
        {"g at 0", "0xg" + digits(39), "Invalid character 'g' at position 0"},
        {"first bad character wins", "0x" + digits(10) + "zy" + digits(28),
         "Invalid character 'z' at position 10"},
        {"bad character beats length", "0x" + digits(4) + "x" + digits(3),
         "Invalid character 'x' at position 4"},
        {"second 0x", "0x0x" + digits(38), "Invalid character 'x' at position 1"},
        {"space", "0x" + digits(38) + " 0", "Invalid character ' ' at position 38"},
        {"sign", "0x+" + digits(39), "Invalid character '+' at position 0"},
        {"quote", "0x'" + digits(39), "Invalid character '\\'' at position 0"},
        {"backslash", "0x\\" + digits(39), "Invalid character '\\\\' at position 0"},
        {"newline", "0x\n" + digits(39), "Invalid character '\\n' at position 0"},
        {"NUL", std::string("0x\0", 3) + digits(39), "Invalid character '\\0' at position 0"},
        {"control", "0x\x01" + digits(39), "Invalid character '\\u{1}' at position 0"},
        {"non-ASCII byte as its code point", "0x" + digits(38) + "\xe9" + "0",
         "Invalid character '\xc3\xa9' at position 38"},
        {"first byte of UTF-8", "0x\xc3\xa9" + digits(38),
         "Invalid character '\xc3\x83' at position 0"},
        {"C1 control byte", "0x\x85" + digits(39), "Invalid character '\\u{85}' at position 0"},
        {"38 digits", "0x" + digits(38), "expected 20 bytes"},
        {"42 digits", "0x" + digits(42), "expected 20 bytes"},
        {"64 digits", "0x" + digits(64), "expected 20 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = fixed<20>(c.text);
        // ASSERT rather than EXPECT: the lines below read the error, which exists only when
        // decoding failed. A failure here ends the whole test, so later cases do not run.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), c.error);
        EXPECT_TRUE(decoded.error().causes().empty());
    }
}

// The message gives the size asked for, not the size found: 40 digits are 20 bytes and too short
// for 32, while 64 digits are 32 bytes and too long for 20.
TEST(Fixed, LengthMessageNamesTheWantedSize) {
    const auto short32 = fixed<32>("0x" + digits(40));
    ASSERT_FALSE(short32);
    EXPECT_EQ(short32.error().message(), "expected 32 bytes");
    const auto long20 = fixed<20>("0x" + digits(64));
    ASSERT_FALSE(long20);
    EXPECT_EQ(long20.error().message(), "expected 20 bytes");
}

// The first digit of each pair is the high half of the byte. Swapped halves would show at once,
// since "01" would decode to 0x10 and "ab" to 0xBA.
TEST(Fixed, DecodesEitherCaseFirstDigitHigh) {
    std::array<std::uint8_t, 20> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) {
        // Bytes 1 to 20, all different, so a byte stored at the wrong index cannot go unnoticed.
        counting[i] = static_cast<std::uint8_t>(i + 1);
    }
    std::array<std::uint8_t, 20> pattern{};
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Even places hold 0xAB and odd places 0x0F, so letter digits occur in both halves of a
        // byte and the upper, lower and mixed case texts differ.
        pattern[i] = i % 2 == 0 ? 0xAB : 0x0F;
    }
    struct Case {
        const char* name;
        std::string text;
        std::array<std::uint8_t, 20> bytes;
    };
    const Case cases[] = {
        {"counting", "0x0102030405060708090a0b0c0d0e0f1011121314", counting},
        {"counting upper", "0x0102030405060708090A0B0C0D0E0F1011121314", counting},
        {"lower", "0xab0fab0fab0fab0fab0fab0fab0fab0fab0fab0f", pattern},
        {"upper", "0xAB0FAB0FAB0FAB0FAB0FAB0FAB0FAB0FAB0FAB0F", pattern},
        {"mixed", "0xAb0faB0FAB0fab0Fab0fab0fab0fab0fab0fAB0F", pattern},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = fixed<20>(c.text);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, c.bytes);
    }

    std::array<std::uint8_t, 32> challenge{};
    for (std::size_t i = 0; i < challenge.size(); ++i) {
        // Runs from 0x21 to 0x40, the 32 bytes spelled out in the text below, whose letters change
        // from lower to upper case partway through.
        challenge[i] = static_cast<std::uint8_t>(0x21 + i);
    }
    const auto decoded =
        fixed<32>("0x2122232425262728292a2b2c2d2e2f303132333435363738393A3B3C3D3E3F40");
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, challenge);
}

// 2^256 - 1 and 2^256 in decimal.
constexpr const char* MAX_DECIMAL =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";
// The smallest number that does not fit. It has 78 digits, as many as the largest valid number, so
// a digit count cannot tell the two apart and the overflow has to be found from the value.
constexpr const char* TWO_POW_256 =
    "115792089237316195423570985008687907853269984665640564039457584007913129639936";

// Two messages are kept apart: "invalid uint256" for text that is malformed or too long, and
// "uint256 overflow" for well-formed text whose value is too large.
TEST(Uint, RejectsMalformedText) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The length limits are 78 decimal and 64 hex digits, and leading zeros count: 79 zeros are
    // refused although their value is 0. A zero put before 2^256 makes 79 digits, so the length is
    // reported and not the overflow. "0X" is no hex prefix, which leaves the X as a bad decimal
    // digit.
    const Case cases[] = {
        {"empty", "", "invalid uint256"},
        {"0x alone", "0x", "invalid uint256"},
        {"65 hex zeros", "0x" + std::string(65, '0'), "invalid uint256"},
        {"65 hex digits", "0x1" + std::string(64, '0'), "invalid uint256"},
        {"upper-case X is decimal text", "0X12", "invalid uint256"},
        {"hex digit in decimal", "12a", "invalid uint256"},
        {"bad hex digit", "0x12g", "invalid uint256"},
        {"minus", "-1", "invalid uint256"},
        {"plus", "+1", "invalid uint256"},
        {"hex minus", "0x-1", "invalid uint256"},
        {"leading space", " 1", "invalid uint256"},
        {"trailing space", "1 ", "invalid uint256"},
        {"underscore", "1_000", "invalid uint256"},
        {"fraction", "1.0", "invalid uint256"},
        {"NUL", std::string("1\0", 2), "invalid uint256"},
        {"79 decimal zeros", std::string(79, '0'), "invalid uint256"},
        {"79 digits, too long before too big", std::string("0") + TWO_POW_256, "invalid uint256"},
        {"2^256", TWO_POW_256, "uint256 overflow"},
        {"78 nines", std::string(78, '9'), "uint256 overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = uint(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), c.error);
        EXPECT_TRUE(decoded.error().causes().empty());
    }
}

TEST(Uint, DecodesDecimalAndHexEdges) {
    Uint256 two_pow_64 = number(0);
    // Numbers are stored with the most significant byte first. 2^64 is bit 0 of the ninth byte
    // from the end, so its index is 31 - 8 = 23.
    two_pow_64[23] = 1;
    Uint256 abcdef = number(0xABCDEF);
    struct Case {
        const char* name;
        std::string text;
        Uint256 value;
    };
    // Texts at the limits that must still decode: 78 decimal zeros, 64 hex zeros and 2^256 - 1 in
    // both bases. Unlike `fixed`, an odd number of hex digits is fine here, as in "0x0" and
    // "0xabcdef0".
    const Case cases[] = {
        {"decimal zero", "0", number(0)},
        {"hex zero", "0x0", number(0)},
        {"78 decimal zeros", std::string(78, '0'), number(0)},
        {"64 hex zeros", "0x" + std::string(64, '0'), number(0)},
        {"decimal 256", "256", number(256)},
        {"hex 256", "0x100", number(256)},
        {"odd hex digit count", "0xabcdef0", number(0xABCDEF0)},
        {"mixed case", "0xAbCdEf", abcdef},
        {"leading zeros decimal", "000000000042", number(42)},
        {"2^64", "18446744073709551616", two_pow_64},
        {"2^64 hex", "0x10000000000000000", two_pow_64},
        {"2^256-1 decimal", MAX_DECIMAL, MAX},
        {"2^256-1 hex", "0x" + std::string(64, 'f'), MAX},
        {"2^256-1 hex upper", "0x" + std::string(64, 'F'), MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = uint(c.text);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, c.value);
    }
}

// Random numbers of every size, written by an independent big-integer library.
TEST(Uint, AgreesWithBigIntegerText) {
    using boost::multiprecision::cpp_int;
    // A fixed seed gives the same 500 numbers on each run, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 500; ++round) {
        Uint256 bytes{};
        // Index of the first byte that is filled, from 0 to 32. The bytes before it stay zero, so
        // the sizes range from a full 32 bytes down to none, and 32 gives the number 0.
        const std::size_t first = random() % (bytes.size() + 1);
        for (std::size_t i = first; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(random());
        }
        cpp_int value;
        // Reads the bytes as 8-bit digits, most significant first by default, which is the order
        // Uint256 uses. The unqualified name is found through the type of `value`.
        import_bits(value, bytes.begin(), bytes.end(), 8);
        const std::string decimal = value.str();
        // Boost writes hex without a prefix unless asked, so "0x" is added here. It writes no
        // leading zeros either, so odd digit counts occur too.
        const std::string hex = "0x" + value.str(0, std::ios_base::hex);
        SCOPED_TRACE(decimal);
        const auto from_decimal = uint(decimal);
        const auto from_hex = uint(hex);
        ASSERT_TRUE(from_decimal) << from_decimal.error().message();
        ASSERT_TRUE(from_hex) << from_hex.error().message();
        EXPECT_EQ(*from_decimal, bytes);
        EXPECT_EQ(*from_hex, bytes);
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::protocol
