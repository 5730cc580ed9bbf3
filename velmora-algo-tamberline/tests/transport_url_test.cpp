/*
 * Pins how a pool URL is split into its parts, which error each malformed URL gets, and how a URL
 * is masked for display. Each test walks a table of cases; parse_pool_url supplies the parts, from
 * which host_header builds the header text, while redacted_url works on the raw text alone.
 */
#include "transport/url.hpp"

#include <gtest/gtest.h>

namespace velmora_algo_tamberline::transport {
namespace {

TEST(PoolUrlTest, ParsesSchemeHostPortAndTarget) {
    const struct {
        const char* url;
        PoolUrl expected;
        const char* host_header;
    } cases[] = {
        {"ws://pool.example", {false, "pool.example", 80, "/"}, "pool.example"},
        {"wss://pool.example", {true, "pool.example", 443, "/"}, "pool.example"},
        {"wss://pool.example:8443", {true, "pool.example", 8443, "/"}, "pool.example:8443"},
        {"ws://pool.example:443/", {false, "pool.example", 443, "/"}, "pool.example:443"},
        {"wss://pool.example:80/", {true, "pool.example", 80, "/"}, "pool.example:80"},
        {"ws://Pool.EXAMPLE:80/Path", {false, "pool.example", 80, "/Path"}, "pool.example"},
        {"WSS://pool.example/", {true, "pool.example", 443, "/"}, "pool.example"},
        {"wss://pool.example:8443/mine/v2?worker=rig-1&x=%20y",
         {true, "pool.example", 8443, "/mine/v2?worker=rig-1&x=%20y"},
         "pool.example:8443"},
        {"ws://pool.example?worker=a", {false, "pool.example", 80, "/?worker=a"}, "pool.example"},
        {"ws://pool.example/a#fragment", {false, "pool.example", 80, "/a"}, "pool.example"},
        {"ws://pool.example:/p", {false, "pool.example", 80, "/p"}, "pool.example"},
        {"ws://127.0.0.1:3453", {false, "127.0.0.1", 3453, "/"}, "127.0.0.1:3453"},
        {"ws://[::1]:3453/x", {false, "::1", 3453, "/x"}, "[::1]:3453"},
        {"wss://[2001:DB8::1]", {true, "2001:db8::1", 443, "/"}, "[2001:db8::1]"},
        {"ws://pool.example:0", {false, "pool.example", 0, "/"}, "pool.example:0"},
        {"ws://pool.example:65535", {false, "pool.example", 65535, "/"}, "pool.example:65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = parse_pool_url(c.url);
        // Must be an ASSERT: reading the value of a failed result below would be undefined. The
        // error message is evaluated only on failure, when there is an error to read.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(*parsed, c.expected);
        EXPECT_EQ(parsed->host_header(), c.host_header);
    }
}

TEST(PoolUrlTest, RefusesUrlsThatCannotMakeARequest) {
    const struct {
        const char* url;
        const char* error;
    } cases[] = {
        {"ws://", "missing pool host"},
        {"wss:///path", "missing pool host"},
        {"ws://:8080/x", "missing pool host"},
        {"ws://user@:1", "invalid pool URL: user information is not supported"},
        {"ws://user:secret@pool.example:81/p",
         "invalid pool URL: user information is not supported"},
        {"wss://[]:443", "missing pool host"},
        {"ws://pool.example:65536", "invalid pool URL: invalid port number"},
        {"ws://pool.example:8a", "invalid pool URL: invalid port number"},
        {"ws://pool.example:+80", "invalid pool URL: invalid port number"},
        {"ws://[::1", "invalid pool URL: unclosed IPv6 address"},
        {"ws://[::1]x:80", "invalid pool URL: text after IPv6 address"},
        {"ws://[pool.example]:80", "invalid pool URL: invalid IPv6 address"},
        {"ws://pool^example", "invalid pool URL: invalid host character"},
        {"ws://pool example", "invalid pool URL: whitespace or control character"},
        {"ws://pool.example/a\nb", "invalid pool URL: whitespace or control character"},
        {"http://pool.example", "invalid pool URL: unsupported scheme"},
        {"ws:pool.example", "invalid pool URL: expected ws:// or wss://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = parse_pool_url(c.url);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message(), c.error);
        // These errors start in the parser itself, with no system or library error behind them, so
        // the list of causes stays empty.
        EXPECT_TRUE(parsed.error().causes().empty());
    }
}

// Pools put access tokens in their URLs; what is shown keeps where the miner connects and
// hides what may be secret.
TEST(PoolUrlTest, ShownUrlsHideQueryValuesFragmentsAndUserInformation) {
    // Parameter names stay and their values go; a part without "=", such as "flag", is hidden
    // whole because it may itself be a value. Empty values have nothing to hide and stay empty. A
    // "?" after "#" belongs to the fragment, so "#a?b=1" becomes one REDACTED. The last two cases
    // show that text which is no valid pool URL is masked too.
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"wss://pool.example:8443/mining", "wss://pool.example:8443/mining"},
        {"ws://pool.example", "ws://pool.example"},
        {"wss://pool.example/mining?token=s3cret", "wss://pool.example/mining?token=REDACTED"},
        {"wss://pool.example/m?token=s3cret&worker=rig-1&flag&empty=&=v",
         "wss://pool.example/m?token=REDACTED&worker=REDACTED&REDACTED&empty=&=REDACTED"},
        {"ws://pool.example?key=abc", "ws://pool.example?key=REDACTED"},
        {"ws://pool.example/p?", "ws://pool.example/p?"},
        {"ws://pool.example/p?a=1#frag", "ws://pool.example/p?a=REDACTED#REDACTED"},
        {"ws://pool.example/p#a?b=1", "ws://pool.example/p#REDACTED"},
        {"ws://pool.example/p#", "ws://pool.example/p#"},
        {"ws://user:pass@pool.example/p?x=1", "ws://REDACTED@pool.example/p?x=REDACTED"},
        {"ws://[::1]:3453/p?t=1", "ws://[::1]:3453/p?t=REDACTED"},
        {"not a url?token=1", "not a url?token=REDACTED"},
        {"pool?token=1&next=ws://user:pw@b", "pool?token=REDACTED&next=REDACTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redacted_url(c.url), c.shown);
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::transport
