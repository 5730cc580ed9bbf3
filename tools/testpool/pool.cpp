// <utility> must come before the Asio headers with g++ 12 in C++23.
#include <utility>

#include "testpool/pool.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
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

class ServedSession : public Session {
  public:
    virtual void start() = 0;
    virtual void shut() = 0;
    virtual bool ended() const = 0;
};

}  // namespace

struct TestPool::State {
    explicit State(Options options_) : options(std::move(options_)) {}

    // Changes the record under its lock and wakes the waiters.
    template <class Change>
    void update(Change&& change) {
        {
            std::lock_guard lock(mutex);
            change(record);
        }
        changed.notify_all();
    }

    // Runs `action` on the pool's thread with the latest served session, if any.
    void on_current(std::function<void(Session&)> action) {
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

    Options options;
    net::io_context io{1};
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    std::atomic<Admission> admission{Admission::websocket};
    std::uint16_t port = 0;  // set before the thread starts
    std::thread thread;

    // Pool thread only.
    std::vector<std::shared_ptr<ServedSession>> sessions;
    std::weak_ptr<ServedSession> current;
    std::vector<std::weak_ptr<ServedSession>> by_index;  // by position in Record::connections
    std::vector<tcp::socket> silent;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Record record;  // guarded by mutex
};

namespace {

template <class Next>
class WebSocketSession final : public ServedSession,
                               public std::enable_shared_from_this<WebSocketSession<Next>> {
  public:
    static constexpr bool TLS = !std::is_same_v<Next, tcp::socket>;

    template <class... Args>
    explicit WebSocketSession(TestPool::State& pool, Args&&... args)
        : pool_(pool), ws_(std::forward<Args>(args)...) {}

    void start() override {
        if constexpr (TLS) {
            ws_.next_layer().async_handshake(ssl::stream_base::server,
                                             [self = this->shared_from_this()](error_code ec) {
                                                 if (!ec) {
                                                     self->read_request();
                                                 }
                                             });
        } else {
            read_request();
        }
    }

    void shut() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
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

    void stop_reading() override { reading_stopped_ = true; }

    void resume_reading() override {
        reading_stopped_ = false;
        read();
    }

    void drop() override {
        finish("dropped by the pool");
        shut();
    }

  private:
    struct Outgoing {
        enum Kind { text, ping, close } kind;
        std::string payload;
    };

    void read_request() {
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (!ec) {
                                 self->accept_upgrade();
                             }
                         });
    }

    void accept_upgrade() {
        buffer_.consume(buffer_.size());
        ws_.read_message_max(POOL_MESSAGE_MAX);
        // The callback lives inside ws_, which this session owns.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                pool_.update([this](Record& record) { ++record.connections[index_].pongs; });
            } else if (kind == websocket::frame_type::close) {
                const auto code = static_cast<std::uint16_t>(ws_.reason().code);
                pool_.update([this, code](Record& record) {
                    record.connections[index_].close_frame = true;
                    record.connections[index_].close_code = code;
                });
            }
        });
        ws_.async_accept(request_, [self = this->shared_from_this()](error_code ec) {
            if (!ec) {
                self->on_open();
            }
        });
    }

    void on_open() {
        pool_.update([this](Record& record) {
            index_ = record.connections.size();
            record.connections.push_back(
                ConnectionRecord{std::string(request_.target()), {}, 0, false, 0, false, {}});
        });
        pool_.current = this->shared_from_this();
        if (pool_.by_index.size() <= index_) {
            pool_.by_index.resize(index_ + 1);
        }
        pool_.by_index[index_] = this->shared_from_this();
        if (pool_.options.hooks.on_connect) {
            pool_.options.hooks.on_connect(*this);
        }
        read();
    }

    void read() {
        if (reading_ || reading_stopped_ || ended_) {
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
            finish(ec.message());
            return;
        }
        if (ws_.got_text()) {
            std::string text = beast::buffers_to_string(buffer_.data());
            const auto at = pool_.now();
            pool_.update([this, &text, at](Record& record) {
                record.connections[index_].texts.push_back(Received{text, at});
            });
            buffer_.consume(buffer_.size());
            if (pool_.options.hooks.on_text) {
                pool_.options.hooks.on_text(*this, text);
            }
        } else {
            buffer_.consume(buffer_.size());
        }
        read();
    }

    // One outgoing frame at a time: the WebSocket stream allows a single write in flight.
    void pump() {
        if (writing_ || outgoing_.empty() || ended_) {
            return;
        }
        writing_ = true;
        auto done = [self = this->shared_from_this()](error_code ec) {
            self->writing_ = false;
            self->outgoing_.pop_front();
            if (ec) {
                self->finish(ec.message());
                return;
            }
            self->pump();
        };
        auto& next = outgoing_.front();
        switch (next.kind) {
            case Outgoing::text:
                ws_.text(true);
                ws_.async_write(net::buffer(next.payload),
                                [done](error_code ec, std::size_t) { done(ec); });
                break;
            case Outgoing::ping:
                ws_.async_ping({}, done);
                break;
            case Outgoing::close:
                ws_.async_close(websocket::close_code::normal, done);
                break;
        }
    }

    void finish(const std::string& why) {
        if (ended_) {
            return;
        }
        ended_ = true;
        pool_.update([this, &why](Record& record) {
            record.connections[index_].ended = true;
            record.connections[index_].ending = why;
        });
        if (pool_.options.hooks.on_close) {
            pool_.options.hooks.on_close(*this);
        }
    }

    TestPool::State& pool_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::deque<Outgoing> outgoing_;
    std::size_t index_ = 0;
    bool reading_ = false;
    bool reading_stopped_ = false;
    bool writing_ = false;
    bool ended_ = false;
    websocket::stream<Next> ws_;
};

}  // namespace

void TestPool::State::accept_next() {
    acceptor.async_accept(
        [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void TestPool::State::on_accept(error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) {
        return;
    }
    if (!ec) {
        update([](Record& r) { ++r.accepted; });
        switch (admission.load()) {
            case Admission::refuse:
                socket.close(ec);
                break;
            case Admission::silent:
                silent.push_back(std::move(socket));
                break;
            case Admission::websocket: {
                std::shared_ptr<ServedSession> session;
                if (tls) {
                    session = std::make_shared<WebSocketSession<ssl::stream<tcp::socket>>>(
                        *this, std::move(socket), *tls);
                } else {
                    session =
                        std::make_shared<WebSocketSession<tcp::socket>>(*this, std::move(socket));
                }
                sessions.push_back(session);
                session->start();
                break;
            }
        }
    }
    accept_next();
}

TestPool::TestPool(std::unique_ptr<State> state) : state_(std::move(state)) {}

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
    state->port = acceptor.local_endpoint(ec).port();
    state->accept_next();
    state->thread = std::thread([raw = state.get()] { raw->io.run(); });
    return std::unique_ptr<TestPool>(new TestPool(std::move(state)));
}

TestPool::~TestPool() {
    net::post(state_->io, [state = state_.get()] {
        error_code ignored;
        state->acceptor.close(ignored);
        for (auto& session : state->sessions) {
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

void TestPool::admit(Admission admission) {
    state_->admission.store(admission);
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

void TestPool::with_session(std::size_t index, std::function<void(Session&)> action) {
    net::post(state_->io, [state = state_.get(), index, action = std::move(action)] {
        if (index >= state->by_index.size()) {
            return;
        }
        if (auto session = state->by_index[index].lock(); session && !session->ended()) {
            action(*session);
        }
    });
}

Record TestPool::record() const {
    std::lock_guard lock(state_->mutex);
    return state_->record;
}

bool TestPool::wait_for(const std::function<bool(const Record&)>& done,
                        std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return done(state_->record); });
}

}  // namespace velmora_testpool
