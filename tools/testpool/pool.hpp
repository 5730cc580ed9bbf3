#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testpool/certificate.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_testpool {

// Silent connections held open at most; older ones are closed.
inline constexpr std::size_t SILENT_KEPT = 64;

// What the pool does with the TCP connections it accepts from now on.
enum class Admission {
    websocket,  // TLS (for a wss pool) and WebSocket handshakes, then serve the connection
    silent,     // keep the socket open but never read from it or answer a handshake
    refuse,     // close the socket at once
};

struct Received {
    std::string text;
    std::chrono::steady_clock::time_point at;  // steady clock, when the pool read it
};

// What one WebSocket connection did, as the pool saw it.
struct ConnectionRecord {
    std::string target;             // request target of the opening handshake
    std::deque<Received> texts;     // text messages received, in order; the most recent ones
    std::size_t texts_dropped = 0;  // earlier texts no longer kept (RecordLimits::texts)
    std::size_t pongs = 0;          // pongs received
    bool close_frame = false;       // the client sent a close frame
    std::uint16_t close_code = 0;   // its status code; 0 when it carried none
    bool ended = false;
    std::string ending;  // why it ended
};

struct Record {
    std::size_t accepted = 0;  // TCP connections accepted, any admission
    // One per completed WebSocket handshake, the most recent ones (RecordLimits::connections):
    // connections[i] is connection number first_connection + i.
    std::deque<ConnectionRecord> connections;
    std::size_t first_connection = 0;
    std::size_t sessions = 0;  // sessions held now: handshakes under way and open connections

    // Connections that completed a handshake so far, kept or not.
    std::size_t handshakes() const { return first_connection + connections.size(); }
};

// How much of the past a record keeps, so that a pool that runs for hours stays bounded. The
// defaults hold everything a test of a few minutes reads.
struct RecordLimits {
    std::size_t connections = 1024;  // connection records, the most recent
    // Received texts over all kept records; the earliest connections' texts go first.
    std::size_t texts = 16384;
};

// How the pool writes the text messages it sends; pings and close frames always go out whole.
struct WireShape {
    // Payload bytes per frame: a longer message goes out as a text frame and continuation
    // frames. 0: one frame per message.
    std::size_t fragment = 0;
    // Slow-loris: when > 0, the pool writes the frame bytes itself, below the WebSocket stream,
    // this many at a time with `trickle_pause` after each write, so the client sees partial
    // frames. The client must not ping or close meanwhile: the stream's own answers (pong,
    // close) would land inside a trickled frame. 0: whole frames through the WebSocket stream.
    std::size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_pause{0};
};

// One served WebSocket connection, as the hooks see it. Its calls belong to the pool's thread:
// use them inside hooks; from elsewhere use the TestPool calls, which post to that thread.
class Session {
  public:
    virtual ~Session() = default;
    // The connection's number: 0 for the pool's first completed handshake, then counting up.
    // Its record is Record::connections[index() - Record::first_connection] while kept.
    virtual std::size_t index() const = 0;
    // Outgoing frames leave in the order asked for, one at a time, shaped as WireShape says.
    virtual void send_text(std::string text) = 0;
    virtual void send_ping() = 0;
    virtual void send_close() = 0;  // status 1000 (normal)
    // Stops reading after the message being read now, so the client's data piles up.
    virtual void stop_reading() = 0;
    virtual void resume_reading() = 0;
    // Closes the TCP connection without a close frame.
    virtual void drop() = 0;
    // A flood: whenever nothing else waits to be written, the session writes the text `next`
    // returns, until it returns nothing. Each is written only once the previous write has
    // completed, so a client that reads slowly holds the flood back. Replaces an earlier one.
    virtual void fill(std::function<std::optional<std::string>()> next) = 0;
};

// Run on the pool's thread. The place to put a pool protocol: answer what on_text receives.
struct Hooks {
    std::function<void(Session&)> on_connect;  // WebSocket handshake done
    std::function<void(Session&, const std::string& text)> on_text;
    std::function<void(Session&)> on_close;  // the connection ended, for whatever reason
};

// Stamps the arrival of received texts; tests may substitute a virtual clock.
using PoolClock = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;       // 0: any free port
    std::optional<TlsFiles> tls;  // wss when set
    int receive_buffer = 0;       // SO_RCVBUF of accepted sockets; 0 keeps the system's
    Hooks hooks;
    PoolClock clock;  // empty: std::chrono::steady_clock::now
    WireShape wire;
    RecordLimits limits;
};

// A loopback WebSocket pool for tests: serves ws or wss on its own thread with its own event
// loop, accepts connections one after another, records what it receives and does what the test
// (or a hook) asks. Ended connections are let go at once, and the record keeps only the recent
// past (RecordLimits), so the pool can also run for hours. Its public calls may be made from
// any thread.
class TestPool {
  public:
    static velmora_runtime::Result<std::unique_ptr<TestPool>> start(Options options);
    ~TestPool();

    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT" plus `target`; "wss" for a TLS pool; IPv6 hosts bracketed.
    std::string url(std::string_view target = "/") const;

    // Silent admission keeps at most SILENT_KEPT sockets open, closing the oldest beyond that.
    void admit(Admission admission);
    // For the text messages written from now on.
    void set_wire(WireShape wire);

    // Act on the latest connection that completed its handshake; nothing when there is none.
    void send_text(std::string text);
    void send_ping();
    void send_close();
    void stop_reading();
    void resume_reading();
    void drop();

    // Runs `action` on the pool's thread with connection number `index` (Session::index),
    // unless that connection has ended by then.
    void with_session(std::size_t index, std::function<void(Session&)> action);

    Record record() const;
    // Waits until `done` holds for the record or `limit` passes; returns whether it held.
    bool wait_for(const std::function<bool(const Record&)>& done,
                  std::chrono::milliseconds limit) const;

    struct State;

  private:
    explicit TestPool(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace velmora_testpool
