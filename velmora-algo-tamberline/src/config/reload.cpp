/*
 * Compares the settings a run uses with freshly loaded ones and sorts the differences into those
 * the run can take now and those that wait for a restart. reload_settings loads and checks the new
 * settings, then passes them to reload_rule, which works on a copy of the running ones. That copy
 * takes the live keys and keeps the old values of the rest, so a change that needs a restart is
 * reported again at the next reload for as long as it still differs. Errors return before an
 * outcome exists, so the caller's running settings stay untouched.
 */
#include "config/reload.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runner/lanes.hpp"
#include "runner/validate.hpp"
#include "transport/url.hpp"

namespace velmora_algo_tamberline::config {

namespace {

using velmora_runtime::Result;

// The keys a running miner takes at once; every other setting is fixed for the run.
constexpr std::array<std::string_view, 5> LIVE_KEYS{"pool", "backup-pool", "failover-after",
                                                    "temp-limit", "debug"};
// Keys that are actions of the command line, never part of a reload.
constexpr std::array<std::string_view, 2> ACTION_KEYS{"config", "print-config"};

// Taking a span lets the two key arrays, which differ in length, share one lookup.
bool one_of(std::span<const std::string_view> keys, std::string_view key) {
    return std::ranges::find(keys, key) != keys.end();
}

// The text ends up in a printed line, so the URLs go through redacted_url first. The main pool
// leads and the backups follow in their configured order.
std::string shown_pools(const Cli& cli) {
    std::vector<std::string> shown{transport::redacted_url(cli.pool)};
    for (const auto& backup : cli.backup_pools) {
        shown.push_back(transport::redacted_url(backup));
    }
    return fmt::format("{}", fmt::join(shown, ", then "));
}

std::string limit_text(const std::optional<std::uint32_t>& limit) {
    return limit ? fmt::format("{} C", *limit) : std::string("off");
}

// The per-GPU keys of the tables that a running GPU cannot change.
void fixed_table_keys(const Cli& running, const Cli& next, std::vector<std::string>& restart) {
    // Numbers from both sides are gathered, so a table that was added or removed is compared too.
    // The set visits a number found in both once, in ascending order.
    std::set<std::uint64_t> numbers;
    for (const auto& [number, table] : running.gpu_tables) {
        numbers.insert(number);
    }
    for (const auto& [number, table] : next.gpu_tables) {
        numbers.insert(number);
    }
    for (const std::uint64_t number : numbers) {
        // A GPU without a table counts as one with an empty table. If [gpu.2] is new and sets
        // threads = 4, unset is compared with 4 and gpu.2.threads is listed; if it sets just
        // temp-limit, nothing is listed here.
        const auto table = [number](const Cli& cli) {
            const auto found = cli.gpu_tables.find(number);
            return found == cli.gpu_tables.end() ? GpuTable{} : found->second;
        };
        const GpuTable before = table(running);
        const GpuTable after = table(next);
        if (before.kernel != after.kernel) {
            restart.push_back(fmt::format("gpu.{}.kernel", number));
        }
        if (before.threads != after.threads) {
            restart.push_back(fmt::format("gpu.{}.threads", number));
        }
        if (before.batch != after.batch) {
            restart.push_back(fmt::format("gpu.{}.batch", number));
        }
    }
}

// The running tables take the new temperature limits and enabled flags, nothing else.
void take_live_table_keys(Cli& running, const Cli& next) {
    // Both keys are cleared first so that a value deleted from the file also disappears from the
    // running tables; the loop below copies just what the new tables set.
    for (auto& [number, table] : running.gpu_tables) {
        table.temp_limit.reset();
        table.enabled.reset();
    }
    for (const auto& [number, table] : next.gpu_tables) {
        if (table.temp_limit || table.enabled) {
            auto& kept = running.gpu_tables[number];
            kept.temp_limit = table.temp_limit;
            kept.enabled = table.enabled;
        }
    }
    // Drops tables left with no key, such as one whose single temp-limit was removed, so they do
    // not linger as empty entries in later comparisons or output.
    std::erase_if(running.gpu_tables, [](const auto& entry) { return entry.second == GpuTable{}; });
}

}  // namespace

Result<ReloadOutcome> reload_rule(const Settings& running, const Settings& next,
                                  std::span<const std::uint64_t> gpus) {
    // Both lane lists are worked out before anything is copied, so settings that do not fit the
    // run's GPUs end the reload with an error.
    auto old_lanes = runner::lane_settings(running.cli, gpus);
    if (!old_lanes) {
        return std::unexpected(old_lanes.error());
    }
    auto new_lanes = runner::lane_settings(next.cli, gpus);
    if (!new_lanes) {
        return std::unexpected(new_lanes.error());
    }
    // The outcome starts as a full copy of the running settings, and cli below refers into that
    // copy. Fixed keys keep their old values simply by not being assigned.
    ReloadOutcome out{.running = running, .live = {}, .needs_restart = {}, .lines = {}};
    Cli& cli = out.running.cli;
    const auto before = key_values(running.cli);
    const auto after = key_values(next.cli);
    // Both lists come from key_values, so the same index means the same key. Live keys are skipped
    // because they are handled one by one below. A changed wallet, for example, adds "wallet" to
    // needs_restart.
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        const std::string_view key = before[i].first.name;
        if (one_of(ACTION_KEYS, key) || one_of(LIVE_KEYS, key)) {
            continue;
        }
        if (before[i].second != after[i].second) {
            out.needs_restart.emplace_back(key);
        }
    }
    fixed_table_keys(running.cli, next.cli, out.needs_restart);

    const auto take_origin = [&](std::string_view key) {
        if (const auto found = next.origins.find(key); found != next.origins.end()) {
            out.running.origins.insert_or_assign(std::string(key), found->second);
        }
    };
    // The vector comparison is sensitive to order, so swapping two backups counts as a change. The
    // three keys travel together: one difference hands over the complete list.
    if (cli.pool != next.cli.pool || cli.backup_pools != next.cli.backup_pools ||
        cli.failover_after != next.cli.failover_after) {
        cli.pool = next.cli.pool;
        cli.backup_pools = next.cli.backup_pools;
        cli.failover_after = next.cli.failover_after;
        for (const std::string_view key : {"pool", "backup-pool", "failover-after"}) {
            take_origin(key);
        }
        // The main pool takes index 0 and the backups follow, which makes the order of this list
        // the order of preference.
        rig::PoolList pools{.urls = {cli.pool}, .failover_after = cli.failover_after};
        pools.urls.insert(pools.urls.end(), cli.backup_pools.begin(), cli.backup_pools.end());
        out.live.pools = std::move(pools);
        out.lines.push_back(fmt::format("reload: pools now {}; failover after {} attempts",
                                        shown_pools(cli), cli.failover_after));
    }
    if (cli.debug != next.cli.debug) {
        cli.debug = next.cli.debug;
        take_origin("debug");
        out.live.debug = cli.debug;
        out.lines.push_back(fmt::format("reload: debug output {}", cli.debug ? "on" : "off"));
    }
    // Copied without a comparison, since the loop below decides from the resulting lane settings
    // whether a GPU is affected.
    cli.temp_limit = next.cli.temp_limit;
    cli.temp_limits = next.cli.temp_limits;
    take_origin("temp-limit");
    take_live_table_keys(cli, next.cli);
    // Compares the values worked out for a lane, not the keys behind them, so a rewritten file
    // that gives a GPU the same limit reports nothing. Limits are recorded by lane and enabled
    // flags by GPU number: with gpus {0, 2}, changes to the second GPU are stored as lane 1 and as
    // GPU 2.
    for (std::size_t lane = 0; lane < gpus.size(); ++lane) {
        const auto& was = (*old_lanes)[lane];
        const auto& now = (*new_lanes)[lane];
        if (was.temp_limit != now.temp_limit) {
            out.live.temp_limits.emplace_back(lane, now.temp_limit);
            out.lines.push_back(fmt::format("reload: GPU {}: temperature limit {}", gpus[lane],
                                            limit_text(now.temp_limit)));
        }
        if (was.enabled != now.enabled) {
            out.live.enabled.emplace_back(gpus[lane], now.enabled);
            out.lines.push_back(
                fmt::format("reload: GPU {}: {}", gpus[lane],
                            now.enabled ? "enabled; mining again" : "disabled; paused"));
        }
    }
    // Runs after the live changes, so the restart notices come last in the printed lines.
    for (const std::string& key : out.needs_restart) {
        out.lines.push_back(fmt::format(
            "reload: {} changed; needs a restart (the run keeps its value until then)", key));
    }
    if (out.lines.empty()) {
        out.lines.emplace_back("reload: no change");
    }
    return out;
}

Result<ReloadOutcome> reload_settings(const Settings& running, std::span<const std::string> args,
                                      std::span<const std::uint64_t> gpus,
                                      const ReadFile& read_file) {
    // Without a file the same command line would just be parsed again, so this is refused before
    // any loading.
    if (!running.cli.config) {
        return std::unexpected(velmora_runtime::Error("no configuration file to reload")
                                   .with_hint("start the miner with --config FILE to reload it"));
    }
    auto loaded = load_settings(args, read_file);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    // The load can also yield a help or version request, which holds no settings to compare.
    const auto* next = std::get_if<Settings>(&*loaded);
    if (next == nullptr) {
        return velmora_runtime::fail("the command line asks for help or the version");
    }
    // Must come before reload_rule, which relies on checked settings and does not repeat these
    // checks.
    if (auto checked = runner::check_live_options(next->cli); !checked) {
        return std::unexpected(checked.error());
    }
    return reload_rule(running, *next, gpus);
}

}  // namespace velmora_algo_tamberline::config
