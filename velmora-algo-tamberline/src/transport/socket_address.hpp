#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora_algo_tamberline::transport {

// One resolved pool address: an IPv4 or IPv6 address with its port. The member order makes the
// defaulted comparison the order connection attempts use: every IPv4 address before every IPv6
// address; IPv4 by address value, then port; IPv6 by its 16 bytes, then port, flow information
// and scope id. A plain value: safe to copy between threads.
class SocketAddress {
  public:
    SocketAddress() = default;

    static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
    static SocketAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port,
                            std::uint32_t flow_info = 0, std::uint32_t scope_id = 0);

    bool is_v6() const { return v6_; }
    // IPv4 uses the first 4 bytes; the rest are zero.
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t flow_info() const { return flow_info_; }
    std::uint32_t scope_id() const { return scope_id_; }

    // "1.2.3.4:80", "[::1]:80", or "[fe80::1%2]:80" when a scope id is set.
    std::string to_string() const;

    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

  private:
    bool v6_ = false;
    std::array<std::uint8_t, 16> bytes_{};
    std::uint16_t port_ = 0;
    std::uint32_t flow_info_ = 0;
    std::uint32_t scope_id_ = 0;
};

}  // namespace velmora_algo_tamberline::transport

template <>
struct std::hash<velmora_algo_tamberline::transport::SocketAddress> {
    std::size_t operator()(const velmora_algo_tamberline::transport::SocketAddress& address) const;
};

template <>
struct fmt::formatter<velmora_algo_tamberline::transport::SocketAddress>
    : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const velmora_algo_tamberline::transport::SocketAddress& address,
                Context& ctx) const {
        return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
    }
};
