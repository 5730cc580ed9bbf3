/*
 * Speaks the client side of WebSocket over a blocking loopback socket, with or without TLS.
 * Received bytes collect in one buffer: the handshake takes the HTTP reply from its front, and
 * frames are then decoded from what is left, with more read from the socket only when no whole
 * frame is there. Outgoing frames are built in one string and written completely before the call
 * returns. Connecting comes first, and it is what creates the socket, the TLS objects and the
 * buffer that the other calls share. Failures come back as results, not exceptions.
 */
#include "plain_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velmora_testpool_tests {

namespace {

using velmora_runtime::fail;
using velmora_runtime::Result;

struct FreeContext {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Reads errno, so it must be called straight after the failed call, before anything else can
// overwrite it.
std::unexpected<velmora_runtime::Error> system_failure(std::string_view what) {
    return fail(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

// Works from the first byte on each call and keeps no state, so a caller can repeat it with the
// same bytes once more have arrived. `used` is written only when a whole frame was found.
std::optional<Frame> decode_frame(std::string_view bytes, std::size_t& used) {
    if (bytes.size() < 2) {
        return std::nullopt;
    }
    const auto byte = [&bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    Frame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0F;
    frame.masked = (byte(1) & 0x80) != 0;
    std::uint64_t size = byte(1) & 0x7F;
    std::size_t at = 2;
    // Lengths up to 125 stand in the second byte itself; 126 announces two more length bytes and
    // 127 eight.
    const std::size_t length_bytes = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (bytes.size() < at + length_bytes) {
        return std::nullopt;
    }
    if (length_bytes > 0) {
        // The marker is not part of the length, so it is cleared before the big-endian bytes are
        // shifted in: 7E 01 00 gives 256, not something built on 126.
        size = 0;
        for (std::size_t i = 0; i < length_bytes; ++i) {
            size = (size << 8) | byte(at + i);
        }
        at += length_bytes;
    }
    std::uint8_t mask[4] = {};
    if (frame.masked) {
        if (bytes.size() < at + 4) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            mask[i] = byte(at + i);
        }
        at += 4;
    }
    // Subtracting keeps this exact for any announced length; at + size could wrap for a 64-bit
    // one. The earlier checks ensure that `at` does not exceed bytes.size().
    if (bytes.size() - at < size) {
        return std::nullopt;
    }
    frame.payload.assign(bytes.substr(at, size));
    if (frame.masked) {
        for (std::size_t i = 0; i < frame.payload.size(); ++i) {
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
        }
    }
    used = at + size;
    return frame;
}

struct PlainClient::Impl {
    // The TLS object goes first because it works on the descriptor. SSL_set_fd leaves ownership of
    // the socket with the caller, so it still has to be closed here.
    ~Impl() {
        ssl.reset();
        if (fd >= 0) {
            ::close(fd);
        }
    }

    Result<void> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // A write may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a send
            // to a closed peer into an error instead of a SIGPIPE that would end the test program.
            const long n = ssl ? SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()))
                               : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (!ssl && errno == EINTR) {
                    continue;
                }
                return system_failure("send");
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    Result<std::size_t> read_some() {
        char chunk[65536];
        for (;;) {
            const long n =
                ssl ? SSL_read(ssl.get(), chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                return static_cast<std::size_t>(n);
            }
            // Both forms of an orderly end become 0: a closed TCP stream and a TLS close
            // notification. Callers treat 0 as the end, not as a reason to try again.
            if (n == 0 ||
                (ssl && SSL_get_error(ssl.get(), static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN)) {
                return 0;
            }
            if (!ssl && errno == EINTR) {
                continue;
            }
            // A receive timeout also ends here, as recv then fails with EAGAIN.
            return system_failure("receive");
        }
    }

    // A client frame: always masked, with a fixed key (the tests need no secrecy).
    Result<void> send_frame(std::uint8_t first_byte, std::string_view payload) {
        std::string out;
        out += static_cast<char>(first_byte);
        const std::uint64_t size = payload.size();
        // The shortest length form that fits is used. A payload of 300 bytes, 0x012C, gives FE 01
        // 2C: the mask bit with 126, then the size in two bytes.
        if (size < 126) {
            out += static_cast<char>(0x80 | size);
        } else if (size <= 0xFFFF) {
            out += static_cast<char>(0x80 | 126);
            out += static_cast<char>(size >> 8);
            out += static_cast<char>(size & 0xFF);
        } else {
            out += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) {
                out += static_cast<char>((size >> shift) & 0xFF);
            }
        }
        static constexpr std::uint8_t MASK[4] = {0x12, 0x34, 0x56, 0x78};
        out.append(reinterpret_cast<const char*>(MASK), 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            out += static_cast<char>(payload[i] ^ MASK[i % 4]);
        }
        return write_all(out);
    }

    // -1 stands for no socket, so the destructor closes nothing if socket() failed or drop() has
    // already run.
    int fd = -1;
    std::unique_ptr<SSL_CTX, FreeContext> context;
    std::unique_ptr<SSL, FreeSsl> ssl;
    std::string buffer;  // received bytes not yet taken as frames
};

PlainClient::PlainClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because they need the complete Impl. A
// moved-from client holds no Impl, and its other methods must not be called.
PlainClient::PlainClient(PlainClient&&) noexcept = default;
PlainClient& PlainClient::operator=(PlainClient&&) noexcept = default;
PlainClient::~PlainClient() = default;

Result<PlainClient> PlainClient::connect(std::uint16_t port, bool tls, std::string_view target,
                                         int receive_buffer) {
    auto impl = std::make_unique<Impl>();
    impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->fd < 0) {
        return system_failure("socket");
    }
    // Has to precede connect(), since the TCP window scale is settled while the connection is
    // opened.
    if (receive_buffer > 0 && ::setsockopt(impl->fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                                           sizeof receive_buffer) != 0) {
        return system_failure("SO_RCVBUF");
    }
    const timeval patience{10, 0};
    if (::setsockopt(impl->fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) {
        return system_failure("SO_RCVTIMEO");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return system_failure("connect");
    }
    if (tls) {
        impl->context.reset(SSL_CTX_new(TLS_client_method()));
        if (!impl->context) {
            return fail("SSL_CTX_new failed");
        }
        impl->ssl.reset(SSL_new(impl->context.get()));
        if (!impl->ssl || SSL_set_fd(impl->ssl.get(), impl->fd) != 1 ||
            SSL_connect(impl->ssl.get()) != 1) {
            // Empties this thread's OpenSSL error queue, so that old entries do not mislead a
            // later SSL_get_error on another connection.
            ERR_clear_error();
            return fail("TLS handshake failed");
        }
    }
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        target, port);
    if (auto sent = impl->write_all(request); !sent) {
        return std::unexpected(sent.error());
    }
    std::size_t end = std::string::npos;
    // The whole buffer is searched after each read because the blank line may arrive split over
    // two reads.
    while ((end = impl->buffer.find("\r\n\r\n")) == std::string::npos) {
        auto got = impl->read_some();
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return fail("the pool closed during the handshake");
        }
    }
    if (!impl->buffer.starts_with("HTTP/1.1 101")) {
        return fail(fmt::format("handshake refused: {}", impl->buffer.substr(0, end)));
    }
    // Removes the headers and their four closing bytes only. Frames that arrived in the same read
    // stay buffered for read_frame.
    impl->buffer.erase(0, end + 4);
    return PlainClient(std::move(impl));
}

Result<void> PlainClient::send_text(std::string_view text) {
    return impl_->send_frame(0x81, text);
}

Result<void> PlainClient::send_close() {
    return impl_->send_frame(0x88, std::string_view("\x03\xe8", 2));
}

Result<Frame> PlainClient::read_frame() {
    for (;;) {
        // The buffer is tried before the socket: one read can bring several frames, and reading
        // first could block while a complete one is waiting.
        if (auto frame = buffered_frame()) {
            return std::move(*frame);
        }
        auto got = impl_->read_some();
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return fail("the pool closed the connection");
        }
    }
}

Result<std::string> PlainClient::read_message() {
    std::string message;
    bool started = false;
    for (;;) {
        auto frame = read_frame();
        if (!frame) {
            return std::unexpected(frame.error());
        }
        if (frame->opcode >= 8) {
            continue;
        }
        // The first fragment must be text (1) and later ones continuations (0), so a binary
        // message, or a new text message inside an unfinished one, is an error.
        if (frame->opcode != (started ? 0 : 1)) {
            return fail(fmt::format("unexpected opcode {}", frame->opcode));
        }
        started = true;
        message += frame->payload;
        if (frame->fin) {
            return message;
        }
    }
}

Result<std::size_t> PlainClient::read_some() {
    return impl_->read_some();
}

std::optional<Frame> PlainClient::buffered_frame() {
    std::size_t used = 0;
    auto frame = decode_frame(impl_->buffer, used);
    if (frame) {
        impl_->buffer.erase(0, used);
    }
    return frame;
}

void PlainClient::drop() {
    // Freeing the TLS object without SSL_shutdown sends no close notification, so the peer sees
    // the stream end abruptly.
    impl_->ssl.reset();
    if (impl_->fd >= 0) {
        ::close(impl_->fd);
        // Keeps the destructor from closing the same number again, which might by then belong to
        // another socket.
        impl_->fd = -1;
    }
}

}  // namespace velmora_testpool_tests
