/*
 * Pins down how text becomes a JSON value and goes back to text. parse_json must take one complete
 * document or return an error that gives the reason, and compact must write one fixed form of a
 * value. Two of the compact tests build their input with parse_json, so a broken reader fails them
 * as well.
 */
#include "protocol/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmora_algo_tamberline::protocol {
namespace {

using nlohmann::json;
using namespace std::string_literals;

TEST(ParseJson, AcceptsExactlyOneDocument) {
    struct Case {
        const char* name;
        std::string text;
        json value;
    };
    const Case cases[] = {
        {"object", R"({"a":1})", json{{"a", 1}}},
        {"surrounding whitespace", " \t\r\n{\"a\":1} \n\t", json{{"a", 1}}},
        {"array", "[1,\"x\",null]", json::array({1, "x", nullptr})},
        {"scalar", "5", json(5)},
        {"repeated key keeps the last value", R"({"a":1,"b":0,"a":2})", json{{"a", 2}, {"b", 0}}},
        {"escaped NUL inside a string", R"({"a":"x\u0000y"})", json{{"a", "x\0y"s}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_json(c.text);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, c.value);
    }
}

TEST(ParseJson, RefusesWithTheReadersMessage) {
    struct Case {
        const char* name;
        // With the s suffix a std::string keeps embedded NUL bytes; a const char* would end "{}\0"
        // after the second brace and hide the NUL from the reader.
        std::string text;
        const char* contains;
    };
    const Case cases[] = {
        {"empty", "", "parse error"},
        {"whitespace only", "  ", "parse error"},
        {"trailing text", "{} x", "parse error"},
        {"second document", "{}{}", "parse error"},
        {"unterminated", R"({"a":)", "parse error"},
        {"invalid UTF-8", "\"\xff\"", "parse error"},
        {"lone surrogate escape", R"("\ud800")", "parse error"},
        {"number overflow", "1e400", "number overflow"},
        {"NUL after the document", "{}\0"s, "NUL byte"},
        {"NUL between documents", "{}\0{}"s, "NUL byte"},
        {"NUL inside a string", "{\"a\":\"x\0\"}"s, "NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_json(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().message().find(c.contains), std::string::npos)
            << parsed.error().message();
    }
}

TEST(Compact, WritesNoWhitespaceAndKeysInByteOrder) {
    // Byte order puts "B" (0x42) before "a" (0x61), "z" (0x7A) and the key that starts with 0xC3.
    // 5.0 keeps its fraction while -3 stays an integer.
    const auto parsed = parse_json(
        "{ \"z\": 1, \"\xc3\xa9\": [1.5, 5.0, -3], \"B\": {\"y\": null, \"a\": true},"
        " \"a\": \"q\\\"\\\\\\n\\u0001\" }");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(compact(*parsed),
              "{\"B\":{\"a\":true,\"y\":null},\"a\":\"q\\\"\\\\\\n\\u0001\",\"z\":1,"
              "\"\xc3\xa9\":[1.5,5.0,-3]}");
}

TEST(Compact, ReadsBackAsTheSameValue) {
    // The two long integers are 2^64 - 1 and -2^63, the ends of the 64-bit types; the first would
    // be rounded if it went through a double.
    const char* texts[] = {
        R"({"b":[0.1,1e300,18446744073709551615,-9223372036854775808],"a":{"c":"\u00e9\n"}})",
        R"([[[]],{},"",false])",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto first = parse_json(text);
        ASSERT_TRUE(first) << first.error().message();
        const auto again = parse_json(compact(*first));
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(*again, *first);
        // nlohmann treats 5 and 5.0 as equal, so the text is compared too, to catch a number that
        // changed its kind.
        EXPECT_EQ(compact(*again), compact(*first));
    }
}

TEST(Compact, InvalidUtf8IsReplacedInsteadOfThrowing) {
    EXPECT_EQ(compact(json("a\xff")), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace velmora_algo_tamberline::protocol
