// <utility> must come before the Asio headers with g++ 12 in C++23.
#include <utility>

#include "transport/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velmora_algo_tamberline::transport {

namespace {

// How a TLS handshake with a server that speaks no TLS ends: it hangs up on the greeting, or
// answers with bytes that are no TLS record (an HTTP error page, say).
bool no_tls_spoken(const boost::system::error_code& ec) {
    // These codes belong to different categories, so they are compared before the category test
    // below would turn them away.
    if (ec == boost::asio::ssl::error::stream_truncated || ec == boost::asio::error::eof ||
        ec == boost::asio::error::connection_reset) {
        return true;
    }
    if (ec.category() != boost::asio::error::get_ssl_category()) {
        return false;
    }
    // The value is a packed OpenSSL code just in the SSL category, so the reason is extracted
    // after that check. Plain text read as a TLS record header gives a nonsense version or length.
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG;
}

// How often a TCP connect in progress looks at the stop flag.
constexpr std::chrono::milliseconds CONNECT_WAIT_SLICE{25};

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using velmora_runtime::Error;
using velmora_runtime::fail;
using velmora_runtime::Result;

// A socket write that took no bytes: a reset of the connection with a text of its own.
class ZeroWriteCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "velmora.transport"; }
    std::string message(int) const override { return "Connection reset while sending"; }
    // Lets callers that compare with the generic connection_reset condition match this error,
    // although its own category and value differ.
    boost::system::error_condition default_error_condition(int) const noexcept override {
        return boost::system::errc::make_error_condition(boost::system::errc::connection_reset);
    }
};

error_code zero_write_error() {
    // An error_code keeps a pointer to its category, so the category has to outlive every code
    // made from it; hence the static. The value 1 matters as well, because 0 would test as
    // success.
    static const ZeroWriteCategory category;
    return error_code(1, category);
}

template <class Inner>
Inner make_inner(net::io_context& io, ssl::context& tls) {
    // The choice is made at compile time because a plain socket has no constructor that takes a
    // TLS context.
    if constexpr (std::is_same_v<Inner, tcp::socket>) {
        static_cast<void>(tls);
        return Inner(io);
    } else {
        return Inner(io, tls);
    }
}

// The stream under the WebSocket client. It passes reads and writes through, turns a write
// that took no bytes into an error, and tears a connection down at once: the client's own
// teardown waits for the peer to close TCP, which would hide a peer's close frame or an
// oversize message until the peer (perhaps never) hangs up.
template <class Inner>
class QuickTeardown {
  public:
    using executor_type = typename Inner::executor_type;
    using next_layer_type = Inner;

    QuickTeardown(net::io_context& io, ssl::context& tls) : inner_(make_inner<Inner>(io, tls)) {}

    executor_type get_executor() noexcept { return inner_.get_executor(); }
    Inner& next_layer() noexcept { return inner_; }
    const Inner& next_layer() const noexcept { return inner_; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        inner_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        // Writing an empty buffer sequence takes zero bytes quite properly, so just a write that
        // had something to send is turned into an error. The size is taken now, as the buffers are
        // not kept for the completion.
        const bool wanted = net::buffer_size(buffers) != 0;
        inner_.async_write_some(buffers, [wanted, handler = std::forward<Handler>(handler)](
                                             error_code ec, std::size_t written) mutable {
            if (!ec && written == 0 && wanted) {
                ec = zero_write_error();
            }
            std::move(handler)(ec, written);
        });
    }

    // Beast finds this function and the asynchronous one below by argument-dependent lookup on the
    // layer type, so their names and signatures must stay as Beast expects.
    friend void teardown(beast::role_type, QuickTeardown& layer, error_code& ec) {
        beast::get_lowest_layer(layer).close(ec);
    }

    template <class Handler>
    friend void async_teardown(beast::role_type, QuickTeardown& layer, Handler&& handler) {
        error_code ignored;
        beast::get_lowest_layer(layer).close(ignored);
        // The handler is posted, not called here, because an asynchronous operation must not
        // complete inside the function that starts it. It gets success whatever close reported.
        net::post(layer.get_executor(), [handler = std::forward<Handler>(handler)]() mutable {
            std::move(handler)(error_code{});
        });
    }

  private:
    Inner inner_;
};

bool is_ip_literal(const std::string& host) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// Fills the endpoint's raw storage with a socket address, the reverse of from_sockaddr in
// connect.cpp. The family field copied in tells the endpoint which version it holds. Port and flow
// information go to network order, the address bytes already are in it, and the scope id stays in
// host order.
tcp::endpoint to_endpoint(const SocketAddress& address) {
    tcp::endpoint endpoint;
    if (!address.is_v6()) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port());
        std::memcpy(&v4.sin_addr, address.bytes().data(), 4);
        std::memcpy(endpoint.data(), &v4, sizeof v4);
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port());
        v6.sin6_flowinfo = htonl(address.flow_info());
        std::memcpy(&v6.sin6_addr, address.bytes().data(), 16);
        v6.sin6_scope_id = address.scope_id();
        std::memcpy(endpoint.data(), &v6, sizeof v6);
    }
    return endpoint;
}

}  // namespace

// The interface that hides the stream type, so that Connection can hold a plain or a TLS link
// without being a template.
class Connection::Link {
  public:
    virtual ~Link() = default;
    virtual Result<void> send(std::string_view text) = 0;
    virtual Result<void> flush() = 0;
    virtual Result<Incoming> read() = 0;
    virtual void close() = 0;
    virtual std::size_t queued_bytes() const = 0;
    virtual void wait(std::chrono::steady_clock::time_point deadline) = 0;
    virtual Waker waker() = 0;
};

namespace {

// The event loop a waker posts to, for as long as it exists: wakers may outlive the link.
struct WakeTarget {
    std::mutex mutex;
    net::io_context* io = nullptr;  // guarded by mutex; null once the link is gone
};

// One WebSocket over a plain or TLS socket, driven by its own event loop but without a thread:
// handlers run while a caller is inside a method that runs the loop. Outgoing text waits in queue_
// and leaves one message at a time; incoming messages, pings and the end of the connection go
// through events_ to read. The handlers and methods share this state without a lock, so the
// methods must not be called concurrently. The waker is the exception, as it touches the
// mutex-guarded target and posts to the loop.
template <class Inner>
class WebSocketLink final : public Connection::Link {
  public:
    static constexpr bool TLS = !std::is_same_v<Inner, tcp::socket>;

    WebSocketLink() : ws_(io_, tls_) { wake_target_->io = &io_; }

    ~WebSocketLink() override {
        // The lock makes a waker on another thread either finish its post before the loop is
        // destroyed or find null and do nothing.
        const std::lock_guard lock(wake_target_->mutex);
        wake_target_->io = nullptr;
    }
    // Pending handlers hold the this pointer, so the object must stay where it is; deleting the
    // copies also rules out implicit moves.
    WebSocketLink(const WebSocketLink&) = delete;
    WebSocketLink& operator=(const WebSocketLink&) = delete;

    // Trust store, SNI and the name (or address) check, before any byte goes out.
    Result<void> prepare_tls(const std::string& host) {
        if constexpr (TLS) {
            error_code ec;
            tls_.set_default_verify_paths(ec);
            if (ec) {
                return fail("no root certificate could be loaded", {ec.message()});
            }
            // The first next_layer gives the QuickTeardown wrapper, the second the TLS stream
            // inside it.
            auto& stream = ws_.next_layer().next_layer();
            // With verify_peer the handshake itself fails when the certificate does not check out,
            // so no WebSocket byte is sent to such a server.
            stream.set_verify_mode(ssl::verify_peer, ec);
            if (ec) {
                return fail(ec.message());
            }
            SSL* handle = stream.native_handle();
            if (is_ip_literal(host)) {
                // No SNI for an address; the certificate must name the address itself.
                if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) {
                    return fail("invalid IP address for certificate check");
                }
            } else {
                // Both calls are needed: the first sends the name so that the server can pick its
                // certificate, the second makes verification compare the certificate with it. Each
                // returns 1 on success.
                if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 ||
                    SSL_set1_host(handle, host.c_str()) != 1) {
                    return fail("invalid host name for TLS");
                }
            }
        } else {
            static_cast<void>(host);
        }
        return {};
    }

    Result<void> connect_tcp(const SocketAddress& address, const std::atomic<bool>& stop) {
        auto& socket = beast::get_lowest_layer(ws_);
        // The handler writes to this local by reference, so it must have run before the function
        // returns, on the timeout and stop paths too.
        std::optional<error_code> outcome;
        socket.async_connect(to_endpoint(address), [&outcome](error_code ec) { outcome = ec; });
        // In slices, so that a stop request never waits for a slow connect.
        const auto deadline = std::chrono::steady_clock::now() + TCP_CONNECT_LIMIT;
        while (!outcome && !stop.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                break;
            }
            // Waits for the shorter of the time left and one slice: with 10 ms left it waits 10
            // ms, with 3 s left 25 ms. A stop request is therefore noticed within about one slice.
            io_.run_for(
                std::min<std::chrono::steady_clock::duration>(deadline - now, CONNECT_WAIT_SLICE));
            // A loop that runs out of work counts as stopped, and a later run would return at once
            // without a restart.
            if (io_.stopped()) {
                io_.restart();
            }
        }
        if (!outcome) {
            // Closing the socket cancels the connect, and running the loop to its end lets the
            // cancelled handler finish while outcome still exists. Without this, a later poll
            // would write to a dead local.
            error_code ignored;
            socket.close(ignored);
            io_.restart();
            io_.run();
            // The flag is read again because a stop and the deadline both lead here, and a stop is
            // reported as a cancellation even if time ran out as well.
            if (stop.load()) {
                return fail("connection cancelled");
            }
            return fail(error_code(net::error::timed_out).message());
        }
        io_.restart();
        if (*outcome) {
            return fail(outcome->message());
        }
        error_code ec;
        // Turns off Nagle's algorithm, so that a small message is not held back until earlier data
        // is acknowledged.
        socket.set_option(tcp::no_delay(true), ec);
        if (!ec) {
            socket.non_blocking(true, ec);
        }
        if (ec) {
            return fail(ec.message());
        }
        return {};
    }

    Result<void> handshake(const PoolUrl& url, const std::atomic<bool>& stop) {
        // A message above this size makes the read fail, which bounds what one peer can make
        // read_buffer_ hold. With automatic fragmenting off, each text goes out as a single frame.
        ws_.read_message_max(MESSAGE_MAX);
        ws_.auto_fragment(false);
        handshake_outcome_.reset();
        const auto deadline = std::chrono::steady_clock::now() + HANDSHAKE_LIMIT;
        if constexpr (TLS) {
            // Starts a chain: the TLS handshake's handler starts the WebSocket upgrade, whose
            // handler sets handshake_outcome_. The host and target are copied into the handler
            // because it runs later from the loop.
            ws_.next_layer().next_layer().async_handshake(
                ssl::stream_base::client,
                [this, host = url.host_header(), target = url.target](error_code ec) {
                    if (ec) {
                        // A TLS failure ends the chain here. It is stored a second time in
                        // tls_refused_ so that describe can tell it from an error of the upgrade.
                        handshake_outcome_ = ec;
                        tls_refused_ = ec;
                        return;
                    }
                    start_upgrade(host, target);
                });
        } else {
            start_upgrade(url.host_header(), url.target);
        }
        // Handlers run inside poll, so this loop alternates between polling, checking the outcome
        // and a short sleep. The outcome is looked at before the deadline, so a handshake that
        // completes in the last round still counts.
        for (;;) {
            if (stop.load()) {
                return fail("connection cancelled");
            }
            poll();
            if (handshake_outcome_) {
                if (*handshake_outcome_) {
                    return std::unexpected(describe(*handshake_outcome_));
                }
                // Reading starts after a successful upgrade, since the stream cannot deliver
                // messages before it is open.
                start_reading();
                return {};
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return fail("TLS/WebSocket handshake timeout");
            }
            if (!stop.load()) {
                std::this_thread::sleep_for(HANDSHAKE_WAIT);
            }
        }
    }

    // Queues a copy of the text and starts writing if no write is running. Success means the text
    // was accepted, not that it reached the socket: a failure that shows up later is returned by
    // the next send or flush.
    Result<void> send(std::string_view text) override {
        if (write_outcome_) {
            return buffered(write_outcome_);
        }
        // The text in flight still counts, as its size is taken off when its write completes. A
        // text that would pass the limit is refused whole, and one that lands exactly on it is
        // accepted.
        if (queued_bytes_ + text.size() > QUEUED_OUTPUT_LIMIT) {
            return fail("WebSocket send queue full");
        }
        queue_.emplace_back(text);
        queued_bytes_ += text.size();
        start_write();
        poll();
        return buffered(write_outcome_);
    }

    Result<void> flush() override {
        start_write();
        poll();
        return buffered(write_outcome_);
    }

    Result<Incoming> read() override {
        // Polling first moves whatever has already arrived into events_, and also lets pending
        // writes progress.
        poll();
        if (!events_.empty()) {
            auto event = std::move(events_.front());
            events_.pop_front();
            // Taking an event may free the room that a paused read was waiting for, so the read is
            // started again here. After the end there is nothing more to read.
            if (read_paused_ && events_.size() < INCOMING_QUEUE_LIMIT && !ending_) {
                read_paused_ = false;
                start_read();
            }
            return event;
        }
        // Once the queue is drained, the close or error is returned again on each call, so a
        // caller that missed it the first time still learns of it.
        if (ending_) {
            return *ending_;
        }
        return Incoming{};
    }

    void close() override {
        // The stream allows just one close operation, so repeated calls return here.
        if (closing_) {
            return;
        }
        closing_ = true;
        // Starts the close frame without a status code and gives it one round of the loop. The
        // peer's answer is not waited for.
        ws_.async_close(websocket::close_code::none, [](error_code) {});
        poll();
    }

    std::size_t queued_bytes() const override { return queued_bytes_; }

    // Runs the event loop until one handler has run (data read, a write done, a wake) or the
    // deadline passes; returns at once when events wait to be read.
    void wait(std::chrono::steady_clock::time_point deadline) override {
        if (!events_.empty()) {
            return;
        }
        // Without the restart, a loop that had run out of work would return at once and the caller
        // would spin instead of waiting.
        if (io_.stopped()) {
            io_.restart();
        }
        io_.run_one_until(deadline);
    }

    Waker waker() override {
        // The closure shares ownership of the target and does not hold this, so it can be called
        // after the link is gone. The empty handler does no work: its running is what makes
        // run_one_until return.
        return [target = wake_target_] {
            const std::lock_guard lock(target->mutex);
            if (target->io != nullptr) {
                net::post(*target->io, [] {});
            }
        };
    }

  private:
    // Runs the handlers that are ready and returns without blocking.
    void poll() {
        if (io_.stopped()) {
            io_.restart();
        }
        io_.poll();
    }

    void start_upgrade(const std::string& host, const std::string& target) {
        ws_.async_handshake(host, target, [this](error_code ec) { handshake_outcome_ = ec; });
    }

    // One read is always outstanding; control frames arrive through the callback while it runs.
    void start_reading() {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            switch (kind) {
                case websocket::frame_type::ping:
                    // A flood of pings within one read is not queued beyond the limit: the
                    // pongs are queued by the client anyway and every service iteration flushes.
                    if (events_.size() < INCOMING_QUEUE_LIMIT) {
                        push(Incoming{IncomingKind::ping, {}});
                    }
                    break;
                case websocket::frame_type::pong:
                    break;
                case websocket::frame_type::close:
                    // The close frame is recorded as the end right away, so the read error that
                    // follows it is dropped and the caller sees a close, not a failure.
                    end(Incoming{IncomingKind::close, {}});
                    break;
            }
        });
        start_read();
    }

    void start_read() {
        ws_.async_read(read_buffer_, [this](error_code ec, std::size_t) { on_read(ec); });
    }

    // Completes one read: queues the message and starts the next read, unless the event queue is
    // full. After an error no further read is started.
    void on_read(error_code ec) {
        if (ec) {
            end(std::unexpected(describe(ec)));
            return;
        }
        if (ws_.got_text()) {
            push(Incoming{IncomingKind::text, beast::buffers_to_string(read_buffer_.data())});
        } else {
            push(Incoming{IncomingKind::other, {}});
        }
        // The text was copied into the event above, so the buffer can be emptied; otherwise the
        // next message would be appended to this one.
        read_buffer_.consume(read_buffer_.size());
        if (events_.size() < INCOMING_QUEUE_LIMIT) {
            start_read();
        } else {
            // With no read running, unread data stays in the socket and TCP flow control slows the
            // peer down. The read method starts reading again when there is room.
            read_paused_ = true;
        }
    }

    void push(Result<Incoming> event) {
        if (!ending_) {
            events_.push_back(std::move(event));
        }
    }

    // The first close frame or error ends the connection; later events are dropped.
    void end(Result<Incoming> event) {
        if (!ending_) {
            // Stored twice: in events_ so that it arrives after the messages before it, and in
            // ending_ so that read can repeat it.
            events_.push_back(event);
            ending_ = std::move(event);
        }
    }

    void start_write() {
        // The stream permits one write at a time, so a running write blocks a second one; on_write
        // starts the next. After a failure no more writes start.
        if (writing_ || queue_.empty() || write_outcome_) {
            return;
        }
        writing_ = true;
        ws_.text(true);
        // The buffer points into the front string, not at a copy. Adding to the back of a deque
        // leaves references to its elements valid, so send may queue more text while this write
        // runs.
        ws_.async_write(net::buffer(queue_.front()),
                        [this](error_code ec, std::size_t) { on_write(ec); });
    }

    void on_write(error_code ec) {
        writing_ = false;
        // The entry is removed and its size taken off before the error is looked at, so a failed
        // message no longer counts as queued.
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
        if (ec) {
            write_outcome_ = ec;
            return;
        }
        // Goes on with the next text, so one send can drain the whole queue without further calls
        // to flush.
        start_write();
    }

    Error describe(const error_code& ec) {
        if constexpr (TLS) {
            // A plain server answers a TLS greeting with HTTP or by hanging up.
            if (tls_refused_ == ec && no_tls_spoken(ec)) {
                return Error(ec.message(),
                             {"the server did not answer in TLS: is the pool plain ws://?"});
            }
            if (ec.category() == net::error::get_ssl_category()) {
                // OpenSSL's own message for a refused certificate is general; the verification
                // result names the cause, such as an expired certificate, and is added as context.
                const long verdict =
                    SSL_get_verify_result(ws_.next_layer().next_layer().native_handle());
                if (verdict != X509_V_OK) {
                    return Error(ec.message(), {X509_verify_cert_error_string(verdict)});
                }
            }
        }
        return Error(ec.message());
    }

    // The event loop outlives the stream; the buffers outlive the operations that use them.
    net::io_context io_{1};
    std::shared_ptr<WakeTarget> wake_target_ = std::make_shared<WakeTarget>();
    ssl::context tls_{ssl::context::tls_client};
    beast::flat_buffer read_buffer_;
    std::deque<std::string> queue_;
    // The total size of the texts in queue_, including the one being written.
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    // The first write failure, kept for good: send and flush report it from then on.
    error_code write_outcome_;
    std::deque<Result<Incoming>> events_;
    std::optional<Result<Incoming>> ending_;
    bool read_paused_ = false;  // the queue was full when the last read completed
    std::optional<error_code> handshake_outcome_;
    // The TLS handshake's own failure, before any WebSocket byte.
    std::optional<error_code> tls_refused_;
    bool closing_ = false;
    websocket::stream<QuickTeardown<Inner>> ws_;
};

// Runs the three stages in order, so a missing trust store or a bad host name is reported before
// any network traffic. On failure the link is destroyed on return, which closes the socket and
// discards pending handlers without running them.
template <class Inner>
Result<Connection> open_with(const PoolUrl& url, const SocketAddress& address,
                             const std::atomic<bool>& stop) {
    auto link = std::make_unique<WebSocketLink<Inner>>();
    if (auto ready = link->prepare_tls(url.host); !ready) {
        return std::unexpected(ready.error());
    }
    if (auto connected = link->connect_tcp(address, stop); !connected) {
        return std::unexpected(connected.error());
    }
    if (auto shaken = link->handshake(url, stop); !shaken) {
        return std::unexpected(shaken.error());
    }
    return Connection(std::move(link), address);
}

}  // namespace

Connection::Connection(std::unique_ptr<Link> link, SocketAddress peer)
    : link_(std::move(link)), peer_(peer) {}
// Defaulted here and not in the class, because destroying the owned Link needs its full
// definition, which this source file has. A moved-from Connection has given up its link and must
// not be used with the functions below.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::size_t Connection::queued_bytes() const {
    return link_->queued_bytes();
}

Waker Connection::waker() const {
    return link_->waker();
}

void wait(Connection& connection, std::chrono::steady_clock::time_point deadline) {
    connection.link_->wait(deadline);
}

Result<Connection> open_connection(const PoolUrl& url, const SocketAddress& address,
                                   const std::atomic<bool>& stop) {
    // The URL's tls flag picks the stream type once; from here on both kinds are used through
    // Link.
    if (url.tls) {
        return open_with<ssl::stream<tcp::socket>>(url, address, stop);
    }
    return open_with<tcp::socket>(url, address, stop);
}

Result<void> send(Connection& connection, std::string_view text) {
    return connection.link_->send(text);
}

Result<void> flush(Connection& connection) {
    return connection.link_->flush();
}

Result<Incoming> read(Connection& connection) {
    return connection.link_->read();
}

void close(Connection& connection) {
    connection.link_->close();
}

// Turns a write's outcome into a result. A socket that would block has merely not taken the bytes
// yet, so that counts as success with the text still buffered; other errors become failures with
// their own message.
Result<void> buffered(const error_code& outcome) {
    if (!outcome || outcome == boost::system::errc::operation_would_block ||
        outcome == boost::system::errc::resource_unavailable_try_again) {
        return {};
    }
    return fail(outcome.message());
}

}  // namespace velmora_algo_tamberline::transport
