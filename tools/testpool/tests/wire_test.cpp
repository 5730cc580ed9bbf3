// The WebSocket layer over real sockets: misshapen frames as a client sees them, ended
// connections let go, and a record that keeps only the recent past.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plain_client.hpp"
#include "testpool/certificate.hpp"
#include "testpool/pool.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_testpool::Record;
using velmora_testpool::TestPool;
using velmora_testpool_tests::Frame;
using velmora_testpool_tests::PlainClient;

// Waits for network events; a bound against hangs, not a timing requirement.
constexpr std::chrono::milliseconds PATIENCE{10000};

// One certificate for the wss cases of this file.
const velmora_testpool::TlsFiles& certificate() {
    // A static like the files below, and initialized before them because the lambda reads it.
    // Keeping it static also keeps the directory object alive for as long as tests use the paths
    // inside it.
    static const auto directory = velmora_testpool::TempDirectory::create();
    // The lambda runs once, on the first call. If it fails, the failure is recorded in the test
    // that ran then, and later callers get the same empty TlsFiles without a second message.
    static const velmora_testpool::TlsFiles files = [] {
        if (!directory) {
            ADD_FAILURE() << directory.error().message();
            return velmora_testpool::TlsFiles{};
        }
        auto made = velmora_testpool::make_self_signed(directory->path(), "wire",
                                                       {"DNS:localhost", "IP:127.0.0.1"});
        if (!made) {
            ADD_FAILURE() << made.error().chain();
            return velmora_testpool::TlsFiles{};
        }
        return *made;
    }();
    return files;
}

// ASSERT_ macros return void and so cannot be used in a function with a result. A failed start is
// therefore recorded here and reported as null, and the caller has to assert the pointer before
// using it.
std::unique_ptr<TestPool> start_pool(velmora_testpool::Options options) {
    auto pool = TestPool::start(std::move(options));
    if (!pool) {
        ADD_FAILURE() << pool.error().chain();
        return nullptr;
    }
    return std::move(*pool);
}

// A client of the latest connection once the pool has seen its handshake.
std::optional<PlainClient> connect(TestPool& pool, bool tls, int receive_buffer = 0) {
    // Read before connecting: if it were read afterwards, the new handshake could already be
    // counted, and the wait below would run until PATIENCE is used up.
    const std::size_t before = pool.record().handshakes();
    auto client = PlainClient::connect(pool.port(), tls, "/", receive_buffer);
    if (!client) {
        ADD_FAILURE() << client.error().message();
        return std::nullopt;
    }
    // The client can be ready before the pool has recorded the handshake. The tests act on the
    // pool right after this call, so they need its side to have caught up.
    if (!pool.wait_for([before](const Record& r) { return r.handshakes() > before; }, PATIENCE)) {
        ADD_FAILURE() << "the pool never saw the handshake";
        return std::nullopt;
    }
    return std::move(*client);
}

// Sends two messages while the pool writes two bytes at a time, then puts the first together by
// hand from its frames. The second is read in one call, which fails if any byte of the first was
// lost or left over.
TEST(WireTest, SlowLorisWritesPartialFramesOverWsAndWss) {
    const struct {
        const char* name;
        bool tls;
        std::size_t fragment;
    } cases[] = {
        {"ws", false, 0},
        {"wss", true, 0},
        {"ws, fragments of 8", false, 8},
    };
    // This text has 52 bytes. As one unmasked frame it gets a 2-byte header, so 54 bytes leave in
    // 27 pieces of two; in fragments of 8 it needs seven frames, the last with 4 bytes.
    const std::string first = R"({"id":1,"result":{"text":"first message, trickled"}})";
    const std::string second = R"({"method":"second"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora_testpool::Options options;
        if (c.tls) {
            options.tls = certificate();
        }
        options.wire.fragment = c.fragment;
        options.wire.trickle_bytes = 2;
        options.wire.trickle_pause = 25ms;
        auto pool = start_pool(options);
        ASSERT_TRUE(pool);
        auto client = connect(*pool, c.tls);
        ASSERT_TRUE(client);
        pool->send_text(first);
        pool->send_text(second);

        // The first frame's bytes come in pieces, a pause after every two of them.
        std::size_t reads = 0;
        std::optional<Frame> frame;
        // The buffer is checked before each read, so the loop stops as soon as a frame is complete
        // and does not wait for bytes that belong to the next one.
        while (!(frame = client->buffered_frame())) {
            auto got = client->read_some();
            ASSERT_TRUE(got) << got.error().message();
            // Zero bytes means the peer closed the stream. Without this check the loop would go
            // round forever on a frame that can no longer be completed.
            ASSERT_GT(*got, 0U) << "closed";
            ++reads;
        }
        // The kernel may join several pieces into one read, so the exact number of reads is not
        // fixed; only more than one is required.
        EXPECT_GT(reads, 1U) << "the frame arrived whole";
        // WebSocket servers must not mask their frames; only clients do.
        EXPECT_FALSE(frame->masked);
        EXPECT_EQ(frame->opcode, 1);
        std::string message = frame->payload;
        while (!frame->fin) {
            auto next = client->read_frame();
            ASSERT_TRUE(next) << next.error().message();
            // Opcode 1 marks the first frame of a text message and 0 each continuation, so another
            // 1 here would mean that a new message had begun too early.
            EXPECT_EQ(next->opcode, 0);
            EXPECT_FALSE(next->masked);
            if (c.fragment > 0) {
                EXPECT_LE(next->payload.size(), c.fragment);
            }
            message += next->payload;
            frame = std::move(*next);
        }
        EXPECT_EQ(message, first);
        auto after = client->read_message();
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(*after, second) << "the stream stays in step after a trickled message";
    }
}

TEST(WireTest, FragmentsAreContinuationFramesOfTheGivenSize) {
    velmora_testpool::Options options;
    // The first text has 20 bytes and splits into 7, 7 and 6. "short" has 5 and fits in one frame,
    // which is both the first and the last of its message.
    options.wire.fragment = 7;
    auto pool = start_pool(options);
    ASSERT_TRUE(pool);
    auto client = connect(*pool, false);
    ASSERT_TRUE(client);
    pool->send_text("0123456789abcdefghij");
    pool->send_text("short");
    pool->set_wire({});  // whole frames from here on
    pool->send_text("0123456789abcdefghij");

    // The first and last texts are equal but framed differently: set_wire must affect only texts
    // sent after it, even when earlier ones have not been read yet.
    const struct {
        std::string payload;
        int opcode;
        bool fin;
    } expected[] = {
        {"0123456", 1, false},
        {"789abcd", 0, false},
        {"efghij", 0, true},
        {"short", 1, true},
        {"0123456789abcdefghij", 1, true},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.payload);
        auto frame = client->read_frame();
        ASSERT_TRUE(frame) << frame.error().message();
        EXPECT_EQ(frame->payload, e.payload);
        EXPECT_EQ(frame->opcode, e.opcode);
        EXPECT_EQ(frame->fin, e.fin);
        EXPECT_FALSE(frame->masked);
    }
}

// The count includes the entries "." and ".." and the descriptor that opendir itself holds. These
// are the same in each call, so two results can be compared although neither is the exact number.
// If the directory cannot be opened the result is 0.
std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (::readdir(directory) != nullptr) {
            ++count;
        }
        ::closedir(directory);
    }
    return count;
}

// Connects a bare TCP socket and closes it again after sending `bytes`.
void tcp_only(std::uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        !bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error value; otherwise SIGPIPE would
        // end the whole test program.
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
}

// Ends connections in five different ways, round after round, and then compares the process's open
// descriptors with a count taken beforehand. Pool and clients share this process, so a socket kept
// by either side shows up.
TEST(WireTest, EndedConnectionsAreLetGo) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        velmora_testpool::Options options;
        if (tls) {
            options.tls = certificate();
        }
        auto pool = start_pool(options);
        ASSERT_TRUE(pool);
        // Every connection accepted and ended, no session held.
        const auto settled = [&pool](std::size_t accepted, std::size_t handshakes) {
            return pool->wait_for(
                [accepted, handshakes](const Record& r) {
                    return r.accepted == accepted && r.sessions == 0 &&
                           r.handshakes() == handshakes &&
                           std::all_of(r.connections.begin(), r.connections.end(),
                                       [](const auto& c) { return c.ended; });
                },
                PATIENCE);
        };
        {
            // One full connection before the baseline, so that whatever is opened on first use is
            // already counted. The inner scope destroys the client, so its own socket is not part
            // of the baseline.
            auto warm_up = connect(*pool, tls);
            ASSERT_TRUE(warm_up);
        }
        // The baseline must wait for the pool to finish with the warm-up connection. If its socket
        // were still counted, the final number would be lower than the baseline and the equality
        // would fail.
        ASSERT_TRUE(settled(1, 1));
        const std::size_t baseline = open_descriptors();

        constexpr std::size_t ROUNDS = 8;
        for (std::size_t round = 0; round < ROUNDS; ++round) {
            {
                auto closing = connect(*pool, tls);
                ASSERT_TRUE(closing);
                ASSERT_TRUE(closing->send_close());
                auto reply = closing->read_frame();  // the pool's close frame
                ASSERT_TRUE(reply) << reply.error().message();
                EXPECT_EQ(reply->opcode, 8);
            }
            {
                auto dropping = connect(*pool, tls);
                ASSERT_TRUE(dropping);
                dropping->drop();
            }
            {
                auto dropped_by_pool = connect(*pool, tls);
                ASSERT_TRUE(dropped_by_pool);
                pool->drop();
                auto read = dropped_by_pool->read_some();
                // A closed connection can show up as a read error, such as a reset, or as an
                // orderly end with zero bytes; both are accepted.
                EXPECT_TRUE(!read || *read == 0) << "the pool closed the socket";
            }
            tcp_only(pool->port(), "");                  // no handshake at all
            tcp_only(pool->port(), "NOT HTTP\r\n\r\n");  // a broken handshake
        }
        // Each round opens five connections, three of which complete a handshake. With the warm-up
        // that makes 1 + 5 * 8 = 41 accepted and 1 + 3 * 8 = 25 handshakes.
        EXPECT_TRUE(settled(1 + 5 * ROUNDS, 1 + 3 * ROUNDS))
            << "sessions still held: " << pool->record().sessions;
        // The pool closes what it let go; a leaked session would hold its socket.
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        // Polled, because the record can show a session as gone a moment before its descriptor is
        // closed.
        while (open_descriptors() > baseline && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(open_descriptors(), baseline);
    }
}

TEST(WireTest, RecordKeepsTheRecentPast) {
    velmora_testpool::Options options;
    // Five connections send three texts each. With room for three connections, numbers 2 to 4
    // stay; with room for four texts in all, only "3-2" and the three of connection 4 stay out of
    // fifteen.
    options.limits.connections = 3;
    options.limits.texts = 4;
    auto pool = start_pool(options);
    ASSERT_TRUE(pool);
    std::optional<PlainClient> last;
    for (int connection = 0; connection < 5; ++connection) {
        auto client = connect(*pool, false);
        ASSERT_TRUE(client);
        for (int text = 0; text < 3; ++text) {
            ASSERT_TRUE(client->send_text(std::to_string(connection) + "-" + std::to_string(text)));
        }
        const std::size_t number = static_cast<std::size_t>(connection);
        // Waiting for all three texts before the next client connects fixes the order in which
        // texts arrive, and with it which ones are dropped. Dropped texts are counted too, so the
        // sum reaches 3 either way.
        ASSERT_TRUE(pool->wait_for(
            [number](const Record& r) {
                // The record is not empty here: connect has already waited for this connection's
                // handshake.
                const auto& c = r.connections.back();
                return r.handshakes() == number + 1 && c.texts.size() + c.texts_dropped == 3;
            },
            PATIENCE));
        // Keeps the newest client alive past the loop, since connection 4 must still be open to
        // receive a text at the end.
        last = std::move(client);
    }
    const Record record = pool->record();
    EXPECT_EQ(record.accepted, 5U);
    EXPECT_EQ(record.first_connection, 2U);
    ASSERT_EQ(record.connections.size(), 3U);
    // One row for each of connections 2, 3 and 4. In each row, the kept texts and the dropped
    // count add up to the three that were sent.
    const struct {
        std::vector<std::string> texts;
        std::size_t dropped;
    } kept[] = {{{}, 3}, {{"3-2"}, 2}, {{"4-0", "4-1", "4-2"}, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> texts;
        for (const auto& received : record.connections[i].texts) {
            texts.push_back(received.text);
        }
        EXPECT_EQ(texts, kept[i].texts);
        EXPECT_EQ(record.connections[i].texts_dropped, kept[i].dropped);
    }
    // Connections keep their numbers when older records go.
    pool->with_session(4, [](velmora_testpool::Session& session) { session.send_text("to 4"); });
    auto message = last->read_message();
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(*message, "to 4");
}

}  // namespace
