// <utility> must come before the Asio headers with g++ 12 in C++23.
#include <utility>

#include "status/api_server.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace velmora_algo_tamberline::status {

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Room beyond the header limit in the read buffer, so the parser (not the buffer) decides
// when a header is too long and the answer can say so.
constexpr std::size_t READ_SLACK = 1024;
// After an accept failure (such as running out of descriptors), the pause before the next one.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{50};

// The Allow value for the read routes, and the one that allowed_ goes back to after each 405
// answer.
constexpr const char* ALLOWED_METHODS = "GET, HEAD";
constexpr const char* CONTROL_METHODS = "POST";
constexpr std::string_view CONTROL_PREFIX = "/control/";
constexpr const char* JSON_TYPE = "application/json";
constexpr const char* METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";

// What every connection needs from the server. Outlives the connections (see State).
struct Shared {
    // Called on the server thread while it answers a request, as is `control`; a slow call holds
    // up every connection and timer.
    ApiServer::Content content;
    ApiServer::Control control;  // may be empty: no control routes
    ServerLimits limits;
    // Kept by Session's constructor and destructor, compared with the limit on accepting, and read
    // through connections() from other threads, hence atomic.
    std::atomic<std::size_t> open{0};
};

// Paths must match exactly once the query is cut off: /status?x=1 is the status route, /status/ is
// none. Without a '?', find returns npos and substr keeps the whole target.
std::optional<Route> route_of(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/status") {
        return Route::status;
    }
    if (path == "/metrics") {
        return Route::metrics;
    }
    return std::nullopt;
}

// Tells errors of the HTTP parser from those of the socket by their category, which is taken from
// one HTTP error picked as a sample.
bool is_http_error(const error_code& ec) {
    return ec.category() == make_error_code(http::error::end_of_stream).category();
}

// One client connection: reads a request header, answers, and either reads the next request
// or closes. One timer bounds every wait: the idle timeout from the start of each read or
// write, never past the connection's lifetime. Runs on the server thread only.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, Shared& shared)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          buffer_(shared.limits.header_bytes + READ_SLACK),
          shared_(shared),
          born_(Clock::now()) {
        // Counts until the object is destroyed, not until its socket closes, so a closed session
        // with handlers still pending holds its place.
        shared_.open.fetch_add(1);
    }
    ~Session() { shared_.open.fetch_sub(1); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // session.
    void start() { read_request(); }

  private:
    void read_request() {
        // A parser serves one message, so each request gets a new one. buffer_ is kept, as it may
        // already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.header_bytes));
        arm_timer();
        // The handler's shared_ptr keeps the session alive while the read is pending, as in the
        // write, linger and timer handlers. The session is destroyed when the last of them lets
        // go.
        http::async_read_header(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(const error_code& ec) {
        if (ec) {
            // A socket failure, or a client that left between requests or in the middle of a
            // header, gets no answer. A header that is too long gets 431, and other malformed
            // input gets 400.
            if (!is_http_error(ec) || ec == http::error::end_of_stream ||
                ec == http::error::partial_message) {
                close();
            } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                // A request that failed to parse has no version to rely on, so the answer goes out
                // as HTTP/1.1, written 11.
                answer_error(http::status::request_header_fields_too_large, 11);
            } else {
                answer_error(http::status::bad_request, 11);
            }
            return;
        }
        const auto& request = parser_->get();
        const unsigned version = request.version() == 10 ? 10 : 11;
        // The parser's limit is on the header's bytes; this one is on the number of fields, so
        // many tiny fields are refused as well.
        const auto fields = static_cast<std::size_t>(std::distance(request.begin(), request.end()));
        if (fields > shared_.limits.header_fields) {
            answer_error(http::status::request_header_fields_too_large, version);
            return;
        }
        // The body is never read, so the connection cannot go on after one.
        const bool has_body = !parser_->is_done();
        // served_ is raised only when the tests before it hold. With a limit of 100, the 99th
        // request keeps the connection open (99 < 100) and the 100th closes it after its answer.
        const bool keep =
            !has_body && request.keep_alive() && ++served_ < shared_.limits.requests_per_connection;
        const std::string_view target(request.target().data(), request.target().size());
        // Checked before the methods below, since the control routes take POST. Without a control
        // callback these paths are treated like others: a GET gets 404 and a POST gets 405.
        if (shared_.control && target.substr(0, target.find('?')).starts_with(CONTROL_PREFIX)) {
            serve_control(request, version, has_body, keep);
            return;
        }
        const bool head = request.method() == http::verb::head;
        // Comes before the body test, so a POST with a body gets 405 and not 413; `keep` is
        // already false in that case.
        if (!head && request.method() != http::verb::get) {
            answer(http::status::method_not_allowed, version, head, TEXT_TYPE,
                   "method not allowed\n", keep);
            return;
        }
        if (has_body) {
            answer_error(http::status::payload_too_large, version);
            return;
        }
        const auto route = route_of(target);
        if (!route) {
            answer(http::status::not_found, version, head, TEXT_TYPE, "not found\n", keep);
            return;
        }
        std::string body;
        try {
            // Also called for HEAD, so that the Content-Length is that of the body a GET would
            // get. An exception becomes a 500 on this connection and does not reach the server
            // loop.
            body = shared_.content(*route);
        } catch (...) {
            answer(http::status::internal_server_error, version, head, TEXT_TYPE,
                   "internal error\n", keep);
            return;
        }
        answer(http::status::ok, version, head, *route == Route::status ? JSON_TYPE : METRICS_TYPE,
               std::move(body), keep);
    }

    // Answers a control request with what the callback decides. Only the method and the absence of
    // a body are checked here; the rest of the path, the query and the authorization are for the
    // callback to judge.
    void serve_control(const http::request<http::empty_body>& request, unsigned version,
                       bool has_body, bool keep) {
        if (request.method() != http::verb::post) {
            // Must be set before answer, which uses it for the Allow field and then puts the
            // default back.
            allowed_ = CONTROL_METHODS;
            answer(http::status::method_not_allowed, version, false, TEXT_TYPE,
                   "method not allowed\n", keep);
            return;
        }
        if (has_body) {
            answer_error(http::status::payload_too_large, version);
            return;
        }
        // The target is passed whole, query included. A request without an Authorization field
        // gives an empty string.
        ControlRequest asked{.target = std::string(request.target()),
                             .authorization = std::string(request[http::field::authorization]),
                             .client = {}};
        // remote_endpoint fails when the client has already gone; the request is still passed on,
        // with "unknown" as the client.
        error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        asked.client = ec ? std::string("unknown") : peer.address().to_string();
        ControlAnswer given;
        try {
            given = shared_.control(asked);
        } catch (...) {
            answer(http::status::internal_server_error, version, false, TEXT_TYPE,
                   "internal error\n", keep);
            return;
        }
        // Both fields are queued in extra_ before the call to answer, which moves them into the
        // response.
        if (given.retry_after_seconds) {
            extra_.emplace_back(http::field::retry_after,
                                std::to_string(*given.retry_after_seconds));
        }
        if (given.challenge) {
            extra_.emplace_back(http::field::www_authenticate, "Bearer");
        }
        answer(static_cast<http::status>(given.status), version, false, JSON_TYPE,
               std::move(given.body), keep);
    }

    // For requests after which the connection cannot go on, because the header was refused or a
    // body was left unread: `keep` is false, so answer lingers and closes. The text is the
    // status's standard phrase, such as "Bad Request".
    void answer_error(http::status status, unsigned version) {
        const auto reason = http::obsolete_reason(status);
        answer(status, version, false, TEXT_TYPE,
               fmt::format("{}\n", std::string_view(reason.data(), reason.size())), false);
    }

    // Every response goes out through here. response_ is a member because async_write goes on
    // using it after this function has returned.
    void answer(http::status status, unsigned version, bool head, const char* type,
                std::string body, bool keep) {
        // Starts empty, so that no field of the previous answer on this connection is carried
        // over.
        response_ = {};
        response_.result(status);
        response_.version(version);
        response_.set(http::field::content_type, type);
        response_.set(http::field::cache_control, "no-store");
        if (status == http::status::method_not_allowed) {
            response_.set(http::field::allow, std::exchange(allowed_, ALLOWED_METHODS));
        }
        for (auto& [field, value] : extra_) {
            response_.set(field, value);
        }
        // Cleared so that the next answer does not repeat a Retry-After or WWW-Authenticate meant
        // for this one.
        extra_.clear();
        response_.keep_alive(keep);
        // A HEAD answer states the length of the body it leaves out; otherwise prepare_payload
        // sets the length from the body itself.
        if (head) {
            response_.content_length(body.size());
        } else {
            response_.body() = std::move(body);
            response_.prepare_payload();
        }
        arm_timer();
        http::async_write(socket_, response_,
                          [self = shared_from_this(), keep](error_code ec, std::size_t) {
                              if (ec) {
                                  self->close();
                              } else if (keep) {
                                  // The next read starts only after the write has finished, so a
                                  // session works on one request at a time and response_ is never
                                  // replaced while it is being sent.
                                  self->read_request();
                              } else {
                                  self->linger();
                              }
                          });
    }

    // Closing a socket with unread bytes resets the connection, which can destroy the answer
    // before the client reads it: stop sending, then discard what comes until the client
    // closes or the timer runs out.
    void linger() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        // The timer is not set again here, so a client that keeps sending is still cut off at the
        // deadline set when the answer's write began.
        socket_.async_read_some(net::buffer(discard_),
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) {
                                        self->close();
                                    } else {
                                        self->linger();
                                    }
                                });
    }

    void arm_timer() {
        // With an idle timeout of 10 s and a lifetime of 60 s, a read that starts 55 s after the
        // connection was made is cut off at 60 s, not at 65 s.
        const auto deadline = std::min(Clock::now() + shared_.limits.idle_timeout,
                                       born_ + shared_.limits.connection_lifetime);
        // Setting a new expiry cancels the wait in progress; its handler then gets an error and
        // does nothing, so only the latest deadline can close the session.
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) {
                self->close();
            }
        });
    }

    // Cancelling the timer and closing the socket end the pending operations, whose handlers then
    // release the session. One of them may call close again, and the errors of closing twice are
    // ignored.
    void close() {
        error_code ignored;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Must be declared before timer_, which takes its executor from the socket while the members
    // are being initialised.
    tcp::socket socket_;
    net::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> response_;
    std::array<char, 4096> discard_{};
    // The next answer's Allow field and further fields (the control routes').
    const char* allowed_ = ALLOWED_METHODS;
    std::vector<std::pair<http::field, std::string>> extra_;
    Shared& shared_;
    const Clock::time_point born_;
    std::size_t served_ = 0;
};

// The mask belongs to the calling thread, so this has to run on the server thread itself. The
// three signals are then left to other threads of the process.
void block_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// `v6_only`: an IPv6 socket leaves IPv4 to a socket of its own beside it.
bool listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool v6_only,
               error_code& ec) {
    error_code ignored;
    acceptor.close(ignored);
    // Each call returns its error code, which counts as true on failure, so the chain stops at the
    // first step that fails with its reason in `ec`. The two options have to be set before bind to
    // take effect on it.
    if (acceptor.open(endpoint.protocol(), ec) ||
        (v6_only && endpoint.address().is_v6() &&
         acceptor.set_option(net::ip::v6_only(true), ec)) ||
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) ||
        acceptor.listen(net::socket_base::max_listen_connections, ec)) {
        // Closes into `ignored`, so that `ec` still holds the reason for the caller.
        acceptor.close(ignored);
        return false;
    }
    return true;
}

}  // namespace

// Member order matters: the connections still pending in `io` are destroyed with it, and they
// use `shared`, so `shared` comes first and goes last.
struct ApiServer::State {
    State(Content content, Control control, ServerLimits limits)
        : shared{.content = std::move(content), .control = std::move(control), .limits = limits} {}

    // One listening socket, with its own pause after an accept failure.
    struct Listener {
        explicit Listener(net::io_context& io) : acceptor(io), pause(io) {}
        tcp::acceptor acceptor;
        net::steady_timer pause;
    };

    // Keeps one accept pending per listener: each outcome starts the next one, at once or after
    // the pause, except an abort, which ends the chain.
    void accept(Listener& listener) {
        listener.acceptor.async_accept([this, &listener](error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) {
                return;
            }
            if (ec) {
                // Accepting again at once would spin for as long as the cause lasts.
                listener.pause.expires_after(ACCEPT_PAUSE);
                listener.pause.async_wait([this, &listener](error_code waited) {
                    if (!waited) {
                        accept(listener);
                    }
                });
                return;
            }
            // A connection over the limit is accepted and closed without an answer. Sessions are
            // created only on this thread, so the count cannot rise between this test and the
            // constructor that raises it.
            if (shared.open.load() >= shared.limits.connections) {
                error_code ignored;
                socket.close(ignored);
            } else {
                // The session needs a shared_ptr for shared_from_this. This one is gone after the
                // statement, and the handlers that start sets up own the session from then on.
                std::make_shared<Session>(std::move(socket), shared)->start();
            }
            accept(listener);
        });
    }

    void serve() {
        block_signals();
        pthread_setname_np(pthread_self(), "status-api");
        // The accepts are started before io.run, which would return at once if it had nothing to
        // wait for.
        for (Listener& listener : listeners) {
            accept(listener);
        }
        for (;;) {
            try {
                // Returns normally once the context is stopped. After an exception has left it,
                // run may be called again without a restart, which is what the loop does.
                io.run();
                return;
            } catch (...) {
                // One connection's handler failed; the others and the listener go on.
            }
        }
    }

    Shared shared;
    net::io_context io;
    // One per address the host resolves to; a deque, so the accept handlers' references stay.
    std::deque<Listener> listeners;
    // Written before the thread starts and not changed afterwards, so it can be read without a
    // lock.
    std::uint16_t port = 0;
    std::thread thread;
};

namespace {

// An address of a family this machine does not run (IPv6 switched off, say) is no reason to
// refuse the others; any other failure to listen is.
bool unusable_here(const error_code& ec) {
    return ec == net::error::address_family_not_supported ||
           ec == make_error_code(boost::system::errc::address_not_available);
}

// Looks up addresses only: the service "0" is a placeholder, and listen adds the real port. The
// lookup blocks the caller, and its io_context serves nothing else.
velmora_runtime::Result<std::vector<std::string>> system_resolve(const std::string& host) {
    net::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    const auto entries = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
    if (ec) {
        return velmora_runtime::fail(ec.message());
    }
    std::vector<std::string> addresses;
    for (const auto& entry : entries) {
        addresses.push_back(entry.endpoint().address().to_string());
    }
    return addresses;
}

}  // namespace

velmora_runtime::Result<ApiServer> ApiServer::start(const ListenAddress& address, Content content,
                                                    ServerLimits limits, const Resolve& resolve) {
    // The empty Control turns the control routes off.
    return listen(address, std::make_unique<State>(std::move(content), Control{}, limits), resolve);
}

velmora_runtime::Result<ApiServer> ApiServer::start(const ListenAddress& address, Content content,
                                                    Control control, ServerLimits limits,
                                                    const Resolve& resolve) {
    return listen(address, std::make_unique<State>(std::move(content), std::move(control), limits),
                  resolve);
}

// Opens every listener on the caller's thread and starts the server thread last, so a failure to
// listen is returned from start, and `state` needs no lock while it is being filled.
velmora_runtime::Result<ApiServer> ApiServer::listen(const ListenAddress& address,
                                                     std::unique_ptr<State> state,
                                                     const Resolve& resolve) {
    const auto cannot = [&address](std::string_view why) {
        return velmora_runtime::fail(
            fmt::format("cannot listen on {}: {}", address.to_string(), why));
    };
    auto resolved = resolve ? resolve(address.host) : system_resolve(address.host);
    if (!resolved) {
        return cannot(resolved.error().message());
    }
    std::vector<net::ip::address> addresses;
    for (const std::string& text : *resolved) {
        error_code ec;
        const auto parsed = net::ip::make_address(text, ec);
        // Texts that are no IP address are skipped, and so are repeats, since listening twice on
        // one address and port would fail.
        if (!ec && std::ranges::find(addresses, parsed) == addresses.end()) {
            addresses.push_back(parsed);
        }
    }
    // Every address of the name: "localhost" is 127.0.0.1 and ::1, and a scraper may use either.
    // All on one port: with port 0 the first address picks it.
    std::uint16_t port = address.port;
    // Reported as it stands when the resolver gave no usable address and the loop below has
    // nothing to try.
    error_code last_error = make_error_code(net::error::host_not_found);
    // An IPv6 wildcard socket may take the IPv4 port as well and would then clash with the IPv4
    // socket beside it, so v6_only is asked for only when both families are present.
    const bool both_families =
        std::ranges::any_of(addresses, [](const auto& a) { return a.is_v4(); }) &&
        std::ranges::any_of(addresses, [](const auto& a) { return a.is_v6(); });
    for (const auto& listen_address : addresses) {
        tcp::acceptor& acceptor = state->listeners.emplace_back(state->io).acceptor;
        error_code ec;
        if (listen_on(acceptor, tcp::endpoint(listen_address, port), both_families, ec)) {
            // Given port 0, the first bind gets a free port, say 40123, and the later addresses
            // must then use 40123 too. If one of them finds it taken, the start fails.
            port = acceptor.local_endpoint(ec).port();
            continue;
        }
        state->listeners.pop_back();
        if (!unusable_here(ec)) {
            // Returning destroys `state`, which also closes the listeners opened so far.
            return cannot(ec.message());
        }
        last_error = ec;
    }
    if (state->listeners.empty()) {
        return cannot(last_error.message());
    }
    state->port = port;
    // The thread gets a plain pointer to the State, which stays where it is on the heap when the
    // ApiServer that owns it is moved.
    State* running = state.get();
    state->thread = std::thread([running] { running->serve(); });
    return ApiServer(std::move(state));
}

ApiServer::ApiServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ApiServer::ApiServer(ApiServer&&) noexcept = default;

// Stops its own server before taking over the other: replacing a State whose thread is still
// joinable would end the process. The source is left without a State, which stop, port and
// connections allow for.
ApiServer& ApiServer::operator=(ApiServer&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

ApiServer::~ApiServer() {
    stop();
}

// Makes run return without waiting for open connections, joins the thread, and only then destroys
// the State that the thread was using. A second call finds no State and does nothing. It must not
// be called from the content or control callback, as these run on the thread being joined.
void ApiServer::stop() {
    if (!state_) {
        return;
    }
    state_->io.stop();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
    state_.reset();
}

// The port in use, which is the one the system picked if port 0 was asked for; 0 once stopped or
// moved from.
std::uint16_t ApiServer::port() const {
    return state_ ? state_->port : 0;
}

std::size_t ApiServer::connections() const {
    return state_ ? state_->shared.open.load() : 0;
}

}  // namespace velmora_algo_tamberline::status
