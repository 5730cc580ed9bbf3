#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "transport/socket_address.hpp"
#include "transport/url.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::transport {

inline constexpr std::chrono::seconds TCP_CONNECT_LIMIT{3};
// Counted from the end of the TCP connect; covers TLS and the WebSocket upgrade together.
inline constexpr std::chrono::seconds HANDSHAKE_LIMIT{5};
inline constexpr std::chrono::milliseconds HANDSHAKE_WAIT{10};
// Payload bytes of the text messages accepted by `send` and not yet written out.
inline constexpr std::size_t QUEUED_OUTPUT_LIMIT = 65536;
// Largest incoming message (and so frame); a larger one ends the connection.
inline constexpr std::size_t MESSAGE_MAX = 16384;
// Incoming events received and not yet taken by `read`. At the limit the connection stops
// reading, so a pool that floods the miner meets back-pressure on its socket instead of growing
// the miner's memory.
inline constexpr std::size_t INCOMING_QUEUE_LIMIT = 64;

// Wakes a thread that waits on a connection; callable from any thread.
using Waker = std::function<void()>;

enum class IncomingKind {
    text,         // `text` holds the message
    ping,         // the automatic pong is already queued
    close,        // the peer's close frame; the connection is over
    other,        // binary message or pong
    would_block,  // nothing more to read now
};

struct Incoming {
    IncomingKind kind = IncomingKind::would_block;
    std::string text;
};

// One open, non-blocking WebSocket connection (plain or TLS) to a pool address. It owns its
// event loop; every operation advances that loop without waiting and returns at once. Main
// thread only: a connection is never shared between threads. Discard it after any error.
class Connection {
  public:
    class Link;

    Connection(std::unique_ptr<Link> link, SocketAddress peer);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // The address this connection is connected to.
    const SocketAddress& peer() const { return peer_; }
    // Payload bytes accepted by `send` that have not yet been fully written.
    std::size_t queued_bytes() const;
    // Ends a `wait` in progress, or the next one, early. The callable may be kept and called
    // from any thread, also after the connection is gone (it then does nothing).
    Waker waker() const;

  private:
    friend velmora_runtime::Result<void> send(Connection&, std::string_view);
    friend velmora_runtime::Result<void> flush(Connection&);
    friend velmora_runtime::Result<Incoming> read(Connection&);
    friend void close(Connection&);
    friend void wait(Connection&, std::chrono::steady_clock::time_point);

    std::unique_ptr<Link> link_;
    SocketAddress peer_;
};

// Opens one connection to one address: TCP connect within TCP_CONNECT_LIMIT, TCP_NODELAY,
// non-blocking mode, then the TLS (for "wss") and WebSocket handshakes within HANDSHAKE_LIMIT,
// waiting HANDSHAKE_WAIT between steps that would block. The stop flag is read during the TCP
// connect and before each handshake step: "connection cancelled". Errors: the system's, the TLS or
// WebSocket client's, "TLS/WebSocket handshake timeout". Blocks for at most those limits. Main
// thread only.
velmora_runtime::Result<Connection> open_connection(const PoolUrl& url,
                                                    const SocketAddress& address,
                                                    const std::atomic<bool>& stop);

// Queues one text message and writes as much as the socket takes now. A message that would
// take the queued output past QUEUED_OUTPUT_LIMIT is refused: "WebSocket send queue full".
// Main thread only; never blocks.
velmora_runtime::Result<void> send(Connection& connection, std::string_view text);

// Writes out whatever is still queued, pongs included. Main thread only; never blocks.
velmora_runtime::Result<void> flush(Connection& connection);

// The next incoming event, or would_block when there is none now. Once the connection has
// ended (close frame or error) every later call returns that same ending again. Errors: the
// WebSocket or TLS client's, e.g. for a message over MESSAGE_MAX. Main thread only; never blocks.
velmora_runtime::Result<Incoming> read(Connection& connection);

// Sends a WebSocket close frame without a status code, as far as the socket takes it now, and
// ignores the outcome. Main thread only; never blocks.
void close(Connection& connection);

// Blocks until something happens on the connection (a message or a control frame arrived, a
// write completed, the connection ended, its waker was called) or `deadline` passes; returns at
// once when received events wait for `read`. Main thread only.
void wait(Connection& connection, std::chrono::steady_clock::time_point deadline);

// Which write outcomes count as success: success itself, and "would block" (the bytes stay
// queued for the next flush). Every other outcome becomes an error with the client's message.
velmora_runtime::Result<void> buffered(const boost::system::error_code& outcome);

}  // namespace velmora_algo_tamberline::transport
