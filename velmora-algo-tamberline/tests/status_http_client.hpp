#pragma once

// A plain HTTP/1.1 client on loopback for the status endpoint's tests: raw requests, whole
// responses read with time limits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora_algo_tamberline::status::test_http {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait is bounded so that a fault fails the test instead of hanging it; the bound is
// generous for a loaded machine and says nothing about speed.
constexpr auto HANG_GUARD = 10s;

struct Response {
    int status = 0;
    // Names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string("(none)") : found->second;
    }
};

// A plain blocking TCP client on loopback that reads with time limits.
class Client {
  public:
    explicit Client(std::uint16_t port, bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return;
        }
        int status = -1;
        if (v6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_loopback;
            status = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            status = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        if (status != 0) {
            close();
        }
    }
    ~Client() { close(); }
    Client(Client&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
    Client& operator=(Client&&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Bytes received and not yet taken by response().
    const std::string& pending() const { return pending_; }

    // False when the connection is gone.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // The next whole response (without a body after HEAD); none when the connection ends or
    // the limit passes first.
    std::optional<Response> response(bool head = false, Clock::duration limit = HANG_GUARD) {
        const auto deadline = Clock::now() + limit;
        std::size_t end = 0;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
        Response response;
        std::size_t line_start = pending_.find("\r\n") + 2;
        if (pending_.size() < 12 || !pending_.starts_with("HTTP/1.")) {
            return std::nullopt;
        }
        response.status = std::stoi(pending_.substr(9, 3));
        while (line_start < end) {
            const std::size_t line_end = pending_.find("\r\n", line_start);
            const std::string line = pending_.substr(line_start, line_end - line_start);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            response.headers[name] = value;
            line_start = line_end + 2;
        }
        const std::size_t length = head ? 0
                                        : std::stoul(response.headers.contains("content-length")
                                                         ? response.headers["content-length"]
                                                         : "0");
        while (pending_.size() < end + 4 + length) {
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
        response.body = pending_.substr(end + 4, length);
        pending_.erase(0, end + 4 + length);
        return response;
    }

    // True once the peer has closed or reset the connection; bytes read meanwhile are kept.
    bool closed_by_peer(Clock::duration limit = HANG_GUARD) {
        const auto deadline = Clock::now() + limit;
        while (fill(deadline)) {
        }
        return ended_;
    }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    // Reads what arrives before the deadline; false at its end, on end of stream or on error.
    bool fill(Clock::time_point deadline) {
        if (fd_ < 0 || ended_) {
            return false;
        }
        // A deadline already passed still looks once at what has arrived.
        const auto left = std::max<std::chrono::milliseconds::rep>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd polled{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&polled, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char chunk[16384];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            ended_ = true;
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
    bool ended_ = false;
};

// A request asking for the connection to end after the answer.
inline std::string request(std::string_view method, std::string_view target) {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: rig\r\nConnection: close\r\n\r\n";
}

}  // namespace velmora_algo_tamberline::status::test_http
