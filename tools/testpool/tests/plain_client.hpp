#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_runtime/error.hpp"

namespace velmora_testpool_tests {

// One WebSocket frame as it came over the wire.
struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
    bool masked = false;
    std::string payload;  // unmasked
};

// Decodes the frame at the front of `bytes`; nothing while it is incomplete. `used` receives
// the frame's size on the wire.
std::optional<Frame> decode_frame(std::string_view bytes, std::size_t& used);

// A WebSocket client for the pool's own tests that reads and writes frames by hand over a
// blocking socket (optionally TLS, certificate unchecked), so that a test sees exactly what
// the pool puts on the wire and how it arrives. Every read gives up after 10 s, which only a
// hanging pool reaches. One thread at a time.
class PlainClient {
  public:
    // Connects to 127.0.0.1:port and completes the opening handshake for `target`.
    // `receive_buffer` > 0 sets SO_RCVBUF before connecting.
    static velmora_runtime::Result<PlainClient> connect(std::uint16_t port, bool tls,
                                                        std::string_view target = "/",
                                                        int receive_buffer = 0);
    PlainClient(PlainClient&&) noexcept;
    PlainClient& operator=(PlainClient&&) noexcept;
    ~PlainClient();

    // One masked text frame holding `text`.
    velmora_runtime::Result<void> send_text(std::string_view text);
    // One masked close frame with status 1000.
    velmora_runtime::Result<void> send_close();

    // The next frame.
    velmora_runtime::Result<Frame> read_frame();
    // The next text message, its fragments joined; control frames before it are skipped.
    velmora_runtime::Result<std::string> read_message();
    // One read from the socket: appends what arrived to the buffered bytes and returns how
    // many bytes that was (0 when the peer closed).
    velmora_runtime::Result<std::size_t> read_some();
    // The frame at the front of the buffered bytes, if it is complete; consumes it.
    std::optional<Frame> buffered_frame();

    // Closes the TCP connection at once, without a close frame.
    void drop();

  private:
    struct Impl;
    explicit PlainClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora_testpool_tests
