#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "status/listen_address.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::status {

// What the endpoint serves.
enum class Route {
    // GET /status: application/json
    status,
    // GET /metrics: text/plain; version=0.0.4
    metrics,
};

// A control request as the server hands it on: a POST to a path under /control/, without a
// body. `client` is the peer's IP address as text.
struct ControlRequest {
    std::string target;         // path and query, as sent
    std::string authorization;  // the Authorization field; empty when absent
    std::string client;
};

// The answer to a control request: a JSON body with its status.
struct ControlAnswer {
    unsigned status = 200;
    std::string body;
    std::optional<std::uint64_t> retry_after_seconds;  // sent as Retry-After
    bool challenge = false;                            // sends WWW-Authenticate: Bearer
};

// What one client may cost the server. The defaults suit a dashboard scraping every few
// seconds; tests shorten the times.
struct ServerLimits {
    // Bytes of request line plus header fields; a request never has a body.
    std::size_t header_bytes = 8 * 1024;
    std::size_t header_fields = 64;
    // Open connections; any beyond are closed as soon as they are accepted.
    std::size_t connections = 16;
    // From accepting a connection or answering a request until the next request is complete,
    // and for writing an answer: a slow or silent client is disconnected after this.
    std::chrono::milliseconds idle_timeout{5000};
    // The longest a connection lives, however busy.
    std::chrono::milliseconds connection_lifetime{10000};
    std::size_t requests_per_connection = 100;
};

// An HTTP/1.1 endpoint on a thread of its own. GET and HEAD of /status and /metrics answer 200
// with the body `content` gives for the route (HEAD: the same headers, no body); another path
// answers 404, another method 405 with "Allow: GET, HEAD"; a request with a body 413; a
// malformed one 400; too long a header or too many fields 431; a `content` that throws 500.
// When a `control` is given, a path under /control/ is its: POST alone (405 with "Allow:
// POST" otherwise), without a body (413), answered with what `control` returns as JSON. Errors
// close the connection; answers keep it open when the client asks, within the limits. Blocking
// signals (SIGINT, SIGTERM, SIGHUP) on its thread, it leaves them to the thread that handles them.
//
// `content` is called on the server's thread, one request at a time. The object may be moved
// and destroyed from any one thread; destruction closes every connection and joins the thread
// without waiting for any client (only for a `content` call in progress).
class ApiServer {
  public:
    using Content = std::function<std::string(Route)>;
    // Called on the server's thread, one request at a time; it must not wait long, since
    // every other client waits with it.
    using Control = std::function<ControlAnswer(const ControlRequest&)>;

    // The IP addresses (as text) a host name stands for. Tests substitute their own.
    using Resolve =
        std::function<velmora_runtime::Result<std::vector<std::string>>(const std::string& host)>;

    // Resolves the host (with `resolve`, else the system resolver) and listens on every address
    // it stands for, all on one port (port 0 takes a free port), then starts serving. An
    // address of a family this machine does not run is skipped; any other failure, or no
    // address at all, is an error naming the address: "cannot listen on 127.0.0.1:4000:
    // Address already in use".
    static velmora_runtime::Result<ApiServer> start(const ListenAddress& address, Content content,
                                                    ServerLimits limits = {},
                                                    const Resolve& resolve = {});
    // The same, with the control routes served by `control`.
    static velmora_runtime::Result<ApiServer> start(const ListenAddress& address, Content content,
                                                    Control control, ServerLimits limits = {},
                                                    const Resolve& resolve = {});

    ApiServer(ApiServer&&) noexcept;
    ApiServer& operator=(ApiServer&&) noexcept;
    ~ApiServer();

    // The port listened on. Any thread.
    std::uint16_t port() const;
    // Connections open at this moment. Any thread.
    std::size_t connections() const;

  private:
    struct State;
    static velmora_runtime::Result<ApiServer> listen(const ListenAddress& address,
                                                     std::unique_ptr<State> state,
                                                     const Resolve& resolve);
    explicit ApiServer(std::unique_ptr<State> state);
    void stop();

    std::unique_ptr<State> state_;
};

}  // namespace velmora_algo_tamberline::status
