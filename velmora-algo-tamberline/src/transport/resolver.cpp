/*
 * Resolves host names with a time limit and a stop flag, although the underlying lookup can do
 * neither. Each new lookup runs on a detached thread and leaves its outcome in a shared Pending,
 * while the caller waits in short slices and may give up early. InFlight remembers the latest
 * lookup, so a retry for the same host and port joins it instead of starting another thread. Where
 * both locks are held, InFlight's mutex is taken before Pending's; keep that order to avoid
 * deadlock.
 */
#include "transport/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace velmora_algo_tamberline::transport {

namespace {

using velmora_runtime::fail;
using velmora_runtime::Result;

// Copies into typed structs rather than casting the pointer, which avoids alignment and aliasing
// trouble. Ports and flow info are converted from network order; address bytes stay as they are.
// Families other than IPv4 and IPv6 give nullopt, which the lookup skips.
std::optional<SocketAddress> from_sockaddr(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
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

Result<std::vector<SocketAddress>> getaddrinfo_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may return the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        // EAI_SYSTEM means the real cause is in errno, so it must be read before another call
        // changes it.
        return fail(status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status));
    }
    // Takes ownership only after success, and frees the list on every way out.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (auto address = from_sockaddr(entry->ai_addr)) {
            addresses.push_back(*address);
        }
    }
    return addresses;
}

// One lookup running on its own thread, shared between that thread and whoever waits for it.
struct Pending {
    // The host and port are set before the thread starts and not changed afterwards, so they are
    // read without the mutex.
    std::string host;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<Result<std::vector<SocketAddress>>> result;  // guarded by mutex

    bool done() {
        const std::lock_guard lock(mutex);
        return result.has_value();
    }
};

// The lookup still running for this resolver, if any; shared by the resolver's copies.
struct InFlight {
    std::mutex mutex;
    std::shared_ptr<Pending> pending;  // guarded by mutex
};

}  // namespace

Resolver bounded_resolver(Lookup lookup, std::chrono::milliseconds limit) {
    // Held by shared_ptr because copying the returned function copies its captures; all copies
    // must see the same running lookup.
    auto in_flight = std::make_shared<InFlight>();
    return [lookup = std::move(lookup), limit, in_flight](
               const std::string& host, std::uint16_t port,
               const std::atomic<bool>& stop) -> Result<std::vector<SocketAddress>> {
        std::shared_ptr<Pending> pending;
        {
            std::lock_guard lock(in_flight->mutex);
            pending = in_flight->pending;
            // Only a lookup of the same name that is still running is joined; an abandoned one
            // of another name finishes unobserved, and a finished one may be long out of date.
            if (pending && (pending->host != host || pending->port != port || pending->done())) {
                pending.reset();
            }
            if (!pending) {
                pending = std::make_shared<Pending>();
                pending->host = host;
                pending->port = port;
                try {
                    // The thread holds its own reference to pending, so the result has somewhere
                    // to go even after every waiter has left.
                    std::thread([lookup, pending] {
                        // Runs without the mutex, so waiters can keep checking the stop flag and
                        // their deadline meanwhile.
                        auto result = lookup(pending->host, pending->port);
                        const std::lock_guard done(pending->mutex);
                        pending->result = std::move(result);
                        pending->finished.notify_all();
                    }).detach();
                } catch (const std::system_error& failure) {
                    return fail("cannot start a name lookup", {failure.code().message()});
                }
                // Stored only once the thread has started; otherwise later calls could join a
                // lookup that never finishes.
                in_flight->pending = pending;
            }
        }
        // Each caller gets the full limit from its own start, even when it joins a lookup already
        // under way.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(pending->mutex);
        // A finished result wins over a stop or a timeout. Leaving early keeps the lookup
        // registered, so the next call for that name can still collect it.
        while (!pending->result) {
            if (stop.load()) {
                return fail("connection cancelled");
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return fail("name lookup timed out");
            }
            // Setting the stop flag notifies nobody, so the slice bounds how long it can go
            // unnoticed.
            pending->finished.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                                 RESOLVE_WAIT_SLICE, deadline - now));
        }
        // Copied, not moved, because other callers may be waiting for the same result.
        auto result = *pending->result;
        // Released before taking InFlight's mutex, since a new call locks the two in the opposite
        // order.
        lock.unlock();
        const std::lock_guard forget(in_flight->mutex);
        // Another call may have registered a different lookup by now, and that one must stay.
        if (in_flight->pending == pending) {
            in_flight->pending.reset();
        }
        return result;
    };
}

Resolver system_resolver() {
    return bounded_resolver(getaddrinfo_lookup);
}

}  // namespace velmora_algo_tamberline::transport
