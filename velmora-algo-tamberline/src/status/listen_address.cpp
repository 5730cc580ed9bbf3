/*
 * Reads a listen address from text and writes it back as text. Parsing splits host from port,
 * checks the port, then checks the host by its form; nothing is resolved or bound here. Brackets
 * are dropped on reading and put back on writing, so a parsed address prints in a form that parses
 * again.
 */
#include "status/listen_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "text/decimal.hpp"

namespace velmora_algo_tamberline::status {

namespace {

using velmora_runtime::fail;
using velmora_runtime::Result;

// Takes a std::string because inet_pton needs a terminated string. The 16 bytes it writes are
// discarded; only its result 1, a valid address, counts.
bool is_ipv6(const std::string& host) {
    std::array<unsigned char, 16> bytes{};
    return inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1;
}

// A DNS name (which includes IPv4 literals): dot-separated labels of letters, digits and
// hyphens, none empty, none longer than 63, none starting or ending with a hyphen.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    // "<=" gives a trailing dot one more round: for "a." start becomes 2, the size, and the empty
    // label is refused. For "a.b" start goes 0, 2, 4 and the loop ends.
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, dot - start);
        const bool letters = std::all_of(label.begin(), label.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-';
        });
        // The empty test must precede front() and back(), which are undefined on an empty view.
        if (label.empty() || label.size() > 63 || !letters || label.front() == '-' ||
            label.back() == '-') {
            return false;
        }
        start = dot + 1;
    }
    return true;
}

}  // namespace

std::string ListenAddress::to_string() const {
    if (host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

Result<ListenAddress> parse_listen_address(std::string_view text) {
    const auto invalid = [text](std::string_view why) {
        return fail(fmt::format("invalid listen address \"{}\": {}", text, why));
    };
    std::string_view host;
    std::string_view port_text;
    const bool bracketed = text.starts_with('[');
    if (bracketed) {
        const std::size_t close = text.find(']');
        // "[::1]" has nothing after the bracket, so the one-character view is empty and differs
        // from ":".
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
            return invalid("expected [IPv6 address]:PORT");
        }
        // In "[::1]:4000" close is 4, so the host is the 3 characters from 1 and the port starts
        // at 6.
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        // Splitting at the last colon leaves "::1" as the host of "::1:4000", which then gets the
        // hint about brackets.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return invalid("expected HOST:PORT");
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }

    // The bound of 65535 keeps the later cast to 16 bits lossless; 0 is refused separately.
    const auto port = text::parse_decimal(port_text, 65535, text::PlusSign::refused);
    if (!port || *port == 0) {
        return invalid("the port must be a number from 1 to 65535");
    }

    if (bracketed) {
        if (!is_ipv6(std::string(host))) {
            return invalid("the host in brackets must be an IPv6 address");
        }
    } else if (host.find(':') != std::string_view::npos) {
        return invalid("put an IPv6 address in brackets, as in [::1]:4000");
    } else if (host.empty()) {
        return invalid("the host is missing");
    } else if (!is_host_name(host)) {
        return invalid("the host must be an IPv4 address, a host name or [IPv6 address]");
    }
    return ListenAddress{.host = std::string(host), .port = static_cast<std::uint16_t>(*port)};
}

}  // namespace velmora_algo_tamberline::status
