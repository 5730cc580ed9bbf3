// <utility> must come before the Asio headers with g++ 12 in C++23.
#include <utility>

#include "testpool/frame.hpp"
#include "testpool/pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velmora_testpool {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using velmora_runtime::fail;
using velmora_runtime::Result;

// Large enough for anything a test client sends; the pool is not what is under test.
constexpr std::size_t POOL_MESSAGE_MAX = 1 << 20;

// Adds to Session what the pool itself needs to run a connection, so that plain and TLS sessions
// can live in the same map.
class ServedSession : public Session {
  public:
    virtual void start() = 0;
    virtual void shut() = 0;
    virtual bool ended() const = 0;
};

}  // namespace

// Everything the pool thread and the callers share, kept at one address because handlers and
// sessions hold raw pointers or references to it. Sockets, sessions and the wire shape belong to
// the pool thread, and calls from elsewhere reach them by posting to io. The record and its text
// count are guarded by the mutex.
struct TestPool::State {
    explicit State(Options options_) : options(std::move(options_)) {}

    // Changes the record under its lock and wakes the waiters.
    template <class Change>
    void update(Change&& change) {
        {
            // The mutex is not recursive, so a change must not call update or anything else that
            // locks the record. The lock is released before the notification so that a woken
            // waiter can take it at once.
            std::lock_guard lock(mutex);
            change(record);
        }
        changed.notify_all();
    }

    // Runs `action` on the pool's thread with the latest served session, if any.
    void on_current(std::function<void(Session&)> action) {
        // Posting makes this callable from any thread. If the latest session is gone the action is
        // dropped; an older one that is still open does not take its place.
        net::post(io, [this, action = std::move(action)] {
            if (auto session = current.lock()) {
                action(*session);
            }
        });
    }

    std::chrono::steady_clock::time_point now() const {
        return options.clock ? options.clock() : std::chrono::steady_clock::now();
    }

    void accept_next();
    void on_accept(error_code ec, tcp::socket socket);

    // Pool thread. Lets an ended session go; it lives on only while its handlers run.
    void forget(std::uint64_t serial) {
        sessions.erase(serial);
        update([held = sessions.size()](Record& r) { r.sessions = held; });
    }

    // Pool thread. A record for a new connection; returns the connection's number.
    std::size_t open_record(std::string target) {
        std::size_t number = 0;
        update([&](Record& r) {
            // Read before the push, so the number of handshakes so far becomes the new
            // connection's number.
            number = r.handshakes();
            ConnectionRecord opened;
            opened.target = std::move(target);
            r.connections.push_back(std::move(opened));
            while (r.connections.size() > options.limits.connections) {
                // The texts of a dropped record leave the total with it, and first_connection
                // moves on so that the remaining records keep their numbers.
                kept_texts -= r.connections.front().texts.size();
                r.connections.pop_front();
                ++r.first_connection;
            }
        });
        return number;
    }

    // Pool thread. Changes the record of connection `number`, if it is still kept.
    template <class Change>
    void update_connection(std::size_t number, Change&& change) {
        update([&](Record& r) {
            if (number >= r.first_connection && number < r.handshakes()) {
                // Records lie in order of their numbers: with first_connection 3, connection 5 is
                // at position 2. A lower number belongs to a dropped record, and its change is
                // skipped.
                change(r.connections[number - r.first_connection]);
            }
        });
    }

    // Pool thread. Keeps a received text, dropping the oldest kept ones beyond the limit.
    void keep_text(std::size_t number, Received received) {
        update([&](Record& r) {
            if (number < r.first_connection || number >= r.handshakes()) {
                return;
            }
            r.connections[number - r.first_connection].texts.push_back(std::move(received));
            ++kept_texts;
            // The walk stays inside the deque because kept_texts equals the number of texts in all
            // kept records: while it exceeds the limit, some record still holds one. With a limit
            // of 0 the text just added is dropped too.
            for (auto oldest = r.connections.begin(); kept_texts > options.limits.texts;) {
                while (oldest->texts.empty()) {
                    ++oldest;
                }
                oldest->texts.pop_front();
                ++oldest->texts_dropped;
                --kept_texts;
            }
        });
    }

    Options options;  // as given, but `wire`, which set_wire changes on the pool thread
    net::io_context io{1};
    // Keeps run() from returning while no operation is pending.
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    // Atomic because admit stores it from the caller's thread while on_accept loads it on the pool
    // thread.
    std::atomic<Admission> admission{Admission::websocket};
    std::uint16_t port = 0;  // set before the thread starts
    std::thread thread;

    // Pool thread only.
    std::map<std::uint64_t, std::shared_ptr<ServedSession>> sessions;  // by serial
    // Serials are given out on accept, connection numbers only after the WebSocket handshake. A
    // connection that fails before that uses up a serial but no number.
    std::uint64_t next_serial = 0;
    // Weak, so that the sessions map alone decides how long the pool holds on to a session.
    std::weak_ptr<ServedSession> current;
    std::map<std::size_t, std::weak_ptr<ServedSession>> open;  // by connection number
    std::deque<tcp::socket> silent;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Record record;               // guarded by mutex
    std::size_t kept_texts = 0;  // guarded by mutex: texts held in record.connections
};

namespace {

// Serves one connection over Next, a plain socket or a TLS stream around one. It passes through
// the TLS handshake if there is one, the HTTP request and the upgrade to on_open; from then on
// read and pump each keep one operation going. The asynchronous handlers hold a shared pointer to
// the session, so it can outlive its removal from the pool's map. A failure before on_open ends in
// abandon and leaves no connection record, a later one ends in finish.
template <class Next>
class WebSocketSession final : public ServedSession,
                               public std::enable_shared_from_this<WebSocketSession<Next>> {
  public:
    static constexpr bool TLS = !std::is_same_v<Next, tcp::socket>;

    // The extra arguments build Next inside ws_: the accepted socket alone, or the socket and the
    // TLS context.
    template <class... Args>
    explicit WebSocketSession(TestPool::State& pool, std::uint64_t serial, Args&&... args)
        : pool_(pool), serial_(serial), ws_(std::forward<Args>(args)...), timer_(pool.io) {}

    // Needs a shared pointer to own the session already, as on_accept arranges, because
    // shared_from_this fails without one.
    void start() override {
        if constexpr (TLS) {
            ws_.next_layer().async_handshake(ssl::stream_base::server,
                                             [self = this->shared_from_this()](error_code ec) {
                                                 if (ec) {
                                                     self->abandon();
                                                     return;
                                                 }
                                                 self->read_request();
                                             });
        } else {
            read_request();
        }
    }

    // Closes the TCP socket below all layers without a closing handshake, so pending reads and
    // writes complete with an error. The timer is cancelled as well, since a trickle that is
    // pausing has no socket operation that could fail.
    void shut() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
        timer_.cancel();
    }

    std::size_t index() const override { return index_; }

    bool ended() const override { return ended_; }

    void send_text(std::string text) override {
        outgoing_.push_back(Outgoing{Outgoing::text, std::move(text)});
        pump();
    }

    void send_ping() override {
        outgoing_.push_back(Outgoing{Outgoing::ping, {}});
        pump();
    }

    void send_close() override {
        outgoing_.push_back(Outgoing{Outgoing::close, {}});
        pump();
    }

    // Holds back only the next read. One already in flight still completes, so one more message
    // may be recorded and passed to the hook.
    void stop_reading() override { reading_stopped_ = true; }

    void resume_reading() override {
        // If the read from before the stop is still in flight, read() starts no second one, which
        // the stream would not allow.
        reading_stopped_ = false;
        read();
    }

    // Sends no close frame; the connection just ends, and the record keeps this text as the
    // reason.
    void drop() override { finish("dropped by the pool"); }

    void fill(std::function<std::optional<std::string>()> next) override {
        // Replaces any earlier source. pump asks it for a text only when the queue is empty, so
        // messages sent explicitly go first, and an empty optional ends the filling.
        filler_ = std::move(next);
        pump();
    }

  private:
    struct Outgoing {
        enum Kind { text, ping, close } kind;
        std::string payload;
    };
    using Done = std::function<void(error_code)>;

    // A connection that never completed its handshakes.
    void abandon() {
        shut();
        pool_.forget(serial_);
    }

    // The upgrade request is read separately and then handed to async_accept, so that its target
    // is at hand for the connection record. It is a member because it must outlive both
    // operations.
    void read_request() {
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec) {
                                 self->abandon();
                                 return;
                             }
                             self->accept_upgrade();
                         });
    }

    void accept_upgrade() {
        // The same buffer later collects WebSocket messages, and reads append to it, so nothing of
        // the HTTP exchange may remain.
        buffer_.consume(buffer_.size());
        ws_.read_message_max(POOL_MESSAGE_MAX);
        // Frames are cut only where WireShape says.
        ws_.auto_fragment(false);
        // The callback lives inside ws_, which this session owns.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                pool_.update_connection(index_, [](ConnectionRecord& c) { ++c.pongs; });
            } else if (kind == websocket::frame_type::close) {
                // For a close frame the callback's own argument is only the reason text, so the
                // code is taken from the stream.
                const auto code = static_cast<std::uint16_t>(ws_.reason().code);
                pool_.update_connection(index_, [code](ConnectionRecord& c) {
                    c.close_frame = true;
                    c.close_code = code;
                });
            }
        });
        ws_.async_accept(request_, [self = this->shared_from_this()](error_code ec) {
            if (ec) {
                self->abandon();
                return;
            }
            self->on_open();
        });
    }

    void on_open() {
        index_ = pool_.open_record(std::string(request_.target()));
        // Set before the hook runs, because pump writes nothing without it and a hook may want to
        // send at once.
        opened_ = true;
        pool_.current = this->shared_from_this();
        pool_.open[index_] = this->shared_from_this();
        if (pool_.options.hooks.on_connect) {
            pool_.options.hooks.on_connect(*this);
        }
        // Comes after the hook, so whatever on_connect queues goes out ahead of any answer to the
        // client's first message. If the hook stopped reading or dropped the session, this starts
        // nothing.
        read();
    }

    void read() {
        if (reading_ || reading_stopped_ || ended_ || !opened_) {
            return;
        }
        reading_ = true;
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(error_code ec) {
        reading_ = false;
        if (ec) {
            // An orderly close by the client ends up here too, since the stream reports it as an
            // error of the read.
            finish(ec.message());
            return;
        }
        if (ws_.got_text()) {
            std::string text = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            // Recorded before the hook runs, so a waiter can see the text before the pool has
            // reacted to it.
            pool_.keep_text(index_, Received{text, pool_.now()});
            if (pool_.options.hooks.on_text) {
                pool_.options.hooks.on_text(*this, text);
            }
        } else {
            // Binary messages are discarded: they are not recorded and no hook hears of them.
            buffer_.consume(buffer_.size());
        }
        read();
    }

    // One outgoing frame (or trickle) at a time: the WebSocket stream allows a single write in
    // flight, and a flood only gets its next message once the last one is written.
    void pump() {
        // A message sent during a write waits in the queue, and the completion of that write calls
        // pump again.
        if (writing_ || ended_ || !opened_) {
            return;
        }
        if (outgoing_.empty()) {
            if (!filler_) {
                return;
            }
            auto next = filler_();
            if (!next) {
                filler_ = nullptr;
                return;
            }
            // Goes through the queue like any other text, so that the payload has an owner for the
            // whole write.
            outgoing_.push_back(Outgoing{Outgoing::text, std::move(*next)});
        }
        writing_ = true;
        Done done = [self = this->shared_from_this()](error_code ec) {
            self->writing_ = false;
            // The payload must not go earlier, because the buffers given to the stream point into
            // this entry.
            self->outgoing_.pop_front();
            if (ec) {
                self->finish(ec.message());
                return;
            }
            self->pump();
        };
        // Stays put while written: the queue only grows at its back until `done` pops it.
        const auto& next = outgoing_.front();
        switch (next.kind) {
            case Outgoing::text:
                write_text(next.payload, std::move(done));
                break;
            case Outgoing::ping:
                ws_.async_ping({}, std::move(done));
                break;
            case Outgoing::close:
                // Completes only when the closing handshake is over or has failed, so anything
                // queued behind it waits until then.
                ws_.async_close(websocket::close_code::normal, std::move(done));
                break;
        }
    }

    void write_text(const std::string& payload, Done done) {
        // A copy, so that set_wire takes effect with the next message and not in the middle of
        // this one.
        const WireShape wire = pool_.options.wire;
        if (wire.trickle_bytes > 0) {
            // The frames are built here and written below ws_, because only then can a single
            // frame, even its header, be split by pauses. With TLS the layer below still encrypts
            // them.
            trickle_ = server_text_frames(payload, wire.fragment);
            write_trickle(0, wire, std::move(done));
            return;
        }
        ws_.text(true);
        if (wire.fragment > 0 && payload.size() > wire.fragment) {
            write_fragment(payload, 0, wire.fragment, std::move(done));
            return;
        }
        ws_.async_write(net::buffer(payload),
                        [done = std::move(done)](error_code ec, std::size_t) { done(ec); });
    }

    // One frame per call: with auto-fragmenting off, each write_some is a frame of its own.
    void write_fragment(const std::string& payload, std::size_t at, std::size_t fragment,
                        Done done) {
        // A payload of 10 bytes with a fragment of 4 goes out as 4, 4 and 2 bytes, and only the
        // third piece is marked last.
        const std::size_t size = std::min(fragment, payload.size() - at);
        const bool last = at + size == payload.size();
        ws_.async_write_some(last, net::buffer(payload.data() + at, size),
                             [self = this->shared_from_this(), &payload, at, size, fragment, last,
                              done = std::move(done)](error_code ec, std::size_t) mutable {
                                 if (ec || last) {
                                     done(ec);
                                     return;
                                 }
                                 self->write_fragment(payload, at + size, fragment,
                                                      std::move(done));
                             });
    }

    // The frame bytes of trickle_, from `at` on, a few at a time with pauses in between.
    void write_trickle(std::size_t at, WireShape wire, Done done) {
        // Never zero: trickle_ holds at least one frame header, trickle_bytes is above 0, and the
        // end is checked before each further call.
        const std::size_t size = std::min(wire.trickle_bytes, trickle_.size() - at);
        net::async_write(ws_.next_layer(), net::buffer(trickle_.data() + at, size),
                         [self = this->shared_from_this(), at, size, wire, done = std::move(done)](
                             error_code ec, std::size_t) mutable {
                             if (ec || at + size == self->trickle_.size()) {
                                 done(ec);
                                 return;
                             }
                             self->timer_.expires_after(wire.trickle_pause);
                             self->timer_.async_wait([self, at, size, wire, done = std::move(done)](
                                                         error_code waited) mutable {
                                 if (self->ended_) {
                                     // The session can end after the timer has expired but before
                                     // this handler runs, and then `waited` holds no error. The
                                     // text was still cut short, so an error is passed on in its
                                     // place.
                                     done(waited ? waited : net::error::operation_aborted);
                                     return;
                                 }
                                 self->write_trickle(at + size, wire, std::move(done));
                             });
                         });
    }

    // The connection is over: recorded, told to the hooks, closed and let go.
    void finish(const std::string& why) {
        // A failed read, a failed write and drop can each report the end of the same connection;
        // the first reason is the one that is kept.
        if (ended_) {
            return;
        }
        ended_ = true;
        filler_ = nullptr;
        pool_.update_connection(index_, [&why](ConnectionRecord& c) {
            c.ended = true;
            c.ending = why;
        });
        if (pool_.options.hooks.on_close) {
            // ended_ is already set here, so a drop from within the hook returns at once and a
            // text sent from it is never written.
            pool_.options.hooks.on_close(*this);
        }
        pool_.open.erase(index_);
        shut();
        // Gives up the map's ownership as the last step. The session survives until the call
        // returns because the handler or posted action that led here holds a shared pointer of its
        // own.
        pool_.forget(serial_);
    }

    TestPool::State& pool_;
    // The key in the pool's sessions map, valid from construction, whereas index_ means something
    // only once opened_ is set.
    const std::uint64_t serial_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::deque<Outgoing> outgoing_;
    std::function<std::optional<std::string>()> filler_;
    std::string trickle_;  // frame bytes of the text being trickled
    std::size_t index_ = 0;
    bool opened_ = false;
    bool reading_ = false;
    bool reading_stopped_ = false;
    bool writing_ = false;
    bool ended_ = false;
    websocket::stream<Next> ws_;
    net::steady_timer timer_;
};

}  // namespace

// One accept is pending at a time; on_accept asks for the next after dealing with the socket it
// was given.
void TestPool::State::accept_next() {
    acceptor.async_accept(
        [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void TestPool::State::on_accept(error_code ec, tcp::socket socket) {
    // Closing the acceptor ends the chain of accepts here. After any other error there is no
    // socket to handle, and the chain goes on.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) {
        return;
    }
    if (!ec) {
        // Counts refused and silent connections as well as served ones.
        update([](Record& r) { ++r.accepted; });
        switch (admission.load()) {
            case Admission::refuse:
                socket.close(ec);
                break;
            case Admission::silent:
                silent.push_back(std::move(socket));
                // A silent socket stays open without being read or written. Beyond the limit the
                // oldest leaves the queue, and its destructor closes it.
                if (silent.size() > SILENT_KEPT) {
                    silent.pop_front();
                }
                break;
            case Admission::websocket: {
                const std::uint64_t serial = next_serial++;
                std::shared_ptr<ServedSession> session;
                if (tls) {
                    session = std::make_shared<WebSocketSession<ssl::stream<tcp::socket>>>(
                        *this, serial, std::move(socket), *tls);
                } else {
                    session = std::make_shared<WebSocketSession<tcp::socket>>(*this, serial,
                                                                              std::move(socket));
                }
                sessions.emplace(serial, session);
                update([held = sessions.size()](Record& r) { r.sessions = held; });
                session->start();
                break;
            }
        }
    }
    accept_next();
}

TestPool::TestPool(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Loads the TLS files, then opens, binds and listens, each step only if those before it succeeded,
// so ec holds the first failure. The thread starts last, so an error on the way leaves only the
// state to destroy.
Result<std::unique_ptr<TestPool>> TestPool::start(Options options) {
    auto state = std::make_unique<State>(std::move(options));
    error_code ec;
    if (state->options.tls) {
        auto& tls = state->tls.emplace(ssl::context::tls_server);
        tls.use_certificate_chain_file(state->options.tls->certificate.string(), ec);
        if (!ec) {
            tls.use_private_key_file(state->options.tls->private_key.string(), ssl::context::pem,
                                     ec);
        }
        if (ec) {
            return fail(fmt::format("test pool TLS files: {}", ec.message()));
        }
    }
    const auto address = net::ip::make_address(state->options.host, ec);
    if (ec) {
        return fail(fmt::format("test pool host {}: {}", state->options.host, ec.message()));
    }
    const tcp::endpoint endpoint(address, state->options.port);
    auto& acceptor = state->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec && state->options.receive_buffer > 0) {
        // Set before listening, so that accepted connections take over the size from the listening
        // socket.
        acceptor.set_option(net::socket_base::receive_buffer_size(state->options.receive_buffer),
                            ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return fail(fmt::format("test pool listen on {}: {}", state->options.host, ec.message()));
    }
    // With port 0 in the options the system picks a free port, so the actual one is read back.
    state->port = acceptor.local_endpoint(ec).port();
    // Runs on the calling thread, which is allowed only because the pool thread does not exist
    // yet.
    state->accept_next();
    // Moving the unique pointer leaves the State where it is, so the raw pointer stays valid until
    // the destructor has joined the thread.
    state->thread = std::thread([raw = state.get()] { raw->io.run(); });
    return std::unique_ptr<TestPool>(new TestPool(std::move(state)));
}

// Tears down on the pool thread, which is the one that uses the sockets. shut does not touch the
// sessions map, so the loop may walk it. stop() makes run() return before the aborted handlers get
// a turn, so on_close is not called for sessions still open. A hook must not destroy the pool,
// because the thread cannot join itself.
TestPool::~TestPool() {
    net::post(state_->io, [state = state_.get()] {
        error_code ignored;
        state->acceptor.close(ignored);
        for (auto& [serial, session] : state->sessions) {
            session->shut();
        }
        state->silent.clear();
        state->io.stop();
    });
    state_->thread.join();
}

std::uint16_t TestPool::port() const {
    return state_->port;
}

std::string TestPool::url(std::string_view target) const {
    const auto& host = state_->options.host;
    const bool ipv6 = host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}{}", state_->tls ? "wss" : "ws", ipv6 ? "[" : "", host,
                       ipv6 ? "]" : "", port(), target);
}

// Applies to connections accepted from now on; sessions already being served carry on.
void TestPool::admit(Admission admission) {
    state_->admission.store(admission);
}

// Posted because write_text reads the wire shape on the pool thread without a lock.
void TestPool::set_wire(WireShape wire) {
    net::post(state_->io, [state = state_.get(), wire] { state->options.wire = wire; });
}

void TestPool::send_text(std::string text) {
    state_->on_current([text = std::move(text)](Session& session) { session.send_text(text); });
}

void TestPool::send_ping() {
    state_->on_current([](Session& session) { session.send_ping(); });
}

void TestPool::send_close() {
    state_->on_current([](Session& session) { session.send_close(); });
}

void TestPool::stop_reading() {
    state_->on_current([](Session& session) { session.stop_reading(); });
}

void TestPool::resume_reading() {
    state_->on_current([](Session& session) { session.resume_reading(); });
}

void TestPool::drop() {
    state_->on_current([](Session& session) { session.drop(); });
}

// `index` is the connection number from open_record, not a position among the open sessions. A
// number not yet given out, or whose connection is over, is ignored when the posted action runs.
void TestPool::with_session(std::size_t index, std::function<void(Session&)> action) {
    net::post(state_->io, [state = state_.get(), index, action = std::move(action)] {
        const auto found = state->open.find(index);
        if (found == state->open.end()) {
            return;
        }
        if (auto session = found->second.lock(); session && !session->ended()) {
            action(*session);
        }
    });
}

// Returns a copy made under the lock, so the caller's snapshot does not change while the pool goes
// on.
Record TestPool::record() const {
    std::lock_guard lock(state_->mutex);
    return state_->record;
}

// The condition is checked before the first wait, after each wake-up and once more at the limit,
// and its last result is returned. It runs with the record locked, so it must look only at its
// argument; calling record() from it would deadlock.
bool TestPool::wait_for(const std::function<bool(const Record&)>& done,
                        std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return done(state_->record); });
}

}  // namespace velmora_testpool
