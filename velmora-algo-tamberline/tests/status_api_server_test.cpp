/*
 * Drives a real ApiServer over loopback sockets and checks what a client sees: the answer to each
 * path and method, how malformed, oversized or slow clients are cut off, and what starting and
 * destroying the server do to its port and connections. Each test starts its own server, mostly
 * through start_on, then points Client objects at the port it reports. Content callbacks run while
 * the test thread is busy being the client, so state they share with a test is atomic. Waits for
 * the server's connection count go through connections_become, which gives up after HANG_GUARD, so
 * a hang fails the test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventually.hpp"
#include "status/api_server.hpp"
#include "status/listen_address.hpp"
#include "status_http_client.hpp"

namespace velmora_algo_tamberline::status {
namespace {

using namespace std::chrono_literals;
using test_http::Client;
using test_http::Clock;
using test_http::HANG_GUARD;
using test_http::request;
using ::testing::StartsWith;

const std::string STATUS_BODY = "{\"status\":true}";
const std::string METRICS_BODY = "# HELP m x\n# TYPE m gauge\nm 1\n";

std::string fixed_content(Route route) {
    return route == Route::status ? STATUS_BODY : METRICS_BODY;
}

// Port 0 lets the system pick a free port, so tests can run side by side without colliding;
// callers must read the real one from port(). The result may hold an error, so it has to be
// checked before it is dereferenced.
velmora_runtime::Result<ApiServer> start_on(std::string host, ServerLimits limits = {},
                                            ApiServer::Content content = fixed_content) {
    return ApiServer::start(ListenAddress{.host = std::move(host), .port = 0}, std::move(content),
                            limits);
}

// A fresh connection gets a 200 for /status: the server is still serving.
void expect_served(std::uint16_t port) {
    Client client(port);
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // carries on with its next line.
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request("GET", "/status")));
    const auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, STATUS_BODY);
}

// Waits until the server holds exactly `count` connections.
bool connections_become(const ApiServer& server, std::size_t count) {
    // The count is polled because the server may drop a connection slightly later than the client
    // sees it close. A single read could still find the old value.
    return velmora_test::eventually([&] { return server.connections() == count; }, HANG_GUARD);
}

TEST(ApiServerRoutes, AnswersByPathAndMethod) {
    std::atomic<int> status_calls{0};
    std::atomic<int> metrics_calls{0};
    auto server = start_on("127.0.0.1", {}, [&](Route route) {
        // The conditional yields one of the two counters itself, not a copy, so the increment
        // lands in the counter for the route asked for.
        ++(route == Route::status ? status_calls : metrics_calls);
        return fixed_content(route);
    });
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_NE(server->port(), 0);

    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string type;
        std::string body;  // for HEAD: what GET would carry
        std::string allow;
    };
    const std::string json = "application/json";
    const std::string metrics = "text/plain; version=0.0.4; charset=utf-8";
    const std::string text = "text/plain; charset=utf-8";
    // Paths match exactly apart from the query: "/status/" and "/Status" are 404, while
    // "/metrics?name[]=..." is still /metrics. The method is judged before the path, since OPTIONS
    // on "*", which names no route, gets 405 and not 404. An expected "(none)" stands for a header
    // that is absent.
    const Case cases[] = {
        {"GET", "/status", 200, json, STATUS_BODY, "(none)"},
        {"GET", "/metrics", 200, metrics, METRICS_BODY, "(none)"},
        {"GET", "/metrics?name[]=ulminer_info", 200, metrics, METRICS_BODY, "(none)"},
        {"HEAD", "/status", 200, json, STATUS_BODY, "(none)"},
        {"HEAD", "/metrics", 200, metrics, METRICS_BODY, "(none)"},
        {"GET", "/", 404, text, "not found\n", "(none)"},
        {"GET", "/status/", 404, text, "not found\n", "(none)"},
        {"GET", "/Status", 404, text, "not found\n", "(none)"},
        {"HEAD", "/nothing", 404, text, "not found\n", "(none)"},
        {"POST", "/status", 405, text, "method not allowed\n", "GET, HEAD"},
        {"PUT", "/metrics", 405, text, "method not allowed\n", "GET, HEAD"},
        {"DELETE", "/status", 405, text, "method not allowed\n", "GET, HEAD"},
        {"OPTIONS", "*", 405, text, "method not allowed\n", "GET, HEAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        Client client(server->port());
        ASSERT_TRUE(client.send(request(c.method, c.target)));
        const bool head = std::string_view(c.method) == "HEAD";
        // The client has to know that this is a HEAD answer: its Content-Length announces a body
        // that never comes, and waiting for that body would stall the read.
        const auto response = client.response(head);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("content-type"), c.type);
        // HEAD must announce the length GET would send, for example 15 for /status, although no
        // body follows.
        EXPECT_EQ(response->header("content-length"), std::to_string(c.body.size()));
        EXPECT_EQ(response->header("allow"), c.allow);
        EXPECT_EQ(response->header("connection"), "close");
        EXPECT_TRUE(client.closed_by_peer());
        // For HEAD the check is that nothing is left over after the headers; for other methods the
        // body itself is compared.
        EXPECT_EQ(head ? client.pending() : response->body, head ? "" : c.body);
    }
    // Two calls come from GET and HEAD on /status, and three from /metrics with and without a
    // query plus its HEAD. The 404 and 405 cases must add none, so content is built only for
    // requests that will be answered with it.
    EXPECT_EQ(status_calls.load(), 2);
    EXPECT_EQ(metrics_calls.load(), 3);
    EXPECT_TRUE(connections_become(*server, 0));
}

TEST(ApiServerRoutes, KeepAliveAnswersInOrderUpToTheRequestLimit) {
    ServerLimits limits;
    // Four covers the single request below plus the three pipelined ones, so the limit falls
    // exactly on the last of them.
    limits.requests_per_connection = 4;
    auto server = start_on("127.0.0.1", limits);
    ASSERT_TRUE(server) << server.error().message();

    Client client(server->port());
    // Written by hand without a Connection header, because HTTP/1.1 then keeps the connection open
    // by default. Answers to request() carry "close", as the route test expects.
    const std::string keep_alive_status = "GET /status HTTP/1.1\r\nHost: rig\r\n\r\n";
    const std::string keep_alive_metrics = "GET /metrics HTTP/1.1\r\nHost: rig\r\n\r\n";
    ASSERT_TRUE(client.send(keep_alive_status));
    auto first = client.response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, STATUS_BODY);
    EXPECT_EQ(first->header("connection"), "(none)");

    // Three pipelined in one write: answered in order; the fourth answer is the last.
    ASSERT_TRUE(client.send(keep_alive_metrics + keep_alive_status + keep_alive_metrics));
    const std::string expected[] = {METRICS_BODY, STATUS_BODY, METRICS_BODY};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto next = client.response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(next->body, expected[i]);
        // Index 2 is the fourth answer on this connection, the one that uses up the limit and so
        // has to announce the close. The earlier ones leave the header out.
        EXPECT_EQ(next->header("connection"), i == 2 ? "close" : "(none)");
    }
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(client.pending(), "");
}

TEST(ApiServerRoutes, ContentThatThrowsGetsA500AndServingGoesOn) {
    std::atomic<bool> fail{true};
    auto server = start_on("127.0.0.1", {}, [&](Route route) {
        // exchange returns the old value and clears the flag in one step, so exactly the first
        // call throws. The later expect_served then gets ordinary content from the same callback.
        if (fail.exchange(false)) {
            throw std::runtime_error("snapshot failed");
        }
        return fixed_content(route);
    });
    ASSERT_TRUE(server) << server.error().message();
    Client client(server->port());
    ASSERT_TRUE(client.send(request("GET", "/status")));
    const auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    expect_served(server->port());
}

// Builds a request with exactly `fields` header fields. Not even Host is added, so that 64 and 65
// test the limit itself and are not off by one.
std::string fields_request(std::size_t fields) {
    std::string text = "GET /status HTTP/1.1\r\n";
    for (std::size_t i = 0; i < fields; ++i) {
        text += "X-Field-" + std::to_string(i) + ": value\r\n";
    }
    return text + "\r\n";
}

std::string random_bytes(std::size_t count, std::uint32_t seed) {
    // A fixed seed gives the same bytes on every run, so a failure can be reproduced.
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xFF);
        // Without CR and LF the bytes form one unbroken line. A stray line end would split the
        // garbage and could change which error the parser reports.
        if (byte == '\r' || byte == '\n') {
            byte = '\x01';
        }
    }
    return bytes;
}

TEST(ApiServerHostile, BadOrOversizeRequestsAreRefusedAndTheConnectionClosed) {
    auto server = start_on("127.0.0.1");
    ASSERT_TRUE(server) << server.error().message();
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // The status tells what was wrong: 431 for a line, header or field count over its limit, 413
    // for a GET that brings a body, 400 for bytes that do not parse. A POST with a body gets 405,
    // so the method outranks the body. The NUL case passes its length, 32, because the string
    // would otherwise end at the NUL: 22 bytes of request line, 6 of field and 4 of line ends.
    const Case cases[] = {
        {"garbage line", random_bytes(4096, 7) + "\r\n\r\n", 400},
        {"garbage without a line end", random_bytes(20'000, 8), 400},
        {"request line over 8 KiB", request("GET", "/" + std::string(9000, 'a')), 431},
        {"header over 8 KiB",
         "GET /status HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"65 header fields", fields_request(65), 431},
        {"GET with a body", "GET /status HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"chunked GET",
         "GET /status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
        {"POST with a body", "POST /status HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 405},
        {"unknown version", "GET /status HTTP/9\r\n\r\n", 400},
        {"NUL in a field", std::string("GET /status HTTP/1.1\r\nX: a\0b\r\n\r\n", 32), 400},
        {"bare line feeds", "GET /status HTTP/1.1\nHost: rig\n\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server->port());
        // The server may close before every byte is sent; its answer still arrives.
        client.send(c.bytes);
        const auto response = client.response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("connection"), "close");
        EXPECT_TRUE(client.closed_by_peer());
        // A refusal must cost only the connection that earned it, so a fresh client is served
        // after each case.
        expect_served(server->port());
    }
    // Together with the 65-field case this pins the limit: 64 fields are still accepted.
    Client boundary(server->port());
    ASSERT_TRUE(boundary.send(fields_request(64)));
    const auto response = boundary.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // The request did not ask for a close, so the server would keep this connection open; closing
    // it here lets the count reach zero without waiting for a timeout.
    boundary.close();
    EXPECT_TRUE(connections_become(*server, 0));
}

TEST(ApiServerHostile, SlowSilentAndEndlessClientsAreCutOffWhileOthersAreServed) {
    ServerLimits limits;
    // The trickle below sends a byte every 20 ms, and the endless client asks every 50 ms. Both
    // pauses are far below this timeout, so pauses between sends are not what ends those
    // connections.
    limits.idle_timeout = 300ms;
    limits.connection_lifetime = 1500ms;
    std::atomic<bool> huge{false};
    auto server = start_on("127.0.0.1", limits, [&](Route route) {
        // With `huge` set, every route returns 32 MiB, far more than socket buffers normally take,
        // so the server cannot finish writing to a client that does not read.
        return huge ? std::string(32 << 20, 'x') : fixed_content(route);
    });
    ASSERT_TRUE(server) << server.error().message();

    Client silent(server->port());
    ASSERT_TRUE(silent.connected());

    // Slow-loris: a header trickled a byte at a time never completes; the server hangs up
    // without an answer while another client is served.
    Client slow(server->port());
    // At 20 ms a byte this header would take over 2000 s, so the loop ends through the server's
    // hang-up or the guard, not by running out of bytes.
    const std::string trickle = "GET /status HTTP/1.1\r\nX-Slow: " + std::string(100'000, 'a');
    const auto guard = Clock::now() + HANG_GUARD;
    bool served_meanwhile = false;
    std::size_t sent = 0;
    // A zero wait makes this a quick look, so the trickle keeps its pace.
    while (!slow.closed_by_peer(0ms) && Clock::now() < guard && sent < trickle.size()) {
        if (!slow.send(std::string_view(trickle).substr(sent++, 1))) {
            break;
        }
        if (!served_meanwhile) {
            expect_served(server->port());
            served_meanwhile = true;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(slow.closed_by_peer());
    EXPECT_EQ(slow.pending(), "");
    EXPECT_TRUE(served_meanwhile);
    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_EQ(silent.pending(), "");

    // A client that keeps asking on one connection is still closed at the end of its lifetime.
    Client endless(server->port());
    std::size_t answered = 0;
    // The loop ends when a send fails or no answer comes. With a lifetime of 1500 ms and pauses of
    // 50 ms, that is after about 30 answers at most.
    while (endless.send("GET /status HTTP/1.1\r\n\r\n") && endless.response()) {
        ++answered;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(answered, 0u);
    EXPECT_TRUE(endless.closed_by_peer());

    // A client that never reads a large answer holds the server only until the idle timeout.
    huge = true;
    Client stalled(server->port());
    ASSERT_TRUE(stalled.send("GET /metrics HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(connections_become(*server, 0));
    // Must be reset before expect_served, which asks for /status and compares the body with
    // STATUS_BODY.
    huge = false;
    expect_served(server->port());
}

TEST(ApiServerHostile, AThousandConnectionsAtOnceHoldOnlyTheConnectionLimit) {
    ServerLimits limits;
    // Long enough that the connections kept stay open until the test closes them.
    limits.idle_timeout = 60s;
    limits.connection_lifetime = 120s;
    auto server = start_on("127.0.0.1", limits);
    ASSERT_TRUE(server) << server.error().message();

    std::vector<Client> flood;
    std::size_t most_held = 0;
    for (int i = 0; i < 1000; ++i) {
        // Both ends of each connection live in this process, so the test needs more than 1000 file
        // descriptors at once.
        flood.emplace_back(server->port());
        // Clients beyond the limit connect as well: the kernel completes the handshake before the
        // server accepts. Their refusal shows only later, as a close.
        ASSERT_TRUE(flood.back().connected()) << i;
        most_held = std::max(most_held, server->connections());
    }

    // Every connection beyond the limit is closed without an answer.
    std::vector<pollfd> open;
    for (const Client& client : flood) {
        // These descriptors are borrowed from the clients, so `flood` has to stay unchanged until
        // polling is over.
        open.push_back({.fd = client.fd(), .events = POLLIN, .revents = 0});
    }
    std::size_t closed = 0;
    const auto guard = Clock::now() + HANG_GUARD;
    while (closed < flood.size() - limits.connections && Clock::now() < guard) {
        most_held = std::max(most_held, server->connections());
        // The 100 ms timeout brings the loop back to sample the connection count and check the
        // guard even when nothing happens.
        if (::poll(open.data(), open.size(), 100) <= 0) {
            continue;
        }
        for (pollfd& polled : open) {
            if (polled.fd >= 0 && polled.revents != 0) {
                char byte = 0;
                // Zero is an orderly close and -1 a reset; both count as closed. A positive result
                // would mean the server sent data.
                EXPECT_LE(::recv(polled.fd, &byte, 1, 0), 0) << "an answer nobody asked for";
                // poll skips negative descriptors, so each closed connection is counted once.
                polled.fd = -1;
                ++closed;
            }
        }
    }
    EXPECT_EQ(closed, flood.size() - limits.connections);
    EXPECT_EQ(server->connections(), limits.connections);
    EXPECT_LE(std::max(most_held, server->connections()), limits.connections);

    // While full, a newcomer is closed at once; once the flood ends, it is served again.
    Client newcomer(server->port());
    newcomer.send(request("GET", "/status"));
    EXPECT_TRUE(newcomer.closed_by_peer());
    EXPECT_EQ(newcomer.pending(), "");
    // Destroying the clients closes their sockets, which frees the server's places.
    flood.clear();
    EXPECT_TRUE(connections_become(*server, 0));
    expect_served(server->port());
}

TEST(ApiServerStart, ABusyPortOrUnknownHostGivesAnErrorNamingTheAddress) {
    auto first = start_on("127.0.0.1");
    ASSERT_TRUE(first) << first.error().message();
    const auto port = first->port();
    // `first` has to stay alive here, since it is what keeps the port busy.
    const auto second =
        ApiServer::start(ListenAddress{.host = "127.0.0.1", .port = port}, fixed_content);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    expect_served(port);

    // The .invalid domain is reserved and never resolves. Only the prefix is compared, because the
    // resolver's wording differs between systems.
    const auto unknown = ApiServer::start(
        ListenAddress{.host = "no-such-host.invalid", .port = 4000}, fixed_content);
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().message(),
                StartsWith("cannot listen on no-such-host.invalid:4000: "));
}

TEST(ApiServerStart, ListensOnAHostNameAndOnIpv6) {
    auto by_name = start_on("localhost");
    ASSERT_TRUE(by_name) << by_name.error().message();
    expect_served(by_name->port());

    auto v6 = start_on("::1");
    ASSERT_TRUE(v6) << v6.error().message();
    Client client(v6->port(), true);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request("GET", "/metrics")));
    const auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, METRICS_BODY);
}

// A name may stand for several addresses ("localhost" is 127.0.0.1 and ::1 on most machines): a
// scraper may use any of them, so the endpoint listens on each, on one port.
TEST(ApiServerStart, ListensOnEveryAddressTheNameStandsFor) {
    const ApiServer::Resolve both = [](const std::string& host) {
        EXPECT_EQ(host, "rig.lan");
        return velmora_runtime::Result<std::vector<std::string>>(
            std::vector<std::string>{"127.0.0.1", "::1", "127.0.0.1"});
    };
    auto server =
        ApiServer::start(ListenAddress{.host = "rig.lan", .port = 0}, fixed_content, {}, both);
    ASSERT_TRUE(server) << server.error().message();
    expect_served(server->port());
    Client v6(server->port(), true);
    ASSERT_TRUE(v6.connected()) << "also on ::1";
    ASSERT_TRUE(v6.send(request("GET", "/status")));
    const auto response = v6.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, STATUS_BODY);

    // A lookup that succeeds with no addresses must still be an error, or the server would run
    // without listening anywhere.
    const ApiServer::Resolve nothing = [](const std::string&) {
        return velmora_runtime::Result<std::vector<std::string>>(std::vector<std::string>{});
    };
    const auto none = ApiServer::start(ListenAddress{.host = "rig.lan", .port = 4000},
                                       fixed_content, {}, nothing);
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().message(), StartsWith("cannot listen on rig.lan:4000: "));
}

TEST(ApiServerStop, DestructionClosesEveryConnectionWhateverItsState) {
    auto started = start_on("127.0.0.1", {}, [](Route route) {
        return route == Route::metrics ? std::string(32 << 20, 'x') : STATUS_BODY;
    });
    ASSERT_TRUE(started) << started.error().message();
    // Moved once, as the miner will hold it.
    std::optional<ApiServer> server(std::move(*started));
    const auto port = server->port();

    // The four clients cover the states a connection can be caught in: nothing sent, half a
    // request line, answered and kept open, and a 32 MiB answer that nobody reads.
    Client idle(port);
    Client partial(port);
    ASSERT_TRUE(partial.send("GET /sta"));
    Client kept(port);
    ASSERT_TRUE(kept.send("GET /status HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(kept.response());
    Client not_reading(port);
    ASSERT_TRUE(not_reading.send("GET /metrics HTTP/1.1\r\n\r\n"));
    // Waiting for all four makes sure the server has accepted them before it is destroyed;
    // otherwise one could still be queued in the kernel.
    ASSERT_TRUE(connections_become(*server, 4));

    server.reset();
    for (Client* client : {&idle, &partial, &kept, &not_reading}) {
        EXPECT_TRUE(client->closed_by_peer());
    }
    // The listening socket must be gone too, so a new connection is refused.
    Client after(port);
    EXPECT_FALSE(after.connected());
}

}  // namespace
}  // namespace velmora_algo_tamberline::status
