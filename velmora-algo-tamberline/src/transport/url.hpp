#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::transport {

// A pool URL made ready for a WebSocket opening handshake.
struct PoolUrl {
    bool tls = false;        // "wss"
    std::string host;        // lower-case; an IPv6 literal without its brackets
    std::uint16_t port = 0;  // from the URL, else 443 for "wss" and 80 for "ws"
    std::string target;      // path (at least "/") and "?query"; the fragment is dropped

    // The Host header: the host (IPv6 literals bracketed) and ":port" unless the port is the
    // scheme's default.
    std::string host_header() const;

    friend bool operator==(const PoolUrl&, const PoolUrl&) = default;
};

// Parses "ws://host[:port][/path][?query][#fragment]" or the same with "wss". Messages: "missing
// pool host" for an empty host, and "invalid pool URL: ..." for anything else that cannot make a
// WebSocket request, user information ("user:password@") included: the handshake would not send
// it, and dropping it quietly would hide a secret's misuse. Pure; any thread.
velmora_runtime::Result<PoolUrl> parse_pool_url(std::string_view url);

// True when the URL's authority holds user information: "ws://user:password@host/...".
bool has_user_info(std::string_view url);

// What stands in a shown URL for a part that may be secret.
inline constexpr std::string_view REDACTED = "REDACTED";

// The URL as it may be shown (status document, metric labels, console lines), since pools put
// access tokens in it: the value of every query parameter, a query parameter without a value,
// the fragment and any user information each replaced by REDACTED
// ("wss://pool/mining?token=REDACTED&region=REDACTED"). Scheme, host, port and path stay. The
// connection itself uses the URL as given. Pure; any thread.
std::string redacted_url(std::string_view url);

}  // namespace velmora_algo_tamberline::transport
