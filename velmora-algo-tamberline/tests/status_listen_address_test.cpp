/*
 * Checks how HOST:PORT text becomes a ListenAddress and how it is printed again. Accepted and
 * refused spellings run through tables, the refused ones compared with the exact message. A last
 * test builds a host name of the greatest allowed length and then exceeds it by one character.
 */
#include <string>

#include <gtest/gtest.h>

#include "status/listen_address.hpp"

namespace velmora_algo_tamberline::status {
namespace {

// Brackets belong to the text, not to the host: "[::1]:4000" is stored as "::1" with port 4000,
// and to_string() puts them back.
TEST(ListenAddress, AcceptedFormsAndTheirText) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* shown;
    };
    const Case cases[] = {
        {"127.0.0.1:4000", "127.0.0.1", 4000, "127.0.0.1:4000"},
        {"0.0.0.0:1", "0.0.0.0", 1, "0.0.0.0:1"},
        {"localhost:65535", "localhost", 65535, "localhost:65535"},
        {"rig-7.farm.example:9100", "rig-7.farm.example", 9100, "rig-7.farm.example:9100"},
        {"[::1]:4000", "::1", 4000, "[::1]:4000"},
        {"[::]:80", "::", 80, "[::]:80"},
        {"[fe80::1:2]:8080", "fe80::1:2", 8080, "[fe80::1:2]:8080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_listen_address(c.text);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, (ListenAddress{.host = c.host, .port = c.port}));
        EXPECT_EQ(parsed->to_string(), c.shown);
    }
}

TEST(ListenAddress, RefusedFormsSayWhatIsWrong) {
    struct Case {
        std::string text;
        const char* why;
    };
    const char* const bad_port = "the port must be a number from 1 to 65535";
    const char* const bad_host = "the host must be an IPv4 address, a host name or [IPv6 address]";
    // A port too large for any integer type gets the same message as 65536. The label of 64
    // characters is one over the limit, and the NUL row passes its length of 11 so that the text
    // after the NUL is kept.
    const Case cases[] = {
        {"", "expected HOST:PORT"},
        {"4000", "expected HOST:PORT"},
        {"localhost", "expected HOST:PORT"},
        {"127.0.0.1:", bad_port},
        {"127.0.0.1:0", bad_port},
        {"127.0.0.1:65536", bad_port},
        {"127.0.0.1:99999999999999999999", bad_port},
        {"127.0.0.1:-1", bad_port},
        {"127.0.0.1:+80", bad_port},
        {"127.0.0.1: 80", bad_port},
        {"127.0.0.1:80a", bad_port},
        {":4000", "the host is missing"},
        {"::1:4000", "put an IPv6 address in brackets, as in [::1]:4000"},
        {"[::1]", "expected [IPv6 address]:PORT"},
        {"[::1]4000", "expected [IPv6 address]:PORT"},
        {"[::1:4000", "expected [IPv6 address]:PORT"},
        {"[127.0.0.1]:4000", "the host in brackets must be an IPv6 address"},
        {"[]:4000", "the host in brackets must be an IPv6 address"},
        {"[::1]:0", bad_port},
        {"bad host:80", bad_host},
        {"under_score:80", bad_host},
        {"-leading.example:80", bad_host},
        {"trailing-.example:80", bad_host},
        {"double..dot:80", bad_host},
        {"trailing.dot.:80", bad_host},
        {std::string(64, 'a') + ".example:80", bad_host},
        {std::string("nul\0byte:80", 11), bad_host},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_listen_address(c.text);
        ASSERT_FALSE(parsed) << parsed->to_string();
        // The whole message is compared, so any change of wording in the parser must be made here
        // too.
        EXPECT_EQ(parsed.error().message(), "invalid listen address \"" + c.text + "\": " + c.why);
        EXPECT_TRUE(parsed.error().causes().empty());
    }
}

TEST(ListenAddress, LongestHostNameAndLabelAreAccepted) {
    const std::string label(63, 'a');
    std::string name = label;
    // Whole labels are added while they fit: 63, 127, then 191 characters, as another would make
    // 255. The line after the loop fills up with a dot and 61 letters to reach 253.
    while (name.size() + 1 + label.size() <= 253) {
        name += "." + label;
    }
    name += "." + std::string(253 - name.size() - 1, 'b');
    ASSERT_EQ(name.size(), 253u);
    EXPECT_TRUE(parse_listen_address(name + ":80"));
    // The last label grows only to 62 characters, still allowed, so the refusal can come only from
    // the total of 254.
    EXPECT_FALSE(parse_listen_address(name + "b:80"));
}

}  // namespace
}  // namespace velmora_algo_tamberline::status
