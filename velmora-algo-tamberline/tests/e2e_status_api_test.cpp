// The status endpoint of the built miner, read over a real socket by a real HTTP client (curl),
// its figures checked against what the test pool recorded, its metrics against promtool, and
// hostile clients that must cost the miner nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_pool.hpp"
#include "e2e_support.hpp"
#include "promtool_check.hpp"
#include "testpool/protocol.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmora_e2e::Exit;
using velmora_e2e::Miner;
using velmora_e2e::MinerOptions;
using velmora_e2e::SMALL_STANDIN_DEVICES;
using velmora_e2e::WALLET;
using velmora_testpool::Log;
using velmora_testpool::ProtocolPool;

constexpr auto LIMIT = 60s;

// A port nothing listens on now, for the endpoint to take.
std::uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Standard output of `command`, and its exit status.
std::pair<std::string, int> shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {"", -1};
    }
    std::array<char, 4096> chunk{};
    while (const std::size_t got = fread(chunk.data(), 1, chunk.size(), pipe)) {
        out.append(chunk.data(), got);
    }
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string get(std::uint16_t port, const std::string& path) {
    return shell("curl -sS -m 5 http://127.0.0.1:" + std::to_string(port) + path).first;
}

// Shares the pool answered, by GPU and by whether the answer accepted them: each submit the
// pool received, matched with the answer it sent on that connection.
std::map<std::uint64_t, std::size_t> judged(const Log& log, bool accepted) {
    std::map<std::pair<std::size_t, std::uint64_t>, std::uint64_t> gpu_of;  // (connection, id)
    for (const auto& event : log.events) {
        if (event.kind == velmora_testpool::Event::Kind::received &&
            event.method == "mining.submit" && event.id) {
            gpu_of[{event.connection, *event.id}] =
                json::parse(event.text)["params"]["gpu"].get<std::uint64_t>();
        }
    }
    std::map<std::uint64_t, std::size_t> counts;
    for (const auto& event : log.events) {
        if (event.kind != velmora_testpool::Event::Kind::sent || !event.method.empty() ||
            !event.id) {
            continue;
        }
        const auto share = gpu_of.find({event.connection, *event.id});
        if (share == gpu_of.end()) {
            continue;
        }
        const json answer = json::parse(event.text);
        const bool was_accepted =
            answer["result"].is_object() && answer["result"].value("accepted", false) == true;
        if (was_accepted == accepted) {
            ++counts[share->second];
        }
    }
    return counts;
}

int connect_to(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class StatusApi : public ::testing::Test {
  protected:
    void SetUp() override {
        pool = velmora_e2e::start_pool(velmora_e2e::frequent_shares_job());
        ASSERT_TRUE(pool);
        port = free_port();
        MinerOptions miner_options;
        miner_options.args = {"--wallet",           WALLET,  "--pool",
                              pool->url("/mining"), "--api", "127.0.0.1:" + std::to_string(port)};
        miner_options.settings = {{"VELMORA_STANDIN_DEVICES", "2"}, SMALL_STANDIN_DEVICES};
        miner = std::make_unique<Miner>(miner_options);
    }

    bool shares_from_both(std::size_t at_least, bool accepted = true) {
        return pool->wait_for(
            [&](const Log& log) {
                const auto counts = judged(log, accepted);
                return counts.contains(0) && counts.contains(1) && counts.at(0) >= at_least &&
                       counts.at(1) >= at_least;
            },
            LIMIT);
    }

    std::unique_ptr<ProtocolPool> pool;
    std::uint16_t port = 0;
    std::unique_ptr<Miner> miner;
};

TEST_F(StatusApi, FiguresMatchThePoolAndTheMetricsAreValid) {
    ASSERT_TRUE(shares_from_both(3));
    const json busy = json::parse(get(port, "/status"));
    EXPECT_EQ(busy["version"], 1);
    ASSERT_EQ(busy["gpus"].size(), 2u);
    for (const auto& gpu : busy["gpus"]) {
        SCOPED_TRACE(gpu.dump());
        // The stand-in hashes on the CPU: a few MH/s at most, but not nothing.
        const double rate = gpu["hash_rate_10s"].get<double>();
        EXPECT_GT(rate, 1e4);
        EXPECT_LT(rate, 1e9);
        EXPECT_GT(gpu["hashes"].get<double>(), 0.0);
    }

    // Some rejections too, then the pool idles the GPUs so that every figure settles.
    pool->set_share_answer(velmora_testpool::ShareAnswer::reject);
    ASSERT_TRUE(shares_from_both(1, false));
    pool->pause("quiet");
    std::size_t settled = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::size_t events = pool->log().events.size();
        if (events == settled && i > 10) {
            break;
        }
        settled = events;
    }
    const Log log = pool->log();
    const auto accepted = judged(log, true);
    const auto rejected = judged(log, false);
    const json quiet = json::parse(get(port, "/status"));
    for (const auto& gpu : quiet["gpus"]) {
        const auto ordinal = gpu["ordinal"].get<std::uint64_t>();
        SCOPED_TRACE(ordinal);
        EXPECT_EQ(gpu["accepted"].get<std::size_t>(), accepted.at(ordinal));
        EXPECT_EQ(gpu["rejected"].get<std::size_t>(), rejected.at(ordinal));
        EXPECT_FALSE(gpu["last_rejection"].is_null());
    }
    EXPECT_EQ(quiet["pool"]["url"], pool->url("/mining"));
    EXPECT_GE(quiet["pool"]["jobs"].get<int>(), 1);

    const auto metrics = get(port, "/metrics");
    EXPECT_NE(metrics.find("ulminer_gpu_shares_accepted_total{gpu=\"0\""), std::string::npos);
    const Promtool lint = promtool_check(metrics);
    EXPECT_EQ(lint.status, 0) << lint.output;

    miner->interrupt();
    const Exit exit = miner->finish(30s);
    EXPECT_EQ(exit.status, 0);
}

TEST_F(StatusApi, HostileClientsCostTheMinerNothing) {
    ASSERT_TRUE(shares_from_both(1));
    // Enough descriptors for a thousand connections at once.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);

    std::vector<int> sockets;
    for (int i = 0; i < 1000; ++i) {
        if (const int fd = connect_to(port); fd >= 0) {
            sockets.push_back(fd);
        }
    }
    const int oversize = connect_to(port);
    const std::string huge = "GET /status HTTP/1.1\r\nX-Pad: " + std::string(64 * 1024, 'a');
    static_cast<void>(send(oversize, huge.data(), huge.size(), MSG_NOSIGNAL));
    const int garbage = connect_to(port);
    const std::string noise = "\x16\x03\x01\xff\xff garbage \r\n\r\n\x00\x01";
    static_cast<void>(send(garbage, noise.data(), noise.size(), MSG_NOSIGNAL));
    const int slow = connect_to(port);
    for (const char c : std::string("GET /sta")) {
        static_cast<void>(send(slow, &c, 1, MSG_NOSIGNAL));
        std::this_thread::sleep_for(200ms);
    }

    // Mining went on through all of it.
    const std::size_t before = pool->log().shares.size();
    EXPECT_TRUE(
        pool->wait_for([&](const Log& log) { return log.shares.size() > before + 3; }, LIMIT));
    for (const int fd : sockets) {
        close(fd);
    }
    close(oversize);
    close(garbage);
    close(slow);
    // And a well-formed request is answered afterwards.
    json answer;
    for (int attempt = 0; attempt < 50 && !answer.is_object(); ++attempt) {
        answer = json::parse(get(port, "/status"), nullptr, false);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["gpus"].size(), 2u);
    miner->interrupt();
    EXPECT_EQ(miner->finish(30s).status, 0);
}

TEST(StatusApiStart, AnAddressThatCannotBeBoundEndsTheRunAtOnce) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    MinerOptions options;
    options.args = {"--wallet", WALLET, "--api", taken};
    options.settings = {{"VELMORA_STANDIN_DEVICES", "1"}};
    Miner miner(options);
    const Exit exit = miner.finish(30s);
    close(holder);
    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(exit.err.starts_with("Error: cannot listen on " + taken)) << exit.err;
    EXPECT_EQ(exit.out, "") << "nothing started";
}

}  // namespace
