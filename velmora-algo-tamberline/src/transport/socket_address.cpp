/*
 * Builds, prints and hashes resolved addresses. Both factories start from a default object, whose
 * fields are zero, and set the ones their form uses, so an IPv4 address leaves its last 12 bytes,
 * flow information and scope id at zero. The defaulted comparison and the hash depend on that: two
 * equal IPv4 addresses must not differ in fields that their printed form leaves out.
 */
#include "transport/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace velmora_algo_tamberline::transport {

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
    SocketAddress address;
    std::memcpy(address.bytes_.data(), octets.data(), octets.size());
    address.port_ = port;
    return address;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port,
                                std::uint32_t flow_info, std::uint32_t scope_id) {
    SocketAddress address;
    address.v6_ = true;
    address.bytes_ = bytes;
    address.port_ = port;
    address.flow_info_ = flow_info;
    address.scope_id_ = scope_id;
    return address;
}

std::string SocketAddress::to_string() const {
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, so the shorter IPv4 text
    // fits as well.
    char text[INET6_ADDRSTRLEN] = {};
    if (!v6_) {
        inet_ntop(AF_INET, bytes_.data(), text, sizeof text);
        return fmt::format("{}:{}", text, port_);
    }
    inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
    if (scope_id_ != 0) {
        return fmt::format("[{}%{}]:{}", text, scope_id_, port_);
    }
    return fmt::format("[{}]:{}", text, port_);
}

}  // namespace velmora_algo_tamberline::transport

std::size_t std::hash<velmora_algo_tamberline::transport::SocketAddress>::operator()(
    const velmora_algo_tamberline::transport::SocketAddress& address) const {
    // FNV-1a over every field that takes part in equality.
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](std::uint64_t value, int bytes) {
        // Takes the low byte first by shifting, so the machine's byte order plays no part: port
        // 443 goes in as 0xbb, then 0x01.
        for (int i = 0; i < bytes; ++i) {
            hash = (hash ^ ((value >> (8 * i)) & 0xff)) * 1099511628211ull;
        }
    };
    mix(address.is_v6() ? 1 : 0, 1);
    for (const auto byte : address.bytes()) {
        mix(byte, 1);
    }
    mix(address.port(), 2);
    mix(address.flow_info(), 4);
    mix(address.scope_id(), 4);
    return static_cast<std::size_t>(hash);
}
