// What the status board adds to a GPU worker's loop: one call per batch (hashes) and one per
// verified share, in nanoseconds per call, on one thread and on several threads each updating
// its own lane as the workers do. A single atomic counter shared by every thread runs beside
// them for comparison (what one shared counter would cost). Off the hot path: one snapshot
// rendered as JSON and as Prometheus text, and the time to stop the endpoint with clients
// connected.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "status/api_server.hpp"
#include "status/board.hpp"
#include "status/render_json.hpp"
#include "status/render_prometheus.hpp"

namespace {

namespace status = velmora_algo_tamberline::status;
using Clock = std::chrono::steady_clock;

constexpr std::size_t LANES = 8;

std::vector<std::uint64_t> ordinals() {
    std::vector<std::uint64_t> gpus;
    for (std::size_t i = 0; i < LANES; ++i) {
        gpus.push_back(i);
    }
    return gpus;
}

// One board for every thread of a benchmark, as in a run.
status::Board& board() {
    static std::vector<std::atomic<std::uint64_t>> accepted(LANES);
    static std::vector<std::atomic<std::uint64_t>> dropped(LANES);
    static status::Board shared({.miner_version = "bench"}, Clock::now(), ordinals(), accepted,
                                dropped);
    return shared;
}

void BM_AddHashes(benchmark::State& state) {
    status::Board& target = board();
    const auto lane = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        target.add_hashes(lane, 1u << 22);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_ShareFound(benchmark::State& state) {
    status::Board& target = board();
    const auto lane = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        target.share_found(lane, false, 4096.0);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_SharedCounterForComparison(benchmark::State& state) {
    static std::atomic<std::uint64_t> shared{0};
    for (auto _ : state) {
        shared.fetch_add(1u << 22, std::memory_order_relaxed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A snapshot of eight busy lanes with every figure present, rendered both ways.
void BM_SnapshotAndRender(benchmark::State& state) {
    std::vector<std::atomic<std::uint64_t>> accepted(LANES);
    std::vector<std::atomic<std::uint64_t>> dropped(LANES);
    const auto start = Clock::now();
    status::Board busy({.miner_version = "bench"}, start, ordinals(), accepted, dropped);
    busy.set_pools({"wss://pool.example:443/"}, 0);
    busy.pool_connected("192.0.2.1:443", start);
    for (std::size_t lane = 0; lane < LANES; ++lane) {
        busy.set_identity(lane, {.name = "GPU " + std::to_string(lane),
                                 .pci_bus_id = "0000:01:00.0",
                                 .kernel = "specialized",
                                 .threads_per_block = 256,
                                 .batch = 1u << 24});
        busy.set_health(lane, {.temperature_celsius = 70,
                               .power_watts = 250,
                               .fan_percent = 60,
                               .sm_clock_mhz = 1900});
        busy.share_rejected(lane, "stale");
    }
    // Fifteen minutes of samples, so every window has its full ring behind it.
    for (int second = 1; second <= 900; ++second) {
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            busy.add_hashes(lane, 1'000'000'000);
        }
        busy.sample(start + std::chrono::seconds(second));
    }
    const auto now = start + std::chrono::seconds(900);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const status::Snapshot snapshot = busy.snapshot(now);
        const std::string json = status::render_json(snapshot);
        const std::string metrics = status::render_prometheus(snapshot);
        bytes = json.size() + metrics.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Destroying the endpoint while every connection slot holds a client, half of them in the
// middle of a request: the time from the start of destruction until it returns.
void BM_ServerStopWithClients(benchmark::State& state) {
    const status::ServerLimits limits;
    for (auto _ : state) {
        auto started = status::ApiServer::start(
            {.host = "127.0.0.1", .port = 0}, [](status::Route) { return std::string("{}"); },
            limits);
        if (!started) {
            state.SkipWithError(started.error().message().c_str());
            return;
        }
        std::optional<status::ApiServer> server(std::move(*started));
        std::vector<int> clients;
        for (std::size_t i = 0; i < limits.connections; ++i) {
            const int fd = connect_loopback(server->port());
            if (fd >= 0 && i % 2 == 0) {
                static_cast<void>(::send(fd, "GET /sta", 8, MSG_NOSIGNAL));
            }
            clients.push_back(fd);
        }
        while (server->connections() < limits.connections) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto begin = Clock::now();
        server.reset();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        for (const int fd : clients) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
}

}  // namespace

BENCHMARK(BM_AddHashes)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_ShareFound)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_SharedCounterForComparison)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_SnapshotAndRender)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerStopWithClients)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
