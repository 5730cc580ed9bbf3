#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::status {

// Where the status endpoint listens: a host (IPv4 or IPv6 literal, or a name to resolve) and a
// port. A plain value.
struct ListenAddress {
    // Without brackets for IPv6 ("::1").
    std::string host;
    std::uint16_t port = 0;

    // "127.0.0.1:4000", "localhost:4000" or "[::1]:4000".
    std::string to_string() const;

    friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// Reads "HOST:PORT": HOST an IPv4 literal, a host name (letters, digits, hyphens and dots) or an
// IPv6 literal in brackets; PORT 1 to 65535 in decimal. The error says what is wrong with the
// text and quotes it.
velmora_runtime::Result<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace velmora_algo_tamberline::status
