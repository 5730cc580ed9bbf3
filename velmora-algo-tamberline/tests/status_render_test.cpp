/*
 * Builds snapshots by hand, renders them as JSON and as Prometheus text, and checks the two
 * outputs against literal expectations. One fully filled snapshot feeds most tests: its first GPU
 * has its figures set and its second has just an ordinal, so a single rendering shows both present
 * and absent values. The JSON tests parse the output back and compare values and key sets, which
 * fixes the rule that an absent figure is null under its usual name. The Prometheus tests run
 * promtool, walk the text line by line for its family structure, and search for exact sample
 * lines. There an absent figure means no series, unlike in JSON.
 */
#include <array>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "promtool_check.hpp"
#include "status/render_json.hpp"
#include "status/render_prometheus.hpp"
#include "status/snapshot.hpp"

namespace velmora_algo_tamberline::status {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Quotes, a backslash, a line feed, non-ASCII text and a byte that is not UTF-8.
const std::string HOSTILE_NAME = "Card \"X\" \\ 1\nB\xC3\xA9\xE2\x82\xAC\xFF";
// The same as valid UTF-8, the stray byte replaced by U+FFFD.
const std::string HOSTILE_NAME_UTF8 = "Card \"X\" \\ 1\nB\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD";

// Lane 0 has every figure, lane 1 (never opened) none that can be absent.
Snapshot full_snapshot() {
    // The figures here are repeated as literals in the JSON and Prometheus tests, so a changed
    // value has to be changed there too. They mostly differ from one another, which lets a
    // renderer that swaps two fields be noticed.
    Snapshot snapshot;
    snapshot.run = RunIdentity{.miner_version = "1.4.0 \"beta\"",
                               .revision = "4779a55092f23883b4465278224f82b73da61f86",
                               .worker = "rig-07",
                               .wallet = "0x00000000000000000000000000000000000000a1"};
    snapshot.uptime_seconds = 3725.25;

    GpuStatus opened;
    opened.ordinal = 3;
    opened.identity = GpuIdentity{.name = HOSTILE_NAME,
                                  .pci_bus_id = "0000:65:00.0",
                                  .bus_id = "00000000:65:00.0",
                                  .uuid = "GPU-5e1f0a2b-1c3d-4e5f-8a9b-0c1d2e3f4a5b",
                                  .kernel = "specialized",
                                  .threads_per_block = 256,
                                  .batch = 16'777'216};
    // The largest 64-bit unsigned value, 2^64 - 1. A double cannot hold it exactly, so a renderer
    // that passes the count through floating point would print other digits and fail both tests.
    opened.hashes = 18'446'744'073'709'551'615u;
    opened.hash_rates = {1.5e9, 1.25e9, 1e9};
    opened.shares_found = 41;
    opened.candidates_found = 2;
    opened.accepted = 37;
    opened.candidates_accepted = 1;
    opened.rejected = 3;
    opened.last_rejection = "{\"code\":21,\"message\":\"stale\"}";
    opened.dropped = 4;
    opened.shares_lost = {5, 6, 7};
    opened.candidates_lost = {1, 0, 0};
    opened.recheck_failures = 8;
    opened.credited_hashes = 151552.5;
    opened.best_share_difficulty = 1.5e12;
    // The clock reasons are a bit set: 0x24 is 0x04 plus 0x20, and the tests expect exactly two
    // reasons from it, sw_power_cap and sw_thermal_slowdown. The fan is a percentage and the clock
    // is in MHz here; JSON keeps those units while the Prometheus text converts them.
    opened.health = {.temperature_celsius = 71.5,
                     .power_watts = 230.25,
                     .fan_percent = 55,
                     .sm_clock_mhz = 1905,
                     .clock_reasons = 0x24,
                     .pcie_replays = 12};
    opened.thermal_idle = true;
    opened.paused = true;

    // Only the ordinal is set. The identity, health figures and rates keep their defaults, which
    // the tests below expect to read as absent, while the counters read as zero.
    GpuStatus unopened;
    unopened.ordinal = 5;

    snapshot.gpus = {opened, unopened};
    // The active index counts from zero, so 1 selects the second URL. The histograms run parallel
    // to the URLs: the first is empty, the second has cumulative counts, where 100 of the 101
    // round trips fall within the last bound and one lies beyond it.
    snapshot.pool = PoolStatus{
        .urls = {"wss://pool.example:443/rig", "ws://backup.example/"},
        .active = 1,
        .address = "192.0.2.7:80",
        .connected_seconds = 61.5,
        .reconnects = 2,
        .last_error = "pool acknowledgment timeout",
        .last_error_age_seconds = 30.5,
        .jobs = 120,
        .last_job_age_seconds = 0.75,
        .round_trip_median_seconds = 0.0425,
        .round_trip_max_seconds = 0.25,
        .round_trip_samples = 100,
        .round_trips = {RoundTripHistogram{},
                        RoundTripHistogram{.within = {0, 3, 10, 40, 90, 99, 100, 100, 100, 100},
                                           .count = 101,
                                           .sum_seconds = 17.5}},
        .send_queue_bytes = 2048};
    // The two fractional times, 12.34 and 1700000000.25, show that the renderers keep decimals;
    // the second also needs twelve significant digits, more than the six a default stream prints.
    snapshot.process = ProcessStatus{.cpu_seconds = 12.34,
                                     .resident_memory_bytes = 15728640,
                                     .virtual_memory_bytes = 1073741824,
                                     .start_time_seconds = 1700000000.25,
                                     .open_fds = 23,
                                     .max_fds = 1024};
    return snapshot;
}

// Gives the member names of an object without their values, so that two objects can be compared by
// shape alone. Order is lost, which suits JSON objects.
std::set<std::string> keys(const json& object) {
    std::set<std::string> names;
    for (const auto& [key, value] : object.items()) {
        names.insert(key);
    }
    return names;
}

// Compares whole objects, not single fields, so a renamed, missing or added member fails the test.
// A new field in the JSON therefore needs a line here as well.
TEST(RenderJson, EveryFieldUnderItsDocumentedName) {
    // Parsing throws on malformed JSON and so fails the test before a comparison runs. It also
    // undoes the escaping, which is why the expectations hold plain text.
    const json document = json::parse(render_json(full_snapshot()));
    EXPECT_EQ(keys(document),
              (std::set<std::string>{"version", "miner_version", "revision", "worker", "wallet",
                                     "uptime_seconds", "gpus", "pool", "process"}));
    // The type is checked apart from the value because the library compares numbers across types:
    // a version written as 1.0 would still equal 1.
    EXPECT_TRUE(document["version"].is_number_integer());
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document["miner_version"], "1.4.0 \"beta\"");
    EXPECT_EQ(document["revision"], "4779a55092f23883b4465278224f82b73da61f86");
    EXPECT_EQ(document["worker"], "rig-07");
    EXPECT_EQ(document["wallet"], "0x00000000000000000000000000000000000000a1");
    EXPECT_EQ(document["process"], (json{{"cpu_seconds", 12.34},
                                         {"resident_memory_bytes", 15728640},
                                         {"virtual_memory_bytes", 1073741824},
                                         {"start_time_seconds", 1700000000.25},
                                         {"open_fds", 23},
                                         {"max_fds", 1024}}));
    EXPECT_EQ(document["uptime_seconds"], 3725.25);
    // This must stop the test on failure, because the lines below index the array and a constant
    // JSON array does not check the index.
    ASSERT_EQ(document["gpus"].size(), 2u);

    // The name is expected with U+FFFD in place of the stray byte, since JSON text has to be valid
    // UTF-8. The last rejection is itself JSON but is expected as one string, not as a nested
    // object.
    const json opened = {
        {"ordinal", 3},
        {"name", HOSTILE_NAME_UTF8},
        {"uuid", "GPU-5e1f0a2b-1c3d-4e5f-8a9b-0c1d2e3f4a5b"},
        {"pci_bus_id", "0000:65:00.0"},
        {"bus_id", "00000000:65:00.0"},
        {"kernel", "specialized"},
        {"threads_per_block", 256},
        {"batch", 16'777'216},
        {"hashes", 18'446'744'073'709'551'615u},
        {"hash_rate_10s", 1.5e9},
        {"hash_rate_60s", 1.25e9},
        {"hash_rate_15m", 1e9},
        {"shares_found", 41},
        {"candidates_found", 2},
        {"accepted", 37},
        {"candidates_accepted", 1},
        {"rejected", 3},
        {"last_rejection", "{\"code\":21,\"message\":\"stale\"}"},
        {"dropped", 4},
        {"shares_lost",
         {{"unanswered_at_disconnect", 5},
          {"discarded_on_job_change", 6},
          {"discarded_at_stop", 7}}},
        {"candidates_lost",
         {{"unanswered_at_disconnect", 1},
          {"discarded_on_job_change", 0},
          {"discarded_at_stop", 0}}},
        {"recheck_failures", 8},
        {"credited_hashes", 151552.5},
        {"best_share_difficulty", 1.5e12},
        {"temperature_celsius", 71.5},
        {"power_watts", 230.25},
        {"fan_percent", 55},
        {"sm_clock_mhz", 1905},
        {"clock_throttle_reasons", {"sw_power_cap", "sw_thermal_slowdown"}},
        {"pcie_replays", 12},
        {"thermal_idle", true},
        {"paused", true},
    };
    EXPECT_EQ(document["gpus"][0], opened) << document["gpus"][0].dump(2);
    // Equality above already covers the names; this second check prints two short key sets on
    // failure, which makes a missing or extra member easier to spot than in the full dump.
    EXPECT_EQ(keys(document["gpus"][0]), keys(opened));

    // The url member has no counterpart in the snapshot's pool: it is derived as urls[active],
    // here urls[1], the backup address. The histogram list is a placeholder until the loops below
    // have built it.
    json pool = {
        {"urls", {"wss://pool.example:443/rig", "ws://backup.example/"}},
        {"active", 1},
        {"url", "ws://backup.example/"},
        {"address", "192.0.2.7:80"},
        {"connected_seconds", 61.5},
        {"reconnects", 2},
        {"last_error", "pool acknowledgment timeout"},
        {"last_error_age_seconds", 30.5},
        {"jobs", 120},
        {"last_job_age_seconds", 0.75},
        {"round_trip_median_seconds", 0.0425},
        {"round_trip_max_seconds", 0.25},
        {"round_trip_samples", 100},
        {"round_trip_histograms", json::array()},
        {"send_queue_bytes", 2048},
    };
    // Built by loops because a literal would need twenty nearly equal buckets. The tables are
    // indexed by pool, then by bound.
    json histograms = json::array();
    const std::array<int, 10> within[] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                          {0, 3, 10, 40, 90, 99, 100, 100, 100, 100}};
    // Upper bounds in seconds, one for each of the ten counts. They have to match the renderer's
    // bounds in number and order.
    const double bounds[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    for (std::size_t h = 0; h < 2; ++h) {
        json buckets = json::array();
        for (std::size_t b = 0; b < 10; ++b) {
            buckets.push_back({{"le", bounds[b]}, {"count", within[h][b]}});
        }
        // JSON has no bucket for infinity, so a round trip above 10 seconds shows only as the
        // difference between count and the last bucket: 101 - 100 = 1 for the second pool.
        histograms.push_back({{"buckets", buckets},
                              {"count", h == 0 ? 0 : 101},
                              {"sum_seconds", h == 0 ? 0.0 : 17.5}});
    }
    pool["round_trip_histograms"] = histograms;
    EXPECT_EQ(document["pool"], pool) << document["pool"].dump(2);
}

// Readers can rely on a stable set of names: an unknown figure is null, a counter that never moved
// is 0, and an empty list is [] and not null. Only the pool and process are reset, since the
// second GPU already lacks its figures.
TEST(RenderJson, AbsentFiguresAreNullAndCountersZero) {
    Snapshot snapshot = full_snapshot();
    snapshot.pool = PoolStatus{};
    snapshot.process = ProcessStatus{};
    const json document = json::parse(render_json(snapshot));
    const json& unopened = document["gpus"][1];
    // Run before the loop because looking up a missing key in a constant JSON object is not
    // allowed; a dropped member is reported here by name.
    EXPECT_EQ(keys(unopened), keys(document["gpus"][0]));
    for (const char* absent :
         {"name", "uuid", "pci_bus_id", "bus_id", "kernel", "threads_per_block", "batch",
          "hash_rate_10s", "hash_rate_60s", "hash_rate_15m", "last_rejection",
          "best_share_difficulty", "temperature_celsius", "power_watts", "fan_percent",
          "sm_clock_mhz", "clock_throttle_reasons", "pcie_replays"}) {
        EXPECT_TRUE(unopened[absent].is_null()) << absent;
    }
    EXPECT_EQ(unopened["ordinal"], 5);
    EXPECT_EQ(unopened["hashes"], 0);
    EXPECT_EQ(unopened["credited_hashes"], 0.0);
    // Names the figures through the loop instead of a list, since the test above already fixes
    // which members the process object has.
    for (const auto& [key, value] : document["process"].items()) {
        EXPECT_TRUE(value.is_null()) << key;
    }
    // A reading without any reason is an empty list, not an absent one.
    snapshot.gpus[1].health.clock_reasons = 0;
    // Zero is a reading with no bit set, whereas the same GPU without a reading gave null above.
    // The snapshot is rendered again for this; the references taken earlier still point into the
    // first document.
    EXPECT_EQ(json::parse(render_json(snapshot))["gpus"][1]["clock_throttle_reasons"],
              json::array());
    EXPECT_EQ(unopened["shares_lost"]["discarded_at_stop"], 0);
    EXPECT_EQ(unopened["thermal_idle"], false);
    EXPECT_EQ(unopened["paused"], false);

    const json& pool = document["pool"];
    // An unconfigured pool still renders as an object with its members, so a reader need not test
    // for the pool itself.
    EXPECT_EQ(pool["urls"], json::array());
    for (const char* absent :
         {"active", "url", "address", "connected_seconds", "last_error", "last_error_age_seconds",
          "last_job_age_seconds", "round_trip_median_seconds", "round_trip_max_seconds"}) {
        EXPECT_TRUE(pool[absent].is_null()) << absent;
    }
    EXPECT_EQ(pool["reconnects"], 0);
    EXPECT_EQ(pool["jobs"], 0);
    EXPECT_EQ(pool["round_trip_samples"], 0);
    EXPECT_EQ(pool["round_trip_histograms"], json::array());
}

// Three shapes for the structural tests: the full snapshot, an entirely empty one, and one with
// eight GPUs whose pool has no connection.
std::vector<Snapshot> varied_snapshots() {
    std::vector<Snapshot> snapshots;
    snapshots.push_back(full_snapshot());
    snapshots.push_back(Snapshot{});  // no GPU, no pool configured
    Snapshot many = full_snapshot();
    // The new GPUs go to the end, so i % 2 keeps picking from the original two: even i copies the
    // opened GPU, odd i the unopened one. Ordinals 10 to 15 avoid 3 and 5, as a repeated ordinal
    // could give two series the same labels. Of the copies with an identity, i = 2 gets an empty
    // name, and 0 and 4 get names full of characters that need escaping.
    for (std::uint64_t i = 0; i < 6; ++i) {
        GpuStatus gpu = many.gpus[i % 2];
        gpu.ordinal = 10 + i;
        if (gpu.identity) {
            gpu.identity->name =
                i == 2 ? "" : "\\\\\"\"\n\n\t\r\xF0\x9F\x94\xA5" + std::to_string(i);
        }
        many.gpus.push_back(gpu);
    }
    // Both connection figures go together to describe a disconnected pool, while its URLs and
    // counters stay as they were.
    many.pool.address.reset();
    many.pool.connected_seconds.reset();
    snapshots.push_back(many);
    return snapshots;
}

// Status and output are both checked, so a message from promtool fails the test even if the exit
// status is zero. The rendered text is attached to the failure because promtool's message alone
// does not show it.
TEST(RenderPrometheus, PromtoolAcceptsTheTextOfEverySnapshot) {
    const auto snapshots = varied_snapshots();
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string text = render_prometheus(snapshots[i]);
        const Promtool checked = promtool_check(text);
        EXPECT_EQ(checked.status, 0) << checked.output << "\n" << text;
        EXPECT_EQ(checked.output, "") << text;
    }
}

// A final line feed adds no empty line at the end, but an empty line in the middle is kept, and
// the family test would then reject it as a sample without a name.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The metric name of a sample line: up to the label set or the value.
std::string metric_of(const std::string& line) {
    // A labelled line is cut at its brace, which comes before any blank inside a label value;
    // "ulminer_uptime_seconds 3725.25" is cut at the blank. With neither present the whole line is
    // returned.
    return line.substr(0, line.find_first_of("{ "));
}

// Walks the lines as a small state machine. HELP opens a family, TYPE must name that same family,
// and the samples that follow must belong to it until the next HELP. A family that has been left
// may not come back.
TEST(RenderPrometheus, FamiliesAreWholeTypedAndNamedByTheirType) {
    for (const Snapshot& snapshot : varied_snapshots()) {
        const auto lines = lines_of(render_prometheus(snapshot));
        std::map<std::string, std::string> types;
        std::string current;
        std::set<std::string> finished;
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            if (line.starts_with("# HELP ")) {
                // Seven is the length of "# HELP ", so the name runs from there to the next blank.
                // For "# HELP ulminer_x Text" the blank is at 16 and the length is 16 - 7 = 9.
                const std::string family = line.substr(7, line.find(' ', 7) - 7);
                EXPECT_FALSE(types.contains(family)) << "second HELP for " << family;
                // The sum is the length of the line up to and including the blank after the name,
                // so being longer means that there is some help text.
                EXPECT_GT(line.size(), 7 + family.size() + 1);
                if (!current.empty()) {
                    finished.insert(current);
                }
                current = family;
                continue;
            }
            if (line.starts_with("# TYPE ")) {
                const std::string family = line.substr(7, line.find(' ', 7) - 7);
                EXPECT_EQ(family, current);
                // The type starts after the seven characters of the prefix, the name and one
                // blank, hence 8 plus the name's length.
                types[family] = line.substr(8 + family.size());
                continue;
            }
            // A histogram's samples carry their family's name with a suffix.
            std::string metric = metric_of(line);
            // Looking up a family that had no TYPE line adds it with an empty type. That is
            // wanted: unless a TYPE line follows, the final loop rejects the empty type.
            if (types[current] == "histogram") {
                for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
                    if (metric == current + suffix) {
                        metric = current;
                    }
                }
            }
            EXPECT_EQ(metric, current);
            EXPECT_FALSE(finished.contains(metric));
        }
        // The comparison of the two conditions works both ways: a counter must end in _total, and
        // nothing else may.
        for (const auto& [family, type] : types) {
            EXPECT_TRUE(family.starts_with("ulminer_") || family.starts_with("process_")) << family;
            EXPECT_EQ(type == "counter", family.ends_with("_total")) << family << " " << type;
            EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram")
                << family << " " << type;
        }
    }
}

// Base units turn 55 percent into 0.55 and 1905 MHz into 1905000000 hertz. Large values are
// expected in plain digits, so 1.5e12 becomes 1500000000000.
TEST(RenderPrometheus, SeriesCarryEscapedLabelsAndBaseUnits) {
    const std::string text = render_prometheus(full_snapshot());
    // As sent, a quote, a backslash and a line feed in the name each become a two-character
    // escape; the C++ literal escapes them once more. These labels recur on the series of this
    // GPU, so they are kept in one string.
    const std::string gpu =
        "gpu=\"3\",name=\"Card \\\"X\\\" \\\\ 1\\nB\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\","
        "uuid=\"GPU-5e1f0a2b-1c3d-4e5f-8a9b-0c1d2e3f4a5b\"";
    const std::string unopened = "gpu=\"5\"";
    const std::vector<std::string> present = {
        "ulminer_build_info{version=\"1.4.0 \\\"beta\\\"\","
        "revision=\"4779a55092f23883b4465278224f82b73da61f86\"} 1",
        "ulminer_worker_info{worker=\"rig-07\",wallet="
        "\"0x00000000000000000000000000000000000000a1\"} 1",
        "ulminer_uptime_seconds 3725.25",
        "ulminer_gpu_info{" + gpu +
            ",pci_bus_id=\"0000:65:00.0\",bus_id=\"00000000:65:00.0\",kernel=\"specialized\"} 1",
        "ulminer_gpu_credited_hashes_total{" + gpu + "} 151552.5",
        "ulminer_gpu_best_share_difficulty{" + gpu + "} 1500000000000",
        "ulminer_gpu_pcie_replays_total{" + gpu + "} 12",
        "ulminer_gpu_clock_throttle_active{" + gpu + ",reason=\"gpu_idle\"} 0",
        "ulminer_gpu_clock_throttle_active{" + gpu + ",reason=\"sw_power_cap\"} 1",
        "ulminer_gpu_clock_throttle_active{" + gpu + ",reason=\"sw_thermal_slowdown\"} 1",
        "ulminer_gpu_clock_throttle_active{" + gpu + ",reason=\"hw_thermal_slowdown\"} 0",
        "ulminer_gpu_clock_throttle_active{" + gpu + ",reason=\"display_clock_setting\"} 0",
        "ulminer_pool_share_round_trip_seconds_bucket{index=\"0\",le=\"0.01\"} 0",
        "ulminer_pool_share_round_trip_seconds_bucket{index=\"0\",le=\"+Inf\"} 0",
        "ulminer_pool_share_round_trip_seconds_count{index=\"0\"} 0",
        "ulminer_pool_share_round_trip_seconds_bucket{index=\"1\",le=\"0.025\"} 3",
        "ulminer_pool_share_round_trip_seconds_bucket{index=\"1\",le=\"1\"} 100",
        "ulminer_pool_share_round_trip_seconds_bucket{index=\"1\",le=\"2.5\"} 100",
        "ulminer_pool_share_round_trip_seconds_bucket{index=\"1\",le=\"10\"} 100",
        "ulminer_pool_share_round_trip_seconds_bucket{index=\"1\",le=\"+Inf\"} 101",
        "ulminer_pool_share_round_trip_seconds_sum{index=\"1\"} 17.5",
        "ulminer_pool_share_round_trip_seconds_count{index=\"1\"} 101",
        "process_cpu_seconds_total 12.34",
        "process_resident_memory_bytes 15728640",
        "process_virtual_memory_bytes 1073741824",
        "process_start_time_seconds 1700000000.25",
        "process_open_fds 23",
        "process_max_fds 1024",
        "ulminer_gpu_hashes_per_second{" + gpu + ",window=\"10s\"} 1500000000",
        "ulminer_gpu_hashes_per_second{" + gpu + ",window=\"60s\"} 1250000000",
        "ulminer_gpu_hashes_per_second{" + gpu + ",window=\"15m\"} 1000000000",
        "ulminer_gpu_hashes_total{" + gpu + "} 18446744073709551615",
        "ulminer_gpu_shares_found_total{" + gpu + "} 41",
        "ulminer_gpu_block_candidates_found_total{" + gpu + "} 2",
        "ulminer_gpu_shares_accepted_total{" + gpu + "} 37",
        "ulminer_gpu_block_candidates_accepted_total{" + gpu + "} 1",
        "ulminer_gpu_shares_rejected_total{" + gpu + "} 3",
        "ulminer_gpu_shares_dropped_total{" + gpu + "} 4",
        "ulminer_gpu_recheck_failures_total{" + gpu + "} 8",
        "ulminer_gpu_shares_lost_total{" + gpu + ",reason=\"unanswered_at_disconnect\"} 5",
        "ulminer_gpu_shares_lost_total{" + gpu + ",reason=\"discarded_on_job_change\"} 6",
        "ulminer_gpu_shares_lost_total{" + gpu + ",reason=\"discarded_at_stop\"} 7",
        "ulminer_gpu_block_candidates_lost_total{" + gpu +
            ",reason=\"unanswered_at_disconnect\"} 1",
        "ulminer_gpu_temperature_celsius{" + gpu + "} 71.5",
        "ulminer_gpu_power_watts{" + gpu + "} 230.25",
        "ulminer_gpu_fan_speed_ratio{" + gpu + "} 0.55",
        "ulminer_gpu_sm_clock_hertz{" + gpu + "} 1905000000",
        "ulminer_gpu_thermal_idle{" + gpu + "} 1",
        "ulminer_gpu_paused{" + gpu + "} 1",
        "ulminer_gpu_threads_per_block{" + gpu + "} 256",
        "ulminer_gpu_batch_nonces{" + gpu + "} 16777216",
        "ulminer_pool_active{index=\"0\",url=\"wss://pool.example:443/rig\"} 0",
        "ulminer_pool_active{index=\"1\",url=\"ws://backup.example/\"} 1",
        "ulminer_pool_connected 1",
        "ulminer_pool_connected_seconds 61.5",
        "ulminer_pool_reconnects_total 2",
        "ulminer_pool_jobs_total 120",
        "ulminer_pool_send_queue_bytes 2048",
        "ulminer_pool_last_job_age_seconds 0.75",
        "ulminer_pool_share_round_trip_median_seconds 0.0425",
        "ulminer_pool_share_round_trip_max_seconds 0.25",
    };
    // The line feeds on both sides force a match of the whole line. Without them
    // "ulminer_pool_connected 1" would also be found in a line ending in 12. A sample is never the
    // first line, as its HELP line comes before it.
    for (const std::string& line : present) {
        EXPECT_THAT(text, HasSubstr("\n" + line + "\n"));
    }
    // No series for a GPU not yet open, so that each GPU has one label set for the whole run,
    // and no free text in any label.
    const std::vector<std::string> absent = {
        "{" + unopened,
        "ulminer_gpu_info{" + unopened,
        "ulminer_gpu_hashes_per_second{" + unopened,
        "ulminer_gpu_temperature_celsius{" + unopened,
        "ulminer_gpu_power_watts{" + unopened,
        "ulminer_gpu_fan_speed_ratio{" + unopened,
        "ulminer_gpu_sm_clock_hertz{" + unopened,
        "ulminer_gpu_threads_per_block{" + unopened,
        "ulminer_gpu_batch_nonces{" + unopened,
        "ulminer_gpu_best_share_difficulty{" + unopened,
        "ulminer_gpu_pcie_replays_total{" + unopened,
        "ulminer_gpu_clock_throttle_active{" + unopened,
        "ulminer_info",
        "stale",
        "acknowledgment",
    };
    // The first entry already rules out a series whose first label is this GPU, counters included;
    // the longer ones make a failure name the family. The words "stale" and "acknowledgment" come
    // from the last rejection and the last pool error, which JSON shows but this text must not.
    for (const std::string& part : absent) {
        EXPECT_THAT(text, Not(HasSubstr(part)));
    }
}

// A lost connection is reported as the value 0, so the series stays and can be alerted on, while
// the ages disappear because they have no meaningful value.
TEST(RenderPrometheus, DisconnectedPoolHasNoConnectionAge) {
    Snapshot snapshot = full_snapshot();
    snapshot.pool.address.reset();
    snapshot.pool.connected_seconds.reset();
    snapshot.pool.last_job_age_seconds.reset();
    const std::string text = render_prometheus(snapshot);
    EXPECT_THAT(text, HasSubstr("\nulminer_pool_connected 0\n"));
    // The leading line feed limits the search to sample lines, since HELP and TYPE lines begin
    // with a hash sign.
    EXPECT_THAT(text, Not(HasSubstr("\nulminer_pool_connected_seconds ")));
    EXPECT_THAT(text, Not(HasSubstr("\nulminer_pool_last_job_age_seconds ")));
}

}  // namespace
}  // namespace velmora_algo_tamberline::status
