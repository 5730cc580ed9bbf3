/*
 * Runs tables of literal inputs through the text helpers: UTF-8 validation, trimming, decimal
 * parsing and the escaping of text for display. Each table row carries its expected result, and
 * the loop below it names the row in a trace so that a failure can be found. Inputs and results
 * are byte strings, so multi-byte characters are written as hex escapes. The parser's error
 * messages and the cut notice are compared word for word, which makes their wording part of what
 * is tested.
 */
#include "text/decimal.hpp"
#include "text/printable.hpp"
#include "text/utf8.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velmora_algo_tamberline::text {
namespace {

// The refused rows cover the ways in which bytes can look decodable and still be wrong. C0 80
// would decode to 0, which fits in one byte; ED A0 80 would be U+D800, a surrogate; F4 90 80 80
// would be U+110000, one past the largest code point.
TEST(Utf8, AcceptsOnlyWellFormedText) {
    struct Case {
        const char* name;
        // A std::string keeps its own length, so the row with a NUL inside is tested with three
        // bytes and not cut after the first.
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "rig-01", true},
        {"NUL is a character", std::string("a\0b", 3), true},
        {"two-byte", "\xc3\xa4", true},
        {"three-byte", "\xe2\x82\xac", true},
        {"four-byte", "\xf0\x9f\x98\x80", true},
        {"largest code point", "\xf4\x8f\xbf\xbf", true},
        {"lone continuation", "\x80", false},
        {"truncated two-byte", "a\xc3", false},
        {"truncated four-byte", "\xf0\x9f\x98", false},
        {"bad continuation", "\xc3\x28", false},
        {"overlong NUL", "\xc0\x80", false},
        {"overlong slash", "\xe0\x80\xaf", false},
        {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
        {"five-byte form", "\xf8\x88\x80\x80\x80", false},
        {"byte FF", "\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    }
}

// Trimming goes by whole characters at both ends and leaves blanks inside the text. U+00A0,
// U+3000, U+2029 and U+0085 count as white space; U+200B and the control characters 1C and 1F do
// not.
TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"nothing to trim", "a b", "a b"},
        {"ASCII blanks", " \t\r\n\v\fa b \n", "a b"},
        {"only blanks", " \n ", ""},
        {"no-break and ideographic spaces", "\xc2\xa0\xe3\x80\x80x\xe2\x80\xa9", "x"},
        {"next line U+0085", "\xc2\x85x\xc2\x85", "x"},
        {"zero-width space is not white space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
        {"information separators are not white space", "\x1cx\x1f", "\x1cx\x1f"},
        {"multi-byte letter at the end kept", " \xc3\xa4", "\xc3\xa4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    }
}

// The limit is inclusive: 4294967295 passes for 32 bits and 4294967296 does not. Leading zeros do
// not count towards the size. A bad digit outranks overflow, so twenty nines followed by x report
// the digit, which means that scanning must go on after the value has grown too large.
TEST(Decimal, ParsesWithinTheLimitAndNamesTheFault) {
    constexpr std::uint64_t U32 = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t U64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string text;
        std::uint64_t max;
        PlusSign plus;
        // Holds either the parsed number or the exact error message, and the loop decides by the
        // type held which outcome to check.
        std::variant<std::uint64_t, std::string> expected;
    };
    const std::string empty = "cannot parse integer from empty string";
    const std::string digit = "invalid digit found in string";
    const std::string large = "number too large to fit in target type";
    const Case cases[] = {
        {"0", U32, PlusSign::refused, std::uint64_t{0}},
        {"4294967295", U32, PlusSign::refused, std::uint64_t{4294967295u}},
        {"0004294967295", U32, PlusSign::refused, std::uint64_t{4294967295u}},
        {"4294967296", U32, PlusSign::refused, large},
        {"99999999999999999999999", U32, PlusSign::refused, large},
        {"18446744073709551615", U64, PlusSign::allowed, U64},
        {"18446744073709551616", U64, PlusSign::allowed, large},
        {"+7", U64, PlusSign::allowed, std::uint64_t{7}},
        {"+7", U32, PlusSign::refused, digit},
        {"+", U64, PlusSign::allowed, digit},
        {"", U64, PlusSign::allowed, empty},
        {"-1", U64, PlusSign::allowed, digit},
        {"1e6", U32, PlusSign::refused, digit},
        {" 1", U32, PlusSign::refused, digit},
        {"1_000", U32, PlusSign::refused, digit},
        {"99999999999999999999x", U64, PlusSign::allowed, digit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = parse_decimal(c.text, c.max, c.plus);
        if (const auto* number = std::get_if<std::uint64_t>(&c.expected)) {
            // Stops the test on an error, because the next line reads the value and there would be
            // none.
            ASSERT_TRUE(value) << value.error().message();
            EXPECT_EQ(*value, *number);
        } else {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error().message(), std::get<std::string>(c.expected));
        }
    }
}

TEST(Printable, WritesOutWhatATerminalWouldActOnOrHide) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text and JSON escapes stay", R"("maint\"enance" \\ {"code":7})",
         R"("maint\"enance" \\ {"code":7})"},
        {"letters of any script stay", "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80"},
        {"escape sequence", "\x1b[31mred", "\\u{001b}[31mred"},
        {"line feed, carriage return, tab, NUL", std::string("a\nb\rc\td\0e", 9),
         "a\\u{000a}b\\u{000d}c\\u{0009}d\\u{0000}e"},
        {"DEL", "a\x7f", "a\\u{007f}"},
        {"C1 controls, CSI among them",
         "\xC2\x80x\xC2\x9B"
         "31m\xC2\x9F",
         "\\u{0080}x\\u{009b}31m\\u{009f}"},
        {"bidi override and isolate",
         "abc\xE2\x80\xAE"
         "def\xE2\x81\xA6",
         "abc\\u{202e}def\\u{2066}"},
        {"bidi marks", "\xE2\x80\x8F\xD8\x9C", "\\u{200f}\\u{061c}"},
        {"invisible characters", "\xE2\x80\x8B\xEF\xBB\xBF\xE2\x80\xA8",
         "\\u{200b}\\u{feff}\\u{2028}"},
        {"tags", "\xF3\xA0\x80\x81", "\\u{e0001}"},
        {"bytes that are not UTF-8", "a\xFF\xC3(", "a\\x{ff}\\x{c3}("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printable(c.text), c.shown);
    }
}

TEST(Printable, CutsLongTextAtACharacterAndSaysHowMuch) {
    // The default limit is 256 bytes, and text of exactly that length is not cut. From 300 bytes,
    // 300 - 256 = 44 are reported as left out.
    EXPECT_EQ(printable(std::string(256, 'a')), std::string(256, 'a'));
    EXPECT_EQ(printable(std::string(300, 'a')), std::string(256, 'a') + "...[44 more bytes]");
    // A two-byte character that would straddle the limit goes whole into the cut part.
    EXPECT_EQ(printable(std::string(255, 'a') + "\xC3\xA9!"),
              std::string(255, 'a') + "...[3 more bytes]");
    // The limit counts bytes of the original, not of the escapes written for them.
    EXPECT_EQ(printable("\x1b\x1b\x1b\x1b", 2), "\\u{001b}\\u{001b}...[2 more bytes]");
    // With a limit of 0 nothing of the text is shown, and the notice alone still gives its full
    // length.
    EXPECT_EQ(printable(std::string(16384, '{'), 0), "...[16384 more bytes]");
}

}  // namespace
}  // namespace velmora_algo_tamberline::text
