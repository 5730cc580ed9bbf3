// The status endpoint of the built miner, read over a real socket by a real HTTP client (curl),
// its figures checked against what the test pool recorded, its metrics against promtool, and
// hostile clients that must cost the miner nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_http.hpp"
#include "e2e_pool.hpp"
#include "e2e_support.hpp"
#include "promtool_check.hpp"
#include "testpool/protocol.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmora_e2e::Exit;
using velmora_e2e::free_port;
using velmora_e2e::get;
using velmora_e2e::Miner;
using velmora_e2e::MinerOptions;
using velmora_e2e::SMALL_STANDIN_DEVICES;
using velmora_e2e::WALLET;
using velmora_testpool::Log;
using velmora_testpool::ProtocolPool;

constexpr auto LIMIT = 60s;
// A device identifier as the vendor's tools print it.
const std::regex UUID_FORM("GPU-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// The commit of the checkout the miner was built from, as git names it, or "unknown" when the
// sources are no checkout of their own.
std::string built_revision() {
    const auto [answer, status] = velmora_e2e::shell(
        "git -C '" VELMORA_SOURCE_DIR "' rev-parse --show-toplevel HEAD 2>/dev/null");
    const std::size_t newline = answer.find('\n');
    if (status != 0 || newline == std::string::npos) {
        return "unknown";
    }
    std::error_code ignored;
    const auto top = std::filesystem::canonical(answer.substr(0, newline), ignored);
    const auto source = std::filesystem::canonical(VELMORA_SOURCE_DIR, ignored);
    std::string commit = answer.substr(newline + 1);
    while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) {
        commit.pop_back();
    }
    return top == source ? commit : "unknown";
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
        miner_options.args = {"--wallet",           WALLET,   "--pool",
                              pool->url("/mining"), "--api",  "127.0.0.1:" + std::to_string(port),
                              "--worker",           "rig-e2e"};
        miner_options.settings = {{"VELMORA_STANDIN_DEVICES", "2"},
                                  SMALL_STANDIN_DEVICES,
                                  {"VELMORA_NVML_CLOCK_REASONS", "0x4,0"},
                                  {"VELMORA_NVML_PCIE_REPLAYS", "3,0"}};
        miner_options.management_library = true;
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
        // The stand-in hashes on the CPU (small devices, maybe under a sanitizer): a few MH/s at
        // most, but not nothing.
        const double rate = gpu["hash_rate_10s"].get<double>();
        EXPECT_GT(rate, 1e3);
        EXPECT_LT(rate, 1e9);
        EXPECT_GT(gpu["hashes"].get<double>(), 0.0);
    }

    // Some rejections too, then the pool idles the GPUs so that every figure settles.
    pool->set_share_answer(velmora_testpool::ShareAnswer::reject);
    ASSERT_TRUE(shares_from_both(1, false));
    pool->pause("quiet");
    // Settled: the pool's log did not change while the status was read, and the status has heard
    // every answer the log holds. A batch in flight may still find a share after a quiet spell on
    // a loaded machine, so quiet alone is not enough.
    const auto answers = [](const std::map<std::uint64_t, std::size_t>& counts) {
        std::size_t sum = 0;
        for (const auto& [gpu, count] : counts) {
            sum += count;
        }
        return sum;
    };
    Log log;
    json quiet;
    for (int attempt = 0; attempt < 300; ++attempt) {
        std::this_thread::sleep_for(100ms);
        log = pool->log();
        quiet = json::parse(get(port, "/status"), nullptr, false);
        if (quiet.is_object() && pool->log().events.size() == log.events.size() &&
            quiet["pool"]["round_trip_histograms"][0]["count"] ==
                answers(judged(log, true)) + answers(judged(log, false))) {
            break;
        }
    }
    const auto accepted = judged(log, true);
    const auto rejected = judged(log, false);
    for (const auto& gpu : quiet["gpus"]) {
        const auto ordinal = gpu["ordinal"].get<std::uint64_t>();
        SCOPED_TRACE(ordinal);
        EXPECT_EQ(gpu["accepted"].get<std::size_t>(), accepted.at(ordinal));
        EXPECT_EQ(gpu["rejected"].get<std::size_t>(), rejected.at(ordinal));
        EXPECT_FALSE(gpu["last_rejection"].is_null());
    }
    EXPECT_EQ(quiet["pool"]["url"], pool->url("/mining"));
    EXPECT_GE(quiet["pool"]["jobs"].get<int>(), 1);

    // The commit is read when the miner is built, not when the build was configured.
    const std::string revision = built_revision();
    EXPECT_EQ(quiet["revision"], revision);

    // Each accepted share is credited with the 4096 hashes of a share in 2^12; the round trips
    // of every answer are in the pool's histogram.
    EXPECT_EQ(quiet["worker"], "rig-e2e");
    EXPECT_EQ(quiet["wallet"], WALLET);
    std::size_t answered = 0;
    for (const auto& gpu : quiet["gpus"]) {
        const auto ordinal = gpu["ordinal"].get<std::uint64_t>();
        SCOPED_TRACE(ordinal);
        EXPECT_EQ(gpu["credited_hashes"].get<double>(), 4096.0 * accepted.at(ordinal));
        EXPECT_GT(gpu["best_share_difficulty"].get<double>(), 4096.0);
        EXPECT_TRUE(std::regex_match(gpu["uuid"].get<std::string>(), UUID_FORM)) << gpu["uuid"];
        EXPECT_EQ(gpu["bus_id"], ordinal == 0 ? "00000000:01:00.0" : "00000000:02:00.0");
        EXPECT_EQ(gpu["clock_throttle_reasons"],
                  ordinal == 0 ? json::array({"sw_power_cap"}) : json::array());
        EXPECT_EQ(gpu["pcie_replays"], ordinal == 0 ? 3 : 0);
        answered += accepted.at(ordinal) + rejected.at(ordinal);
    }
    EXPECT_NE(quiet["gpus"][0]["uuid"], quiet["gpus"][1]["uuid"]);
    ASSERT_EQ(quiet["pool"]["round_trip_histograms"].size(), 1u);
    EXPECT_EQ(quiet["pool"]["round_trip_histograms"][0]["count"], answered);
    EXPECT_GT(quiet["process"]["resident_memory_bytes"].get<double>(), 0.0);
    EXPECT_GE(quiet["process"]["open_fds"].get<int>(), 3);

    const auto metrics = get(port, "/metrics");
    const std::string gpu0 = "{gpu=\"0\",name=\"Velmora CPU stand-in\",uuid=\"" +
                             quiet["gpus"][0]["uuid"].get<std::string>() + "\"";
    for (const std::string& series :
         {"ulminer_gpu_shares_accepted_total" + gpu0 + "} " + std::to_string(accepted.at(0)),
          "ulminer_gpu_clock_throttle_active" + gpu0 + ",reason=\"sw_power_cap\"} 1",
          "ulminer_gpu_pcie_replays_total" + gpu0 + "} 3",
          "ulminer_build_info{version=\"" + quiet["miner_version"].get<std::string>() +
              "\",revision=\"" + revision + "\"} 1",
          std::string("ulminer_worker_info{worker=\"rig-e2e\",wallet=\"") + WALLET + "\"} 1",
          std::string("ulminer_pool_share_round_trip_seconds_count{index=\"0\"} ") +
              std::to_string(answered)}) {
        EXPECT_NE(metrics.find("\n" + series + "\n"), std::string::npos) << series;
    }
    for (const char* family :
         {"ulminer_gpu_credited_hashes_total{", "ulminer_gpu_best_share_difficulty{",
          "process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
          "process_start_time_seconds "}) {
        EXPECT_NE(metrics.find(std::string("\n") + family), std::string::npos) << family;
    }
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

// Pools put access tokens in their URLs: the miner connects with the whole URL but shows it
// nowhere with its query values, not in the status document, the metric labels (which every
// scraper stores) nor its console lines.
TEST(StatusApiSecrets, PoolUrlsAreShownWithoutTheirQueryValues) {
    auto pool = velmora_e2e::start_pool(velmora_e2e::frequent_shares_job());
    ASSERT_TRUE(pool);
    auto backup = velmora_e2e::start_pool(velmora_e2e::frequent_shares_job());
    ASSERT_TRUE(backup);
    const std::uint16_t port = free_port();
    MinerOptions options;
    options.args = {"--wallet",      WALLET,
                    "--pool",        pool->url("/mining?token=primary-secret"),
                    "--backup-pool", backup->url("/mining?token=backup-secret&region=eu"),
                    "--api",         "127.0.0.1:" + std::to_string(port),
                    "--debug"};
    options.settings = {{"VELMORA_STANDIN_DEVICES", "1"}, SMALL_STANDIN_DEVICES};
    Miner miner(options);
    ASSERT_TRUE(pool->wait_for([](const Log& log) { return log.shares.size() >= 2; }, LIMIT));
    const std::string status = get(port, "/status");
    const std::string metrics = get(port, "/metrics");
    const json document = json::parse(status);
    EXPECT_EQ(document["pool"]["url"], pool->url("/mining?token=REDACTED"));
    EXPECT_EQ(document["pool"]["urls"][1], backup->url("/mining?token=REDACTED&region=REDACTED"));
    EXPECT_NE(metrics.find("url=\"" + pool->url("/mining?token=REDACTED") + "\""),
              std::string::npos)
        << metrics;
    miner.interrupt();
    const Exit exit = miner.finish(30s);
    EXPECT_EQ(exit.status, 0);
    for (const std::string& shown : {status, metrics, exit.out, exit.err}) {
        EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    }
    // The connection itself used the whole URL.
    const auto record = pool->transport().record();
    ASSERT_FALSE(record.connections.empty());
    EXPECT_EQ(record.connections.front().target, "/mining?token=primary-secret");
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
    EXPECT_TRUE(
        exit.err.ends_with("Error: cannot listen on " + taken + ": Address already in use\n"))
        << exit.err;
    EXPECT_EQ(exit.out.find("GPU 0: Velmora CPU stand-in"), std::string::npos)
        << "no GPU was opened";
}

}  // namespace
