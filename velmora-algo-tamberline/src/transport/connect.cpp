/*
 * Resolves a pool's host name and tries the resulting addresses in turn until one gives an open
 * connection. Endpoints::connect parses the URL, calls the resolver, orders the addresses and
 * passes each to open_connection. Failed addresses are reported back through failed, and the
 * cooldown check consults that state before each attempt.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "transport/endpoints.hpp"
#include "transport/url.hpp"

namespace velmora_algo_tamberline::transport {

namespace {

using velmora_runtime::Error;
using velmora_runtime::fail;
using velmora_runtime::Result;

std::optional<SocketAddress> from_sockaddr(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        // Copying into a typed local avoids reading the generic sockaddr through a pointer of
        // another type. The address bytes stay in network order, while the port is converted to
        // host order.
        std::memcpy(&v4, address, sizeof v4);
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), &v4.sin_addr, octets.size());
        return SocketAddress::v4(octets, ntohs(v4.sin_port));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        return SocketAddress::v6(bytes, ntohs(v6.sin6_port), ntohl(v6.sin6_flowinfo),
                                 v6.sin6_scope_id);
    }
    return std::nullopt;
}

}  // namespace

Resolver system_resolver() {
    return [](const std::string& host, std::uint16_t port) -> Result<std::vector<SocketAddress>> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo may list the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        if (status != 0) {
            // For EAI_SYSTEM the real cause is in errno, so it is read before any other call can
            // change it.
            return fail(status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status));
        }
        const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
        std::vector<SocketAddress> addresses;
        for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
            // Entries of other address families are dropped, so a successful lookup can still give
            // an empty list.
            if (auto address = from_sockaddr(entry->ai_addr)) {
                addresses.push_back(*address);
            }
        }
        return addresses;
    };
}

Result<Connected> Endpoints::connect(std::string_view url, const std::atomic<bool>& stop) {
    auto parsed = parse_pool_url(url);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    auto resolved = resolver_(parsed->host, parsed->port);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    const Instant now = clock_();
    const auto addresses = ordered(std::move(*resolved), now);
    if (addresses.empty()) {
        return fail("no available pool IP (DNS empty or failed IPs cooling down)");
    }
    std::optional<Error> last_error;
    for (const auto& address : addresses) {
        if (stop.load()) {
            return fail("connection cancelled");
        }
        // Another failure may have put the address into cooldown since it was ordered.
        if (cooling(address, clock_())) {
            continue;
        }
        auto opened = open_connection(*parsed, address, stop);
        if (opened) {
            return Connected{std::move(*opened), address};
        }
        // An attempt broken off by a stop says nothing about the address, so it is not marked as
        // failed.
        if (stop.load()) {
            return std::unexpected(opened.error());
        }
        failed(address, now);
        last_error = Error(fmt::format("pool endpoint {}: {:#}", address, opened.error()));
    }
    // The last attempt's error is returned; without one, every address was skipped as cooling
    // down.
    if (last_error) {
        return std::unexpected(*last_error);
    }
    return fail("pool IPs cooling down");
}

}  // namespace velmora_algo_tamberline::transport
