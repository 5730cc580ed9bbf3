// The pool conversation calls send, flush and read on every service iteration and must never
// wait on the network. These benchmarks run a live loopback connection against the test pool
// and report the longest single call seen, next to the usual mean time per round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testpool/certificate.hpp"
#include "testpool/pool.hpp"
#include "transport/connection.hpp"
#include "transport/endpoints.hpp"

namespace {

namespace transport = velmora_algo_tamberline::transport;
using std::chrono::duration;
using std::chrono::steady_clock;

// Durations of every call of one kind. On a shared machine the longest is usually a
// preemption of the benchmark thread, so the 99.9th percentile is reported beside it.
struct CallTimes {
    // Entries arrive in call order, but p999_us shuffles them, so nothing may rely on their order.
    std::vector<steady_clock::duration> seen;

    double micros(steady_clock::duration d) const {
        return duration<double, std::micro>(d).count();
    }
    double longest_us() const {
        return seen.empty() ? 0.0 : micros(*std::max_element(seen.begin(), seen.end()));
    }
    // Takes the entry at index size * 999 / 1000, which is below size for a non-empty vector.
    // 20000 calls give index 19980, with 19 entries after it; up to 1000 calls give the last
    // index, so the figure equals the longest call. nth_element only puts that one entry in its
    // sorted place, which is cheaper than a full sort but reorders the vector, so the method
    // cannot be const.
    double p999_us() {
        if (seen.empty()) {
            return 0.0;
        }
        const auto at = seen.begin() + static_cast<std::ptrdiff_t>(seen.size() * 999 / 1000);
        std::nth_element(seen.begin(), at, seen.end());
        return micros(*at);
    }
    void report(benchmark::State& state, const std::string& name) {
        state.counters[name + "_max_us"] = longest_us();
        state.counters[name + "_p999_us"] = p999_us();
    }
};

// Times one call.
template <class Call>
auto timed(CallTimes& times, Call&& call) {
    // The duration is worked out before push_back runs, so a growing vector never shows up in this
    // figure, only in the benchmark's own time per iteration. The result is held in a variable, so
    // the call must not return void.
    const auto started = steady_clock::now();
    auto result = call();
    times.seen.push_back(steady_clock::now() - started);
    return result;
}

// A wss pool needs a certificate the client trusts: made once with the openssl tool.
const std::optional<velmora_testpool::TlsFiles>& bench_certificate() {
    // Both statics are set on the first call and last until the program exits, so a failed attempt
    // is not repeated. The directory is declared first and is therefore destroyed after the files
    // entry.
    static const auto directory = velmora_testpool::TempDirectory::create();
    static const std::optional<velmora_testpool::TlsFiles> files =
        [&]() -> std::optional<velmora_testpool::TlsFiles> {
        if (!directory) {
            return std::nullopt;
        }
        auto made = velmora_testpool::make_self_signed(directory->path(), "bench",
                                                       {"DNS:localhost", "IP:127.0.0.1"});
        if (!made) {
            return std::nullopt;
        }
        // OpenSSL looks here for its default trusted certificates. open_session asks for the
        // certificate before it connects, so the variable is set by then.
        setenv("SSL_CERT_FILE", made->certificate.c_str(), 1);
        return *made;
    }();
    return files;
}

// Either link is set and the session is usable, or link is empty and error says why. Destruction
// runs in reverse order of declaration, so the link goes before the pool it talks to.
struct Session {
    std::unique_ptr<velmora_testpool::TestPool> pool;
    std::optional<transport::Connected> link;
    std::string error;
};

// Failures come back in the error field instead of being thrown, so callers test link before
// anything else. The hooks are moved into the pool's options and must be complete when passed in.
Session open_session(bool tls, velmora_testpool::Hooks hooks) {
    Session session;
    velmora_testpool::Options options;
    options.hooks = std::move(hooks);
    if (tls) {
        if (!bench_certificate()) {
            session.error = "no certificate (openssl tool missing?)";
            return session;
        }
        options.tls = *bench_certificate();
    }
    auto pool = velmora_testpool::TestPool::start(std::move(options));
    if (!pool) {
        session.error = pool.error().chain();
        return session;
    }
    session.pool = std::move(*pool);
    transport::Endpoints book;
    std::atomic<bool> stop{false};
    auto connected = book.connect(session.pool->url(), stop);
    if (!connected) {
        session.error = connected.error().chain();
        return session;
    }
    session.link.emplace(std::move(*connected));
    // Waits up to five seconds for the pool to record the connection. The result is not examined:
    // after a timeout the session is still returned with its link set.
    session.pool->wait_for([](const velmora_testpool::Record& r) { return !r.connections.empty(); },
                           std::chrono::seconds(5));
    return session;
}

// One message out, its echo back: every send and every read call is timed.
void BM_EchoRoundTrip(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    const std::string message(static_cast<std::size_t>(state.range(1)), 'm');
    velmora_testpool::Hooks hooks;
    hooks.on_text = [](velmora_testpool::Session& s, const std::string& text) {
        s.send_text(text);
    };
    auto session = open_session(tls, std::move(hooks));
    if (!session.link) {
        state.SkipWithError(session.error.c_str());
        return;
    }
    auto& connection = session.link->connection;
    CallTimes send_times;
    CallTimes read_times;
    // Room is reserved up front so that reallocation does not disturb the trips being measured.
    // With 20000 iterations that is 20000 send entries and 1280000 read entries, 64 per trip; more
    // reads than that only make the vector grow.
    send_times.seen.reserve(static_cast<std::size_t>(state.max_iterations));
    read_times.seen.reserve(static_cast<std::size_t>(state.max_iterations) * 64);
    std::size_t reads = 0;
    for (auto _ : state) {
        if (!timed(send_times, [&] { return transport::send(connection, message); })) {
            state.SkipWithError("send failed");
            break;
        }
        // Calls read again and again until a text arrives, so results of any other kind are timed
        // and counted too. A failed read leaves the function without reporting counters, whereas a
        // failed send above still reports them.
        for (;;) {
            const auto incoming = timed(read_times, [&] { return transport::read(connection); });
            ++reads;
            if (!incoming) {
                state.SkipWithError("read failed");
                return;
            }
            if (incoming->kind == transport::IncomingKind::text) {
                break;
            }
        }
    }
    send_times.report(state, "send");
    read_times.report(state, "read");
    // 1000000 reads over 20000 trips would give 50. The lower bound of 1 avoids dividing by zero
    // when the loop ends before completing a trip.
    state.counters["reads_per_trip"] =
        static_cast<double>(reads) /
        static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
// Each Args pair feeds state.range(0), the TLS switch, and state.range(1), the message size. The
// fixed iteration count also sets the sample size, and with it how many sends lie beyond the
// 99.9th percentile.
BENCHMARK(BM_EchoRoundTrip)
    ->ArgNames({"tls", "bytes"})
    ->Args({0, 200})
    ->Args({0, 4096})
    ->Args({1, 200})
    ->Args({1, 4096})
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

// A pool that stops reading: sends keep returning at once until the queue limit refuses one.
void BM_SendIntoStalledPeer(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    const std::string message(1024, 's');
    CallTimes send_times;
    CallTimes flush_times;
    std::size_t sends = 0;
    // Each iteration needs a fresh connection, because the one before ended with a full queue.
    // Setup and teardown run with the timer paused, leaving only the send and flush loop in the
    // reported time.
    for (auto _ : state) {
        state.PauseTiming();
        auto session = open_session(tls, {});
        if (!session.link) {
            state.SkipWithError(session.error.c_str());
            return;
        }
        session.pool->stop_reading();
        auto& connection = session.link->connection;
        state.ResumeTiming();
        // The only way out is a refused send; what flush returns is dropped. The counter goes up
        // before the call, so the refused send is included: 500 accepted sends count as 501.
        for (;;) {
            ++sends;
            if (!timed(send_times, [&] { return transport::send(connection, message); })) {
                break;
            }
            static_cast<void>(timed(flush_times, [&] { return transport::flush(connection); }));
        }
        state.PauseTiming();
        // Empties the session while the timer is still paused. Left to the end of the scope, the
        // teardown would run after ResumeTiming and be measured.
        session = Session{};
        state.ResumeTiming();
    }
    send_times.report(state, "send");
    flush_times.report(state, "flush");
    state.counters["sends_until_full"] =
        static_cast<double>(sends) /
        static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_SendIntoStalledPeer)
    ->ArgNames({"tls"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
