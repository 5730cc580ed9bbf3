/*
 * Takes pool URLs apart in two separate ways. The strict parser works in a fixed order (scheme,
 * fragment, authority, port, target) and stops at the first error, so its result is ready for a
 * handshake. The redaction and the user information test accept any text, including URLs the
 * parser refuses, and share one search for the scheme. Both sides end the authority at the first
 * '/', '?' or '#'.
 */
#include "transport/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "text/decimal.hpp"

namespace velmora_algo_tamberline::transport {

namespace {

using velmora_runtime::fail;

constexpr std::uint16_t WS_PORT = 80;
constexpr std::uint16_t WSS_PORT = 443;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds the first argument alone, so the expected text must already be lower-case. Letters outside
// ASCII are compared as they are.
bool equals_lower(std::string_view text, std::string_view expected) {
    return text.size() == expected.size() &&
           std::equal(text.begin(), text.end(), expected.begin(),
                      [](char a, char b) { return lower(a) == b; });
}

// Characters that can never appear in a host name of a URL.
bool forbidden_in_host(char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters. With it they are let through.
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f ||
           std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

}  // namespace

std::string PoolUrl::host_header() const {
    // In a parsed URL a colon in the host means an IPv6 literal, because the parser cuts any other
    // host at its first colon.
    const bool ipv6 = host.find(':') != std::string::npos;
    std::string header = ipv6 ? "[" + host + "]" : host;
    // For "wss", port 443 gives "pool" and port 80 gives "pool:80"; for "ws" it is the other way
    // round.
    if (port != (tls ? WSS_PORT : WS_PORT)) {
        header += ":" + std::to_string(port);
    }
    return header;
}

velmora_runtime::Result<PoolUrl> parse_pool_url(std::string_view url) {
    // Runs on the whole URL before it is split, so the fragment is checked too although it is
    // dropped later.
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        return fail("invalid pool URL: whitespace or control character");
    }
    PoolUrl parsed;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return fail("invalid pool URL: expected ws:// or wss://");
    }
    const auto scheme = url.substr(0, scheme_end);
    if (equals_lower(scheme, "wss")) {
        parsed.tls = true;
    } else if (!equals_lower(scheme, "ws")) {
        return fail("invalid pool URL: unsupported scheme");
    }
    auto rest = url.substr(scheme_end + 3);
    // The fragment goes first, so that a '/', '?' or '@' inside it cannot be mistaken for part of
    // the authority or the path.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    const auto authority_end = rest.find_first_of("/?");
    auto authority = rest.substr(0, authority_end);
    const auto path_and_query =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // Must come before the port is split off: "user:pw@host" would otherwise be read as host
    // "user" with the port text "pw@host".
    if (authority.find('@') != std::string_view::npos) {
        return fail("invalid pool URL: user information is not supported");
    }

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return fail("invalid pool URL: unclosed IPv6 address");
        }
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return fail("invalid pool URL: text after IPv6 address");
            }
            has_port = true;
            port_text = after.substr(1);
        }
        std::array<unsigned char, 16> bytes{};
        // An empty "[]" passes here so that it gets the "missing pool host" error below. The copy
        // gives inet_pton the terminated string it needs, which a view does not promise.
        if (!host.empty() && inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) != 1) {
            return fail("invalid pool URL: invalid IPv6 address");
        }
    } else {
        // The first colon splits, so an IPv6 address without brackets such as "::1" leaves an
        // empty host and ends as "missing pool host".
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (std::any_of(host.begin(), host.end(), forbidden_in_host)) {
            return fail("invalid pool URL: invalid host character");
        }
    }
    if (host.empty()) {
        return fail("missing pool host");
    }
    parsed.host.reserve(host.size());
    std::transform(host.begin(), host.end(), std::back_inserter(parsed.host), lower);

    parsed.port = parsed.tls ? WSS_PORT : WS_PORT;
    // "host:" with nothing after the colon means the default port, as in any URL.
    if (has_port && !port_text.empty()) {
        // The limit of 65535 is what makes the narrowing cast below lossless.
        const auto port = text::parse_decimal(port_text, 65535, text::PlusSign::refused);
        if (!port) {
            return fail("invalid pool URL: invalid port number");
        }
        parsed.port = static_cast<std::uint16_t>(*port);
    }

    parsed.target = std::string(path_and_query);
    // A request target must start with a slash: no path at all becomes "/", and "?a=1" becomes
    // "/?a=1".
    if (parsed.target.empty() || parsed.target.front() == '?') {
        parsed.target.insert(0, "/");
    }
    return parsed;
}

namespace {

// Where "://" ends the scheme; npos when there is none. "://" after a '/', '?' or '#' is part of
// a path, query or fragment, not the start of an authority.
std::size_t scheme_separator(std::string_view url) {
    const auto at = url.find("://");
    if (at == std::string_view::npos ||
        url.substr(0, at).find_first_of("/?#") != std::string_view::npos) {
        return std::string_view::npos;
    }
    return at;
}

}  // namespace

bool has_user_info(std::string_view url) {
    const auto scheme_end = scheme_separator(url);
    if (scheme_end == std::string_view::npos) {
        return false;
    }
    const auto rest = url.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

namespace {

// "a=1&b&c=" with each value (and each parameter that has none) replaced.
std::string redacted_query(std::string_view query) {
    std::string out;
    std::size_t start = 0;
    // Uses <= so that the empty parameter after a trailing '&' gets its round: "a=1&" has size 4,
    // start reaches 4, and the '&' is kept. An end at the query's size then moves start past it
    // and ends the loop.
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view parameter = query.substr(start, end - start);
        if (start != 0) {
            out += '&';
        }
        if (const auto equals = parameter.find('='); equals != std::string_view::npos) {
            out += parameter.substr(0, equals + 1);
            // An empty value hides nothing and stays empty: "a=1&b&c=" becomes
            // "a=REDACTED&REDACTED&c=".
            if (equals + 1 < parameter.size()) {
                out += REDACTED;
            }
        } else if (!parameter.empty()) {
            out += REDACTED;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string redacted_url(std::string_view url) {
    std::string out;
    const auto scheme_end = scheme_separator(url);
    std::string_view rest = url;
    if (scheme_end != std::string_view::npos) {
        out = std::string(url.substr(0, scheme_end + 3));
        rest = url.substr(scheme_end + 3);
        const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
        const auto authority = rest.substr(0, authority_end);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            out += REDACTED;
            out += authority.substr(at);
        } else {
            out += authority;
        }
        rest = rest.substr(authority_end);
    }
    const auto fragment = rest.find('#');
    const auto query = rest.find('?');
    // A '?' after the '#' belongs to the fragment. Without a fragment the position is npos, the
    // largest value, so the comparison still holds.
    if (query != std::string_view::npos && query < fragment) {
        out += rest.substr(0, query + 1);
        // The length leaves out both marks: in "/m?t=1#x" the '?' is at 2 and the '#' at 6, so 6 -
        // 2 - 1 = 3 characters, "t=1", are redacted.
        out += redacted_query(rest.substr(query + 1, fragment == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : fragment - query - 1));
    } else {
        out += rest.substr(0, fragment);
    }
    if (fragment != std::string_view::npos) {
        out += '#';
        // A bare '#' at the end is shown as it is, since nothing follows it to hide.
        if (fragment + 1 < rest.size()) {
            out += REDACTED;
        }
    }
    return out;
}

}  // namespace velmora_algo_tamberline::transport
