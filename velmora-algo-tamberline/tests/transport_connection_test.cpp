/*
 * Checks the client's connections against test pools on loopback: how a URL becomes an address and
 * then a handshake, and how messages, pings, closes and errors come through afterwards. A typical
 * test starts a pool, connects through an Endpoints book, acts on one side and checks what the
 * other side saw, the pool's view being its Record. The pool works concurrently, so tests wait on
 * a Record condition before they index into it. TLS tests share one set of certificates and the
 * process environment that points OpenSSL at them, which has to be set before the pool starts.
 * Tests of ordering, cooldown and lookup pass in their own clock, rotation or resolver, so they
 * need neither DNS nor long waits.
 */
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testpool/certificate.hpp"
#include "testpool/pool.hpp"
#include "transport/connection.hpp"
#include "transport/endpoints.hpp"
#include "transport_test_support.hpp"

namespace velmora_algo_tamberline::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using velmora_testpool::Admission;
using velmora_testpool::Record;
using velmora_testpool::TestPool;

// Waits for network events; a bound against hangs, not a timing requirement.
constexpr milliseconds PATIENCE{5000};

// A failed start is recorded without leaving the test and gives null, so callers assert the
// pointer before using it.
std::unique_ptr<TestPool> start_pool(velmora_testpool::Options options = {}) {
    auto pool = TestPool::start(std::move(options));
    EXPECT_TRUE(pool.has_value()) << pool.error().message();
    return pool ? std::move(*pool) : nullptr;
}

// Also serves as the key under which a test looks up a pool's strikes in the book.
SocketAddress loopback(std::uint16_t port) {
    return SocketAddress::v4({127, 0, 0, 1}, port);
}

// Reads until something other than would-block comes, or PATIENCE runs out.
velmora_runtime::Result<Incoming> read_next(Connection& connection) {
    // Fixed once, so all the polls together share one bound.
    const auto deadline = steady_clock::now() + PATIENCE;
    for (;;) {
        auto incoming = read(connection);
        // Errors, pings and closes return at once, just like texts. When time runs out the
        // would-block itself is returned, so the caller's check of the kind fails instead of the
        // test hanging.
        if (!incoming || incoming->kind != IncomingKind::would_block ||
            steady_clock::now() >= deadline) {
            return incoming;
        }
        // The read does not wait by itself, so this pause keeps the loop from spinning.
        std::this_thread::sleep_for(milliseconds(1));
    }
}

std::vector<std::string> texts_of(const std::vector<SocketAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& address : addresses) {
        out.push_back(address.to_string());
    }
    return out;
}

// Shares its name with the transport's wait(connection, deadline); the argument types pick the
// right one. The result is false if `done` did not hold within PATIENCE, so callers assert it
// before they rely on the record.
bool wait(const TestPool& pool, const std::function<bool(const Record&)>& done) {
    return pool.wait_for(done, PATIENCE);
}

// For tests whose subject starts after the handshake. The stop flag stays false, so nothing
// cancels the attempt.
Connected connect_or_fail(Endpoints& book, const std::string& url) {
    std::atomic<bool> stop{false};
    auto connected = book.connect(url, stop);
    if (!connected) {
        ADD_FAILURE() << url << ": " << connected.error().chain();
        // ADD_FAILURE does not leave the function and there is no Connected to return, so the
        // whole test process ends here.
        std::abort();
    }
    return std::move(*connected);
}

// The certificates of these tests, made once: "trusted" and "other-host" are what the client
// trusts (SSL_CERT_FILE); "untrusted" has the right names but is trusted by nobody.
struct Certificates {
    // Kept beside the paths because the files they name lie in this directory.
    velmora_testpool::TempDirectory directory;
    velmora_testpool::TlsFiles trusted;
    velmora_testpool::TlsFiles other_host;
    velmora_testpool::TlsFiles untrusted;
    // Path of one PEM file holding the trusted and the other-host certificates.
    std::string bundle;
};

// The files are made on the first call, but SSL_CERT_FILE is set on each one. A test that wants a
// different store must therefore call this first and change the environment afterwards.
const Certificates& certificates() {
    static const Certificates made = [] {
        auto directory = velmora_testpool::TempDirectory::create();
        if (!directory) {
            ADD_FAILURE() << directory.error().chain();
            std::abort();
        }
        // A copy: the directory object is moved into the result below.
        const std::filesystem::path dir = directory->path();
        // Makes one certificate for the given names, with files named after `stem`. A failure ends
        // the process, since no TLS test could go on without them.
        const auto make = [&](std::string_view stem, std::vector<std::string> names) {
            auto files = velmora_testpool::make_self_signed(dir, stem, names);
            if (!files) {
                ADD_FAILURE() << files.error().chain();
                std::abort();
            }
            return *files;
        };
        // Covers each form of host the tests use, so a certificate with these names can fail only
        // on trust, not on its name.
        const std::vector<std::string> ours = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
        // Braced initialisers run left to right, so `directory` is already moved from when make
        // runs; make and the bundle path use `dir` instead.
        Certificates c{std::move(*directory), make("trusted", ours),
                       make("other-host", {"DNS:other.example"}), make("untrusted", ours),
                       (dir / "bundle.pem").string()};
        // PEM allows several certificates one after another in a file. Leaving out the untrusted
        // one is what makes it untrusted. The stream closes when the lambda ends, so the file is
        // complete before the environment names it.
        std::ofstream bundle(c.bundle);
        bundle << std::ifstream(c.trusted.certificate).rdbuf();
        bundle << std::ifstream(c.other_host.certificate).rdbuf();
        return c;
    }();
    // Set before any pool thread of the calling test starts.
    setenv("SSL_CERT_FILE", made.bundle.c_str(), 1);
    return made;
}

// Runs the same conversation over plain and TLS links, and over TLS both by address and by name,
// because the certificate check differs between those two.
TEST(ConnectionTest, ExchangesTextOverWsAndWss) {
    const auto& certs = certificates();
    const struct {
        const char* name;
        bool tls;
        const char* host;
    } cases[] = {
        {"ws by address", false, "127.0.0.1"},
        {"wss by address", true, "127.0.0.1"},
        {"wss by name", true, "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora_testpool::Options options;
        // Without certificate files in its options the pool speaks plain ws.
        if (c.tls) {
            options.tls = certs.trusted;
        }
        auto pool = start_pool(options);
        ASSERT_TRUE(pool);
        Endpoints book;
        // The path and query are there to show that they reach the pool unchanged as the request
        // target.
        const auto url = fmt::format("{}://{}:{}/mine/v2?worker=rig-1", c.tls ? "wss" : "ws",
                                     c.host, pool->port());
        auto [connection, peer] = connect_or_fail(book, url);
        EXPECT_EQ(peer, loopback(pool->port()));
        EXPECT_EQ(connection.peer(), peer);
        // The client can finish its handshake before the pool has recorded it, so indexing
        // connections[0] without this wait could read past the end.
        ASSERT_TRUE(wait(*pool, [](const Record& r) { return r.connections.size() == 1; }));
        EXPECT_EQ(pool->record().connections[0].target, "/mine/v2?worker=rig-1");

        // The empty text checks that a message without payload still arrives as a message of its
        // own.
        for (const char* text : {"first", "", "{\"id\":1}"}) {
            ASSERT_TRUE(send(connection, text).has_value());
        }
        // A send may leave bytes in the connection's queue; without the flush the wait below could
        // run out.
        ASSERT_TRUE(flush(connection).has_value());
        ASSERT_TRUE(
            wait(*pool, [](const Record& r) { return r.connections[0].texts.size() == 3; }));
        const auto received = pool->record().connections[0].texts;
        EXPECT_EQ(received[0].text, "first");
        EXPECT_EQ(received[1].text, "");
        EXPECT_EQ(received[2].text, "{\"id\":1}");
        // Two messages may get the same time stamp, hence "not later" rather than "earlier".
        EXPECT_LE(received[0].at, received[2].at);

        // The pool has sent nothing yet, so the read has to return at once with would-block.
        EXPECT_EQ(read(connection)->kind, IncomingKind::would_block);
        pool->send_text("job one");
        // Sent back to back, so both may already be waiting when the client reads; they must still
        // come out as two messages in order.
        pool->send_text("job two");
        for (const char* expected : {"job one", "job two"}) {
            const auto incoming = read_next(connection);
            ASSERT_TRUE(incoming.has_value()) << incoming.error().chain();
            EXPECT_EQ(incoming->kind, IncomingKind::text);
            EXPECT_EQ(incoming->text, expected);
        }
        EXPECT_EQ(failure_count(book), 0u);
    }
}

// Covers the two separate reasons to refuse: a trusted certificate for the wrong name, and the
// right names on a certificate nobody trusts. Each must fail the connect, name the reason and
// count against the address.
TEST(ConnectionTest, RefusesCertificatesThatDoNotProveThePool) {
    const auto& certs = certificates();
    // OpenSSL compares an address with the certificate's IP entries and a name with its DNS
    // entries, so the same wrong certificate gives two different reasons.
    const struct {
        const char* name;
        velmora_testpool::TlsFiles files;
        const char* host;
        const char* reason;
    } cases[] = {
        {"certificate for another name, by address", certs.other_host, "127.0.0.1",
         "IP address mismatch"},
        {"certificate for another name, by name", certs.other_host, "localhost",
         "hostname mismatch"},
        {"untrusted certificate", certs.untrusted, "127.0.0.1", "self-signed certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora_testpool::Options options;
        options.tls = c.files;
        auto pool = start_pool(options);
        ASSERT_TRUE(pool);
        Endpoints book;
        std::atomic<bool> stop{false};
        const auto connected =
            book.connect(fmt::format("wss://{}:{}/", c.host, pool->port()), stop);
        ASSERT_FALSE(connected.has_value());
        const auto& error = connected.error();
        // The message names the address that was tried, even when the URL says localhost.
        EXPECT_THAT(error.message(),
                    StartsWith(fmt::format("pool endpoint 127.0.0.1:{}: ", pool->port())));
        EXPECT_THAT(error.message(), HasSubstr("certificate verify failed"));
        EXPECT_THAT(error.message(), HasSubstr(c.reason));
        // The fallback Failure turns a missing record into a failed comparison instead of a read
        // from an empty optional.
        EXPECT_EQ(failure(book, loopback(pool->port())).value_or(Failure{}).strikes, 1u);
        // The attempt broke off during TLS, before the WebSocket upgrade, so the pool lists no
        // connection.
        EXPECT_TRUE(pool->record().connections.empty());
    }
}

TEST(ConnectionTest, TlsToAPlainPoolAsksWhetherThePoolIsPlain) {
    // Called for its effect on SSL_CERT_FILE: with roots to load, the attempt gets as far as
    // talking to the pool instead of failing earlier for lack of them.
    static_cast<void>(certificates());
    auto pool = start_pool({});
    ASSERT_TRUE(pool);
    Endpoints book;
    std::atomic<bool> stop{false};
    const auto connected = book.connect(fmt::format("wss://127.0.0.1:{}/", pool->port()), stop);
    ASSERT_FALSE(connected.has_value());
    EXPECT_THAT(connected.error().message(),
                StartsWith(fmt::format("pool endpoint 127.0.0.1:{}: ", pool->port())));
    EXPECT_THAT(connected.error().message(),
                HasSubstr("the server did not answer in TLS: is the pool plain ws://?"));
}

// A TLS pool refusing a certificate is no plain pool: the question is not asked then.
TEST(ConnectionTest, ACertificateFailureDoesNotAskAboutPlainPools) {
    const auto& certs = certificates();
    velmora_testpool::Options options;
    options.tls = certs.untrusted;
    auto pool = start_pool(options);
    ASSERT_TRUE(pool);
    Endpoints book;
    std::atomic<bool> stop{false};
    const auto connected = book.connect(fmt::format("wss://127.0.0.1:{}/", pool->port()), stop);
    ASSERT_FALSE(connected.has_value());
    EXPECT_THAT(connected.error().message(), Not(HasSubstr("plain ws://")));
}

// Points OpenSSL's default trust store at `file` and `directory` while it lives; the
// environment changes only while no pool thread runs.
class TrustStore {
  public:
    // Sets both variables because OpenSSL looks in a file and in a directory; changing just one
    // would leave the other as a source of roots. Call certificates() before constructing this, as
    // it sets SSL_CERT_FILE too.
    TrustStore(const std::filesystem::path& file, const std::filesystem::path& directory) {
        setenv("SSL_CERT_FILE", file.c_str(), 1);
        setenv("SSL_CERT_DIR", directory.c_str(), 1);
    }
    // Goes back to the state certificates() establishes, not to the values found by the
    // constructor.
    ~TrustStore() {
        setenv("SSL_CERT_FILE", certificates().bundle.c_str(), 1);
        unsetenv("SSL_CERT_DIR");
    }
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
};

// Having no roots is a fault of the client's machine, so it must show up before any contact with
// the pool and leave the address without a strike.
TEST(ConnectionTest, TlsAttemptWithoutAnyRootCertificateFailsWithoutBlamingThePool) {
    const auto& certs = certificates();
    velmora_testpool::Options options;
    options.tls = certs.trusted;
    // The directory exists but holds nothing, and the file named below does not exist, so neither
    // source yields a root.
    const auto empty = certs.directory.path() / "empty";
    std::filesystem::create_directories(empty);
    // Declared before the pool, so on any way out of the test the pool is destroyed first and the
    // environment is put back after it.
    const TrustStore store(certs.directory.path() / "missing.pem", empty);
    auto pool = start_pool(options);
    ASSERT_TRUE(pool);
    Endpoints book;
    std::atomic<bool> stop{false};
    const auto connected = book.connect(pool->url(), stop);
    // Read now because the record goes away with the pool on the next line.
    const auto accepted = pool->record().accepted;
    pool.reset();
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().message(), "no root certificate could be loaded");
    // The outer message stays general; the chain adds the place that was searched.
    EXPECT_THAT(connected.error().chain(), HasSubstr(empty.string()));
    EXPECT_EQ(accepted, 0u);             // refused before any byte went out
    EXPECT_EQ(failure_count(book), 0u);  // and the pool's address is not cooled down for it
}

// Succeeds only if the directory is consulted too, since the store's file does not exist.
TEST(ConnectionTest, TlsTrustsADirectoryOnlyStore) {
    const auto& certs = certificates();
    // OpenSSL finds a directory's certificates by the hash of their subject.
    const auto hashed = certs.directory.path() / "hashed";
    std::filesystem::create_directories(hashed);
    {
        // Both handles free themselves, so an assertion that leaves the test early leaks neither
        // the file nor the certificate.
        std::unique_ptr<FILE, decltype(&fclose)> pem(fopen(certs.trusted.certificate.c_str(), "r"),
                                                     &fclose);
        ASSERT_TRUE(pem);
        std::unique_ptr<X509, decltype(&X509_free)> certificate(
            PEM_read_X509(pem.get(), nullptr, nullptr, nullptr), &X509_free);
        ASSERT_TRUE(certificate);
        // OpenSSL looks for eight hex digits of the subject hash, a dot and a counter from 0. A
        // hash of 0x1a2b3c gives "001a2b3c.0"; without the zero padding the certificate would not
        // be found.
        const auto name = fmt::format("{:08x}.0", X509_subject_name_hash(certificate.get()));
        // The certificate directory lives as long as the process, so a repeated run of this test
        // finds the copy already there; overwriting keeps that from being an error.
        std::filesystem::copy_file(certs.trusted.certificate, hashed / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    velmora_testpool::Options options;
    options.tls = certs.trusted;
    const TrustStore store(certs.directory.path() / "missing.pem", hashed);
    auto pool = start_pool(options);
    ASSERT_TRUE(pool);
    Endpoints book;
    std::atomic<bool> stop{false};
    auto connected = book.connect(pool->url(), stop);
    ASSERT_TRUE(connected.has_value()) << connected.error().chain();
    ASSERT_TRUE(send(connected->connection, "through a hashed directory").has_value());
    // The connection itself may not be recorded yet, so the condition checks for it before looking
    // at its texts.
    EXPECT_TRUE(wait(*pool, [](const Record& r) {
        return !r.connections.empty() && r.connections[0].texts.size() == 1;
    }));
}

// The pool accepts the TCP connection and then says nothing, so only the client's own limit can
// end the attempt. This test really waits that limit out.
TEST(ConnectionTest, SilentHandshakeTimesOutAfterFiveSeconds) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    pool->admit(Admission::silent);
    Endpoints book;
    std::atomic<bool> stop{false};
    const auto started = steady_clock::now();
    const auto connected = book.connect(pool->url(), stop);
    const auto took = steady_clock::now() - started;
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(
        connected.error().message(),
        fmt::format("pool endpoint 127.0.0.1:{}: TLS/WebSocket handshake timeout", pool->port()));
    EXPECT_GE(took, HANDSHAKE_LIMIT);  // the limit is a lower bound by construction
    EXPECT_EQ(pool->record().accepted, 1u);
    // A timeout counts against the address, unlike a cancellation.
    EXPECT_EQ(failure(book, loopback(pool->port())).value_or(Failure{}).strikes, 1u);
}

// Checks both schemes, since over wss the wait falls in the TLS handshake and over ws in the
// WebSocket one.
TEST(ConnectionTest, StopFlagCancelsAWaitingHandshake) {
    const auto& certs = certificates();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        velmora_testpool::Options options;
        if (tls) {
            options.tls = certs.trusted;
        }
        auto pool = start_pool(options);
        ASSERT_TRUE(pool);
        pool->admit(Admission::silent);
        Endpoints book;
        std::atomic<bool> stop{false};
        // Holds the clock's raw tick count, which fits an atomic; it is turned back into a time
        // point for the comparison below.
        std::atomic<steady_clock::rep> stopped_at{0};
        std::thread stopper([&] {
            // Waits until the pool has accepted, so the flag goes up during the handshake and not
            // before the TCP connection; the further 100 ms let the client settle into its wait.
            pool->wait_for([](const Record& r) { return r.accepted == 1; }, PATIENCE);
            std::this_thread::sleep_for(milliseconds(100));
            // Stamped before the flag is raised, so the measured time cannot leave out part of the
            // client's reaction.
            stopped_at = steady_clock::now().time_since_epoch().count();
            stop = true;
        });
        const auto connected = book.connect(pool->url(), stop);
        const auto returned_at = steady_clock::now();
        // Joined before the first assertion, because leaving the test with a joinable thread would
        // terminate the process.
        stopper.join();
        ASSERT_FALSE(connected.has_value());
        EXPECT_EQ(connected.error().message(), "connection cancelled");
        // Honoured within one 10 ms wait; the bound only guards against waiting out the limit.
        EXPECT_LT(returned_at - steady_clock::time_point(steady_clock::duration(stopped_at.load())),
                  seconds(1));
        EXPECT_EQ(failure_count(book), 0u);  // a cancelled attempt is not the address's fault
    }
}

TEST(ConnectionTest, StopFlagAlreadySetTriesNoAddress) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    Endpoints book;
    std::atomic<bool> stop{true};
    const auto connected = book.connect(pool->url(), stop);
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().message(), "connection cancelled");
    // Passes by running out: the condition must stay false for the whole 100 ms, which gives a
    // stray connection time to show up.
    EXPECT_FALSE(pool->wait_for([](const Record& r) { return r.accepted > 0; }, milliseconds(100)));
}

// A book that resolves every host to `addresses`, with the real clock and a rotation of
// `rotation`.
std::unique_ptr<Endpoints> book_resolving_to(std::vector<SocketAddress> addresses,
                                             std::uint64_t rotation) {
    // Shared, because a std::function copies its lambda and all copies must count the same draws.
    // The first draw gives `rotation`, later ones give zero.
    auto draws = std::make_shared<std::uint64_t>(0);
    // The resolver ignores host, port and flag, so the URLs used with such a book may name any
    // host and port.
    return std::make_unique<Endpoints>(
        steady_clock_source(),
        [draws, rotation] { return (*draws)++ == 0 ? rotation : std::uint64_t{0}; },
        [addresses](const std::string&, std::uint16_t, const std::atomic<bool>&)
            -> velmora_runtime::Result<std::vector<SocketAddress>> { return addresses; });
}

// A loopback port that nothing listens on (a pool that has been shut down).
std::uint16_t closed_port() {
    // The port is read before the pool is destroyed on return. If the pool did not start, the
    // failure is already recorded and the result is 0.
    auto pool = start_pool();
    return pool ? pool->port() : 0;
}

TEST(ConnectionTest, FailedAddressIsRecordedAndTheNextOneTried) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    // The live pool still holds its own port while this one is picked, so the two addresses
    // differ.
    const auto dead = loopback(closed_port());
    // Either port may be the lower one. With dead at 40001 and live at 40002 the sorted list is
    // dead, live, and rotation 0 keeps it. With the ports swapped it is live, dead, and rotation 1
    // turns it into dead, live. Were live first, the dead address would never be tried.
    const auto live = loopback(pool->port());
    // Rotation chosen so that the dead address comes first in the sorted list.
    auto book = book_resolving_to({live, dead, live, dead}, dead < live ? 0 : 1);
    auto [connection, peer] = connect_or_fail(*book, "ws://pool.test/");
    EXPECT_EQ(peer, live);
    // The resolver listed the dead address twice, yet it has one strike, so it was tried once.
    EXPECT_EQ(failure(*book, dead).value_or(Failure{}).strikes, 1u);
    EXPECT_FALSE(failure(*book, live).has_value());
    EXPECT_EQ(pool->record().accepted, 1u);
}

// The first call reaches the address and reports why it failed. The second comes while that
// failure is still cooling down, so there is no address left to try and the error says so.
TEST(ConnectionTest, EveryAddressFailingGivesTheLastErrorThenCoolingDown) {
    const auto dead = loopback(closed_port());
    auto book = book_resolving_to({dead}, 0);
    std::atomic<bool> stop{false};
    const auto first = book->connect("ws://pool.test:1/", stop);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), fmt::format("pool endpoint {}: Connection refused", dead));
    const auto second = book->connect("ws://pool.test:1/", stop);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(),
              "no available pool IP (DNS empty or failed IPs cooling down)");
}

TEST(ConnectionTest, DuplicateAddressesAreTriedOnce) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    // A refused handshake makes each attempt fail while the pool still counts it as accepted. A
    // successful first attempt would end the search and hide any repeats.
    pool->admit(Admission::refuse);
    const auto target = loopback(pool->port());
    auto book = book_resolving_to({target, target, target}, 0);
    std::atomic<bool> stop{false};
    const auto connected = book->connect("ws://pool.test/", stop);
    ASSERT_FALSE(connected.has_value());
    EXPECT_THAT(connected.error().message(), StartsWith(fmt::format("pool endpoint {}: ", target)));
    EXPECT_EQ(pool->record().accepted, 1u);
}

TEST(ConnectionTest, AddressCoolingDownSinceOrderingIsSkipped) {
    const auto target = SocketAddress::v4({192, 0, 2, 1}, 80);  // never contacted
    // The first reading of the clock (used for ordering) is late enough for the cooldown to
    // have ended; every later one (the check before the attempt) is not.
    const Instant t0 = Instant{} + std::chrono::hours(1);
    // Counts clock readings across all copies of the lambda. Reading 0 gives t0 + 20 s, when the
    // failure at t0 has expired and the address is listed; reading 1 gives t0, when no time has
    // passed since the failure and the address is skipped.
    auto readings = std::make_shared<int>(0);
    Endpoints book(
        [readings, t0] { return (*readings)++ == 0 ? t0 + seconds(20) : t0; },
        [] { return std::uint64_t{0}; },
        [target](const std::string&, std::uint16_t,
                 const std::atomic<bool>&) -> velmora_runtime::Result<std::vector<SocketAddress>> {
            return std::vector<SocketAddress>{target};
        });
    // The time of the failure is passed in, which leaves the first clock reading to the connect
    // below.
    book.failed(target, t0);
    std::atomic<bool> stop{false};
    const auto connected = book.connect("ws://pool.test/", stop);
    ASSERT_FALSE(connected.has_value());
    // Differs from the "no available pool IP" text: here the list had an address, but it was
    // passed over just before the attempt.
    EXPECT_EQ(connected.error().message(), "pool IPs cooling down");
}

// The text must equal the expected one exactly, so any prefix added on the way would fail the
// test.
TEST(ConnectionTest, UrlAndResolverErrorsComeBackUnchanged) {
    const struct {
        const char* name;
        const char* url;
        // What the book's resolver answers. For the two bad URLs it plays no part, as the error
        // must come from the URL itself.
        velmora_runtime::Result<std::vector<SocketAddress>> resolved;
        const char* error;
    } cases[] = {
        {"missing host", "ws://:3453/", std::vector<SocketAddress>{}, "missing pool host"},
        {"malformed URL", "ws://pool.test:99999/", std::vector<SocketAddress>{},
         "invalid pool URL: invalid port number"},
        {"resolver error", "ws://pool.test/", velmora_runtime::fail("Name or service not known"),
         "Name or service not known"},
        {"nothing resolved", "ws://pool.test/", std::vector<SocketAddress>{},
         "no available pool IP (DNS empty or failed IPs cooling down)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoints book(
            steady_clock_source(), [] { return std::uint64_t{0}; },
            [&c](const std::string& host, std::uint16_t port, const std::atomic<bool>&) {
                // The expectations inside the resolver check what the book passes on: the bare
                // host, and port 80, the default for ws, since the valid URLs here name no port.
                EXPECT_EQ(host, "pool.test");
                EXPECT_EQ(port, 80);
                return c.resolved;
            });
        std::atomic<bool> stop{false};
        const auto connected = book.connect(c.url, stop);
        ASSERT_FALSE(connected.has_value());
        EXPECT_EQ(connected.error().message(), c.error);
    }
}

// Uses the system's resolver, but needs no DNS answer for the two numeric addresses.
TEST(ConnectionTest, SystemResolverFindsLoopbackAndReportsUnknownHosts) {
    const auto resolver = system_resolver();
    const std::atomic<bool> stop{false};
    const auto found = resolver("127.0.0.1", 3453, stop);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    // Contains leaves room for further entries in the list.
    EXPECT_THAT(*found, testing::Contains(loopback(3453)));
    // The resolver takes the IPv6 address without brackets; to_string adds them to set the address
    // apart from the port.
    const auto v6 = resolver("::1", 80, stop);
    ASSERT_TRUE(v6.has_value()) << v6.error().message();
    EXPECT_THAT(texts_of(*v6), testing::Contains("[::1]:80"));
    // The .invalid domain is reserved for names that never exist. The wording of the error depends
    // on the system, so only its presence is checked.
    const auto missing = resolver("no-such-host.invalid", 80, stop);
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().message().empty());
}

// A lookup that blocks until released, counting how often it was started.
struct HangingLookup {
    std::mutex mutex;
    std::condition_variable released_signal;
    bool released = false;  // guarded by mutex
    // Atomic because the test reads it while a lookup thread may be counting, without taking the
    // mutex.
    std::atomic<int> started{0};

    // Wakes all waiters, since lookups from two resolvers may be blocked at once. Nothing sets the
    // flag back, so a lookup started later returns without blocking.
    void release() {
        const std::lock_guard lock(mutex);
        released = true;
        released_signal.notify_all();
    }
    bool is_released() {
        const std::lock_guard lock(mutex);
        return released;
    }
};

// Each lookup thread holds the state, so a thread stranded past the test's end stays safe.
Lookup hanging_lookup(std::shared_ptr<HangingLookup> state) {
    return [state](const std::string&,
                   std::uint16_t port) -> velmora_runtime::Result<std::vector<SocketAddress>> {
        // Counted before blocking, so a lookup that never finishes is counted too.
        state->started.fetch_add(1);
        std::unique_lock lock(state->mutex);
        // The predicate covers both a spurious wake-up and a release that came before the wait
        // began.
        state->released_signal.wait(lock, [&state] { return state->released; });
        // Answers with the port it was asked for, so a result shows which request it belongs to.
        return std::vector<SocketAddress>{loopback(port)};
    };
}

// Goes through the ways a caller can leave a blocked lookup: by the time bound, by joining a
// running lookup and timing out again, and by the stop flag. It ends with a normal answer from the
// same resolver once the lookup is released.
TEST(ResolverTest, HangingLookupIsBoundedJoinedAndAbandonedOnStop) {
    const auto hanging = std::make_shared<HangingLookup>();
    const Resolver resolve = bounded_resolver(hanging_lookup(hanging), milliseconds(100));
    std::atomic<bool> stop{false};

    const auto timed_out = resolve("pool.test", 80, stop);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().message(), "name lookup timed out");
    // The same name again joins the lookup still running instead of starting another.
    EXPECT_FALSE(resolve("pool.test", 80, stop).has_value());
    EXPECT_EQ(hanging->started.load(), 1);

    std::thread stopper([&stop] {
        std::this_thread::sleep_for(milliseconds(20));
        stop.store(true);
    });
    // A separate resolver with a bound of one hour, so only the stop flag can end this call in
    // reasonable time.
    const auto cancelled =
        bounded_resolver(hanging_lookup(hanging), std::chrono::hours(1))("other.test", 80, stop);
    stopper.join();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message(), "connection cancelled");
    EXPECT_FALSE(hanging->is_released());  // it returned without waiting for the lookup
    EXPECT_EQ(hanging->started.load(), 2);

    // Unblocks the stranded lookups as well, so their threads can finish.
    hanging->release();
    // The flag is shared with the cancelled call above; left set, it would cancel the next one
    // too.
    stop.store(false);
    // Asks for port 8080 where the stranded lookup had 80, so handing out that old result would
    // show up as loopback(80).
    const auto found = resolve("pool.test", 8080, stop);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_THAT(*found, testing::ElementsAre(loopback(8080)));
}

// The pool conversation sleeps on its connection between iterations: a message, or a GPU's
// share through the waker, must end that sleep; nothing else needs to.
TEST(ConnectionTest, AWaitEndsWhenAMessageArrivesOrTheWakerIsCalled) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    Endpoints book;
    auto [connection, peer] = connect_or_fail(book, pool->url());
    ASSERT_TRUE(wait(*pool, [](const Record& r) { return r.connections.size() == 1; }));
    // Far enough away that a wait which returns was ended by an event and not by its deadline.
    const auto far = steady_clock::now() + std::chrono::hours(1);

    pool->send_text("wake up");
    const auto give_up = steady_clock::now() + PATIENCE;
    // Stays empty if no text arrives, and then the comparison below fails.
    std::optional<std::string> text;
    while (!text && steady_clock::now() < give_up) {
        wait(connection, far);  // a wait may also end on an intermediate step of the read
        if (auto incoming = read(connection); incoming && incoming->kind == IncomingKind::text) {
            text = incoming->text;
        }
    }
    EXPECT_EQ(text, "wake up");

    // Taken while the connection is alive, and kept until after it is gone for the last check.
    const Waker wake = connection.waker();
    std::atomic<bool> returned{false};
    std::thread waker([&] {
        // Wakes again and again until the wait has returned, so the test does not depend on a
        // single wake falling after the wait has begun.
        while (!returned.load()) {
            std::this_thread::sleep_for(milliseconds(20));
            wake();
        }
    });
    wait(connection, far);
    // Set before the join; otherwise the waker thread would loop forever.
    returned = true;
    waker.join();
    EXPECT_EQ(read(connection)->kind, IncomingKind::would_block) << "woken with nothing to read";

    { const Connection gone = std::move(connection); }
    // Moving the connection into the inner scope destroyed it at the closing brace, while this
    // copy of the waker lived on.
    wake();  // the link is gone: nothing happens
}

TEST(ConnectionTest, BracketedIpv6LiteralConnectsOnLoopbackV6) {
    velmora_testpool::Options options;
    options.host = "::1";
    auto pool = start_pool(options);
    ASSERT_TRUE(pool);
    Endpoints book;
    // The brackets are needed in the URL to tell the colons of the address from the one before the
    // port; the pool's own host option takes the address without them.
    auto [connection, peer] = connect_or_fail(book, fmt::format("ws://[::1]:{}/v6", pool->port()));
    EXPECT_EQ(peer.to_string(), fmt::format("[::1]:{}", pool->port()));
    ASSERT_TRUE(send(connection, "over v6").has_value());
    ASSERT_TRUE(wait(*pool, [](const Record& r) {
        return r.connections.size() == 1 && r.connections[0].texts.size() == 1;
    }));
    EXPECT_EQ(pool->record().connections[0].target, "/v6");
    EXPECT_EQ(pool->record().connections[0].texts[0].text, "over v6");
}

TEST(ConnectionTest, MessageOverTheLimitEndsTheConnection) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    Endpoints book;
    auto [connection, peer] = connect_or_fail(book, pool->url());
    ASSERT_TRUE(wait(*pool, [](const Record& r) { return r.connections.size() == 1; }));
    // Exactly MESSAGE_MAX bytes must still pass, so the limit is inclusive.
    const std::string largest(MESSAGE_MAX, 'a');
    pool->send_text(largest);
    const auto fits = read_next(connection);
    ASSERT_TRUE(fits.has_value()) << fits.error().chain();
    EXPECT_EQ(fits->kind, IncomingKind::text);
    EXPECT_EQ(fits->text, largest);

    // 17 * 1024 is 17408 bytes, which has to stay above MESSAGE_MAX; if that limit is raised past
    // it, this number must grow too.
    pool->send_text(std::string(17 * 1024, 'b'));
    const auto refused = read_next(connection);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(), HasSubstr("limit"));
    // The ending stays: later reads give the same error.
    const auto again = read(connection);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), refused.error());
}

// Fills the path to a pool that has stopped reading until a send is refused, then checks that the
// refused message left no trace and that all accepted ones still arrive.
TEST(ConnectionTest, PeerThatStopsReadingFillsTheQueueUntilSendIsRefused) {
    velmora_testpool::Options options;
    // A small receive buffer on the pool's side lets the client's own queue start filling sooner.
    options.receive_buffer = 4096;
    auto pool = start_pool(options);
    ASSERT_TRUE(pool);
    Endpoints book;
    auto [connection, peer] = connect_or_fail(book, pool->url());
    ASSERT_TRUE(wait(*pool, [](const Record& r) { return r.connections.size() == 1; }));
    pool->stop_reading();
    // The pool still takes one message after it is told to stop. This one uses that up, and the
    // wait confirms it, so the chunks that follow stay unread.
    ASSERT_TRUE(send(connection, "last one read").has_value());
    ASSERT_TRUE(wait(*pool, [](const Record& r) { return r.connections[0].texts.size() == 1; }));

    const std::string chunk(4096, 'q');
    std::size_t accepted = 0;
    velmora_runtime::Result<void> outcome;
    std::size_t queued_before_refusal = 0;
    // The loop ends at the first refusal; the count is only there so that a queue without a limit
    // fails the test instead of running on.
    for (int i = 0; i < 100000 && outcome; ++i) {
        // Noted before each send, so after the loop it holds the queue's size as the refused send
        // found it.
        queued_before_refusal = connection.queued_bytes();
        outcome = send(connection, chunk);
        if (outcome) {
            ++accepted;
            EXPECT_TRUE(flush(connection).has_value());  // still stuck: would-block is success
        }
    }
    ASSERT_FALSE(outcome.has_value()) << "the queue never filled";
    EXPECT_EQ(outcome.error().message(), "WebSocket send queue full");
    // Together these two pin down the limit: the queue was within it, and one more 4096-byte chunk
    // would have gone over.
    EXPECT_LE(queued_before_refusal, QUEUED_OUTPUT_LIMIT);
    EXPECT_GT(queued_before_refusal + chunk.size(), QUEUED_OUTPUT_LIMIT);
    EXPECT_EQ(connection.queued_bytes(), queued_before_refusal);  // the refused one is not queued
    // More chunks were accepted than the queue alone can hold, because the sockets on the way took
    // up the first ones.
    EXPECT_GT(accepted, QUEUED_OUTPUT_LIMIT / chunk.size());

    // Everything accepted reaches the pool once it reads again and the client flushes.
    pool->resume_reading();
    const auto deadline = steady_clock::now() + PATIENCE;
    // One flush writes only what the socket takes at that moment, so it is repeated until the
    // queue is empty or time runs out.
    while (connection.queued_bytes() > 0 && steady_clock::now() < deadline) {
        ASSERT_TRUE(flush(connection).has_value());
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(connection.queued_bytes(), 0u);
    // The one extra text is "last one read", sent before the chunks were counted; the comparison
    // below skips it for the same reason.
    ASSERT_TRUE(wait(*pool, [accepted](const Record& r) {
        return r.connections[0].texts.size() == accepted + 1;
    }));
    const auto texts = pool->record().connections[0].texts;
    EXPECT_TRUE(std::all_of(texts.begin() + 1, texts.end(),
                            [&](const velmora_testpool::Received& r) { return r.text == chunk; }));
}

TEST(ConnectionTest, PingIsAnsweredWithAPongTheServerSees) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    Endpoints book;
    auto [connection, peer] = connect_or_fail(book, pool->url());
    ASSERT_TRUE(wait(*pool, [](const Record& r) { return r.connections.size() == 1; }));
    // The second round shows that pings are still answered after the first; the pool's count of
    // pongs adds up over both.
    for (std::size_t pings = 1; pings <= 2; ++pings) {
        SCOPED_TRACE(pings);
        pool->send_ping();
        const auto incoming = read_next(connection);
        ASSERT_TRUE(incoming.has_value()) << incoming.error().chain();
        EXPECT_EQ(incoming->kind, IncomingKind::ping);
        // The test sends no pong of its own: the connection answers the ping, and the flush pushes
        // that answer out.
        ASSERT_TRUE(flush(connection).has_value());
        EXPECT_TRUE(
            wait(*pool, [pings](const Record& r) { return r.connections[0].pongs == pings; }));
    }
}

TEST(ConnectionTest, ServerCloseFrameIsReportedAsClose) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    Endpoints book;
    auto [connection, peer] = connect_or_fail(book, pool->url());
    ASSERT_TRUE(wait(*pool, [](const Record& r) { return r.connections.size() == 1; }));
    pool->send_text("before close");
    pool->send_close();
    const auto text = read_next(connection);
    ASSERT_TRUE(text.has_value()) << text.error().chain();
    EXPECT_EQ(text->text, "before close");
    // Reads twice, because a close must keep being reported and not turn into would-block or an
    // error on the next read.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        const auto closed = read_next(connection);
        ASSERT_TRUE(closed.has_value()) << closed.error().chain();
        EXPECT_EQ(closed->kind, IncomingKind::close);
    }
}

TEST(ConnectionTest, CloseSendsACloseFrameWithoutStatus) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    Endpoints book;
    auto [connection, peer] = connect_or_fail(book, pool->url());
    ASSERT_TRUE(wait(*pool, [](const Record& r) { return r.connections.size() == 1; }));
    close(connection);
    ASSERT_TRUE(wait(*pool, [](const Record& r) { return r.connections[0].close_frame; }));
    // A close code of 0 in the record stands for a frame that carried no status.
    EXPECT_EQ(pool->record().connections[0].close_code, 0);
}

TEST(ConnectionTest, PoolDroppingTheConnectionIsAReadError) {
    auto pool = start_pool();
    ASSERT_TRUE(pool);
    Endpoints book;
    auto [connection, peer] = connect_or_fail(book, pool->url());
    ASSERT_TRUE(wait(*pool, [](const Record& r) { return r.connections.size() == 1; }));
    // The pool ends the link without a close frame, so the client must see an error rather than a
    // close. Its text depends on how the break is noticed, so only its presence is checked.
    pool->drop();
    const auto incoming = read_next(connection);
    ASSERT_FALSE(incoming.has_value());
    EXPECT_FALSE(incoming.error().message().empty());
}

TEST(BufferedTest, WouldBlockCountsAsSuccess) {
    namespace errc = boost::system::errc;
    // Would-block and try-again are separate conditions in the standard, though some systems give
    // them the same number; both mean that the data stays queued for later.
    const struct {
        const char* name;
        boost::system::error_code outcome;
        bool success;
    } cases[] = {
        {"success", {}, true},
        {"would block", errc::make_error_code(errc::operation_would_block), true},
        {"try again", errc::make_error_code(errc::resource_unavailable_try_again), true},
        {"connection reset", errc::make_error_code(errc::connection_reset), false},
        {"broken pipe", errc::make_error_code(errc::broken_pipe), false},
        {"cancelled", errc::make_error_code(errc::operation_canceled), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = buffered(c.outcome);
        EXPECT_EQ(result.has_value(), c.success);
        if (!c.success) {
            // A real failure must keep the system's own text.
            EXPECT_EQ(result.error().message(), c.outcome.message());
        }
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::transport
