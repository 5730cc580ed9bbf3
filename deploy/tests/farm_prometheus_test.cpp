// A real Prometheus over two stand-in rigs. The Debian `prometheus` server scrapes two miners
// (two stand-in GPUs each, each rig on a test pool of its own) every second and loads the
// rules of deploy/prometheus; once it has a few scrapes, every recording rule and every
// expression of the dashboard, asked through its query API, returns series for both rigs;
// then one miner stops and "miner down" fires for that rig alone. Prints each expression with
// the series it returned, and the firing alert.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_http.hpp"
#include "e2e_pool.hpp"
#include "e2e_support.hpp"
#include "testpool/protocol.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmora_e2e::Miner;
using velmora_e2e::MinerOptions;

// Guards against a hang; the whole test takes well under a minute when things work.
constexpr auto SERIES_LIMIT = 60s;
constexpr auto ALERT_LIMIT = 60s;

// The program's full path when it is on PATH, else empty.
std::string on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path == nullptr ? "" : path;
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return {};
}

// A folder of its own under the temporary folder, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmora-prometheus-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The "data" of the server's API answer at `path` (with `query` as its query parameter when
// given), or null when the server gives none: it may still be starting.
json api(std::uint16_t port, const std::string& path, const std::string& query = "") {
    std::string command = fmt::format("curl -s -m 5 -G 'http://127.0.0.1:{}{}'", port, path);
    if (!query.empty()) {
        command += fmt::format(" --data-urlencode 'query={}'", query);
    }
    const auto [body, status] = velmora_e2e::shell(command);
    const json answer = json::parse(body, nullptr, false);
    if (status != 0 || !answer.is_object() || answer.value("status", "") != "success") {
        return nullptr;
    }
    return answer["data"];
}

// The dashboard's expressions with its variables as Grafana fills them in for "All".
std::vector<std::string> dashboard_expressions(const std::filesystem::path& file) {
    std::ifstream in(file);
    const json dashboard = json::parse(in);
    std::vector<std::string> expressions;
    for (const json& panel : dashboard["panels"]) {
        for (const json& target : panel.value("targets", json::array())) {
            std::string expression = target["expr"];
            for (const auto& [variable, value] : std::map<std::string, std::string>{
                     {"$__rate_interval", "1m"}, {"$rig", ".*"}, {"$gpu", ".*"}}) {
                for (std::size_t at; (at = expression.find(variable)) != std::string::npos;) {
                    expression.replace(at, variable.size(), value);
                }
            }
            expressions.push_back(expression);
        }
    }
    return expressions;
}

struct Rig {
    std::string worker;
    std::uint16_t api_port = 0;
    std::string uuids;
    std::unique_ptr<velmora_testpool::ProtocolPool> pool{};
    std::unique_ptr<Miner> miner{};

    std::string target() const { return fmt::format("127.0.0.1:{}", api_port); }
};

void start(Rig& rig) {
    rig.pool = velmora_e2e::start_pool(velmora_e2e::frequent_shares_job());
    ASSERT_TRUE(rig.pool);
    rig.api_port = velmora_e2e::free_port();
    MinerOptions options;
    options.args = {"--wallet", velmora_e2e::WALLET, "--pool",   rig.pool->url("/mining"),
                    "--api",    rig.target(),        "--worker", rig.worker};
    // Small devices: the start-up timing of every kernel entry stays short under a sanitizer.
    options.settings = {{"VELMORA_STANDIN_DEVICES", "2"},
                        {"VELMORA_STANDIN_SMS", "1"},
                        {"VELMORA_STANDIN_UUIDS", rig.uuids},
                        {"VELMORA_NVML_TEMPERATURES", "64,71"},
                        {"VELMORA_NVML_CLOCK_REASONS", "0x4,0"}};
    options.management_library = true;
    rig.miner = std::make_unique<Miner>(options);
}

// What one expression returned: its series and the rigs among their labels.
struct Outcome {
    std::size_t series = 0;
    std::set<std::string> rigs;
    double seconds = 0;  // after the start of the server, when it was first complete
};

Outcome outcome_of(const json& data) {
    Outcome outcome;
    const json& result = data.is_object() ? data["result"] : data;
    if (!result.is_array()) {
        return outcome;
    }
    outcome.series = result.size();
    for (const json& series : result) {
        if (series["metric"].contains("instance")) {
            outcome.rigs.insert(series["metric"]["instance"].get<std::string>());
        }
    }
    return outcome;
}

TEST(FarmPrometheus, EveryRuleAndPanelSeesBothRigsAndAStoppedMinerFiresMinerDown) {
    const std::string server = on_path("prometheus");
    if (server.empty()) {
        GTEST_SKIP() << "the prometheus server is not installed (Debian package prometheus; "
                        "scripts/setup installs it)";
    }
    const std::filesystem::path deploy = VELMORA_DEPLOY_DIR;
    Rig rigs[2] = {
        {.worker = "rig-a",
         .uuids =
             "GPU-a0000000-0000-4000-8000-000000000000,GPU-a1000000-0000-4000-8000-000000000001"},
        {.worker = "rig-b",
         .uuids =
             "GPU-b0000000-0000-4000-8000-000000000000,GPU-b1000000-0000-4000-8000-000000000001"},
    };
    for (Rig& rig : rigs) {
        start(rig);
        ASSERT_TRUE(rig.miner);
    }
    const std::set<std::string> both = {rigs[0].target(), rigs[1].target()};

    const TemporaryFolder folder;
    const std::filesystem::path config = folder.path() / "prometheus.yml";
    std::ofstream(config) << fmt::format(
        "global:\n"
        "  scrape_interval: 1s\n"
        "  scrape_timeout: 1s\n"
        "  evaluation_interval: 1s\n"
        "rule_files:\n"
        "  - {}\n"
        "scrape_configs:\n"
        "  - job_name: ulminer\n"
        "    static_configs:\n"
        "      - targets: [\"{}\", \"{}\"]\n",
        (deploy / "prometheus" / "ulminer-rules.yml").string(), rigs[0].target(), rigs[1].target());
    const std::uint16_t port = velmora_e2e::free_port();
    MinerOptions prometheus;
    prometheus.program = server;
    prometheus.args = {"--config.file=" + config.string(),
                       "--storage.tsdb.path=" + (folder.path() / "data").string(),
                       fmt::format("--web.listen-address=127.0.0.1:{}", port), "--log.level=warn"};
    Miner running(prometheus);

    // Every recording rule the server loaded, then every panel of the dashboard.
    std::vector<std::string> expressions;
    const auto started = std::chrono::steady_clock::now();
    while (expressions.empty() && std::chrono::steady_clock::now() - started < SERIES_LIMIT) {
        if (const json rules = api(port, "/api/v1/rules"); rules.is_object()) {
            for (const json& group : rules["groups"]) {
                for (const json& rule : group["rules"]) {
                    if (rule["type"] == "recording") {
                        expressions.push_back(rule["name"]);
                    }
                }
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_GE(expressions.size(), 10u) << "the server did not load the recording rules";
    const std::size_t recording_rules = expressions.size();
    for (std::string& expression :
         dashboard_expressions(deploy / "grafana" / "ulminer-farm.json")) {
        expressions.push_back(std::move(expression));
    }

    // A series carrying a rig must be there for both rigs; an aggregate over the farm must
    // be there at all.
    const auto complete = [&](const Outcome& outcome) {
        return outcome.series > 0 && (outcome.rigs.empty() || outcome.rigs == both);
    };
    std::vector<Outcome> outcomes(expressions.size());
    bool all_complete = false;
    while (!all_complete && std::chrono::steady_clock::now() - started < SERIES_LIMIT) {
        all_complete = true;
        for (std::size_t i = 0; i < expressions.size(); ++i) {
            if (!complete(outcomes[i])) {
                outcomes[i] = outcome_of(api(port, "/api/v1/query", expressions[i]));
                outcomes[i].seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                        .count();
                all_complete = all_complete && complete(outcomes[i]);
            }
        }
        if (!all_complete) {
            std::this_thread::sleep_for(1s);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("after %.1f s: %zu recording rules, %zu dashboard expressions\n", seconds,
                recording_rules, expressions.size() - recording_rules);
    std::printf("%-6s %-4s %-5s %s\n", "series", "rigs", "at s", "expression");
    for (std::size_t i = 0; i < expressions.size(); ++i) {
        const Outcome& outcome = outcomes[i];
        std::printf("%-6zu %-4s %-5.1f %s\n", outcome.series,
                    outcome.rigs.empty() ? "farm" : std::to_string(outcome.rigs.size()).c_str(),
                    outcome.seconds, expressions[i].c_str());
        EXPECT_TRUE(complete(outcome)) << expressions[i];
    }

    // One rig stops; the other goes on.
    rigs[1].miner->interrupt();
    EXPECT_EQ(rigs[1].miner->finish(30s).status, 0);
    const auto stopped = std::chrono::steady_clock::now();
    json firing;
    while (firing.is_null() && std::chrono::steady_clock::now() - stopped < ALERT_LIMIT) {
        if (const json alerts = api(port, "/api/v1/alerts"); alerts.is_object()) {
            for (const json& alert : alerts["alerts"]) {
                if (alert["labels"].value("alertname", "") == "UlminerDown" &&
                    alert["state"] == "firing") {
                    firing = alert;
                    EXPECT_EQ(alert["labels"]["instance"], rigs[1].target()) << alert.dump();
                }
            }
        }
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_FALSE(firing.is_null()) << "no UlminerDown alert fired";
    std::printf("%.1f s after the miner of %s stopped: %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(),
                rigs[1].target().c_str(), firing.dump().c_str());
    EXPECT_EQ(firing["labels"]["severity"], "critical");
    EXPECT_EQ(firing["labels"]["job"], "ulminer");

    running.signal(SIGTERM);
    EXPECT_EQ(running.finish(30s).status, 0);
    rigs[0].miner->interrupt();
    EXPECT_EQ(rigs[0].miner->finish(30s).status, 0);
}

}  // namespace
