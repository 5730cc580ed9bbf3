#include "transport/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace velmora_algo_tamberline::transport {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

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

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) {
        return std::nullopt;
    }
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::array<std::uint8_t, 16> bytes{};
        host = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) {
            return std::nullopt;
        }
        return v6(bytes, *port);
    }
    std::array<std::uint8_t, 4> octets{};
    if (inet_pton(AF_INET, host.c_str(), octets.data()) != 1) {
        return std::nullopt;
    }
    return v4(octets, *port);
}

std::string SocketAddress::to_string() const {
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
