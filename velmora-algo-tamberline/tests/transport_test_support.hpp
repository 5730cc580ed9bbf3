/*
 * Turns address texts into SocketAddress values without a resolver and lets tests look at the
 * book's failure records. The free functions failure and failure_count forward to
 * EndpointsTestAccess, which takes the book's own mutex for each read.
 */
#pragma once

// Shared pieces of the transport tests: addresses from their text, and the address book's
// failure records.

#include <arpa/inet.h>

#include <charconv>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "transport/endpoints.hpp"
#include "transport/socket_address.hpp"

namespace velmora_algo_tamberline::transport {

// "1.2.3.4:80" or "[::1]:80"; nothing when the text is neither.
inline std::optional<SocketAddress> parse_address(std::string_view text) {
    // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:80" gives
    // "[::1]" and "80".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so the end check refuses "80x". The wider unsigned
    // type lets 65536 be read and then refused, not cut to 16 bits.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port > 65535) {
        return std::nullopt;
    }
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::array<std::uint8_t, 16> bytes{};
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes.data()) != 1) {
            return std::nullopt;
        }
        return SocketAddress::v6(bytes, static_cast<std::uint16_t>(port));
    }
    // An IPv6 address without brackets also ends up here and is refused as IPv4.
    std::array<std::uint8_t, 4> octets{};
    if (inet_pton(AF_INET, host.c_str(), octets.data()) != 1) {
        return std::nullopt;
    }
    return SocketAddress::v4(octets, static_cast<std::uint16_t>(port));
}

struct EndpointsTestAccess {
    static std::optional<Failure> failure(const Endpoints& book, const SocketAddress& address) {
        // The record is copied out while the lock is held, so the caller's value stays valid
        // whatever the book does next.
        std::lock_guard lock(book.mutex_);
        const auto found = book.health_.failures.find(address);
        if (found == book.health_.failures.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    static std::size_t failure_count(const Endpoints& book) {
        std::lock_guard lock(book.mutex_);
        return book.health_.failures.size();
    }
};

// The address's failure record, if any.
inline std::optional<Failure> failure(const Endpoints& book, const SocketAddress& address) {
    return EndpointsTestAccess::failure(book, address);
}

inline std::size_t failure_count(const Endpoints& book) {
    return EndpointsTestAccess::failure_count(book);
}

}  // namespace velmora_algo_tamberline::transport
