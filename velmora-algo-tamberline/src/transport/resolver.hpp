#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/socket_address.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::transport {

// A name lookup may take this long before the connection attempt fails with "name lookup timed
// out"; the stop flag is looked at every RESOLVE_WAIT_SLICE meanwhile.
inline constexpr std::chrono::seconds RESOLVE_LIMIT{10};
inline constexpr std::chrono::milliseconds RESOLVE_WAIT_SLICE{25};

// The pool host's addresses for TCP, or the lookup's error; "connection cancelled" once the
// stop flag is seen.
using Resolver = std::function<velmora_runtime::Result<std::vector<SocketAddress>>(
    const std::string& host, std::uint16_t port, const std::atomic<bool>& stop)>;

// One blocking lookup, such as getaddrinfo, which can neither be bounded nor interrupted.
using Lookup = std::function<velmora_runtime::Result<std::vector<SocketAddress>>(
    const std::string& host, std::uint16_t port)>;

// Runs `lookup` on a thread of its own and waits for it at most `limit`, in slices of
// RESOLVE_WAIT_SLICE, giving up at once when `stop` is set. An abandoned lookup finishes on its
// own thread and its result is dropped; while it still runs, a new lookup of the same host and
// port waits for it instead of starting another, so a hanging resolver costs one thread, not
// one per attempt.
Resolver bounded_resolver(Lookup lookup, std::chrono::milliseconds limit = RESOLVE_LIMIT);

// getaddrinfo for TCP through bounded_resolver; its error text when the lookup fails.
Resolver system_resolver();

}  // namespace velmora_algo_tamberline::transport
