#include "runner/mining.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "build_info.hpp"
#include "rig/network.hpp"
#include "runner/crew.hpp"
#include "runner/gpu.hpp"
#include "runner/lanes.hpp"
#include "runner/monitor.hpp"
#include "runner/status_lines.hpp"
#include "runner/stop_signals.hpp"
#include "runner/watchdog.hpp"
#include "status/api_server.hpp"
#include "status/control_desk.hpp"
#include "status/listen_address.hpp"
#include "status/pages.hpp"
#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

using velmora_runtime::Result;

// How one thread ended. A worker's error is noted the moment its loop returns it, before its
// device is released (which may hang): `mutex` guards `error`, since a worker left behind may
// still be inside that release when the run reads it.
struct ThreadEnd {
    std::atomic<bool> panicked{false};
    std::mutex mutex;
    std::optional<velmora_runtime::Error> error;  // guarded by mutex

    // True for the first error only.
    bool note(const velmora_runtime::Error& failure) {
        const std::lock_guard guard(mutex);
        if (error) {
            return false;
        }
        error = failure;
        return true;
    }
    std::optional<velmora_runtime::Error> noted() {
        const std::lock_guard guard(mutex);
        return error;
    }
};

velmora_runtime::Error not_answering(std::uint64_t ordinal, std::chrono::seconds limit) {
    return velmora_runtime::Error(
        fmt::format("GPU {}: no answer from the device for {} s", ordinal, limit.count()));
}

// Why the run could not wait for a thread it had to leave behind.
template <typename Ordinal>
velmora_runtime::Error not_stopping(const Role& role, const Ordinal& ordinal,
                                    std::chrono::seconds limit) {
    switch (role.kind) {
        case Role::Kind::worker:
            return not_answering(ordinal(role.lane), limit);
        case Role::Kind::reporter:
            return velmora_runtime::Error(
                fmt::format("reporter did not stop within {} s", limit.count()));
        case Role::Kind::monitor:
        case Role::Kind::watchdog:
            break;
    }
    return velmora_runtime::Error(fmt::format("monitor did not stop within {} s", limit.count()));
}

// The run's result, the first that applies: a GPU that stopped answering and so stopped the
// run; then the workers in start order (a panic, an error, or one left behind); the reporter's
// panic; another thread left behind; the conversation's outcome.
template <typename Ordinal>
Result<void> outcome(std::vector<ThreadEnd>& workers, bool reporter_panicked,
                     std::optional<std::size_t> fault, const std::vector<Role>& left_behind,
                     const Result<void>& conversation, const Ordinal& ordinal,
                     std::chrono::seconds limit) {
    if (fault) {
        return std::unexpected(not_answering(ordinal(*fault), limit));
    }
    for (std::size_t lane = 0; lane < workers.size(); ++lane) {
        if (workers[lane].panicked.load()) {
            return velmora_runtime::fail("GPU worker panicked");
        }
        if (auto error = workers[lane].noted()) {
            return std::unexpected(std::move(*error));
        }
        if (std::ranges::find(left_behind, Role{Role::Kind::worker, lane}) != left_behind.end()) {
            return std::unexpected(not_answering(ordinal(lane), limit));
        }
    }
    if (reporter_panicked) {
        return velmora_runtime::fail("reporter panicked");
    }
    for (const Role& role : left_behind) {
        if (role.kind != Role::Kind::worker) {
            return std::unexpected(not_stopping(role, ordinal, limit));
        }
    }
    return conversation;
}

std::string_view loss_text(status::LossReason reason) {
    switch (reason) {
        case status::LossReason::unanswered_at_disconnect:
            return "the connection ended before the pool answered";
        case status::LossReason::discarded_on_job_change:
            return "the pool declared its work void";
        case status::LossReason::discarded_at_stop:
            return "the miner stopped before the pool answered";
    }
    return "unknown";
}

// Where every lost share is counted and every lost block candidate is said. Those lost to the
// stop itself are counted per lane and said once at the end, not one line each.
class LossReport {
  public:
    LossReport(const velmora_runtime::Console& console, std::size_t lanes)
        : console_(console), at_stop_(lanes) {}

    void attach(status::Board& board, const std::vector<std::uint64_t>& gpus) {
        board_ = &board;
        gpus_ = &gpus;
    }

    void operator()(const rig::Loss& loss) {
        if (board_ == nullptr) {
            return;
        }
        board_->share_lost(loss.lane, loss.reason, loss.block);
        if (!loss.block) {
            return;
        }
        if (loss.reason == status::LossReason::discarded_at_stop) {
            at_stop_[loss.lane].fetch_add(1, std::memory_order_relaxed);
            return;
        }
        static_cast<void>(console_.err(fmt::format("GPU {}: block candidate lost: {}\n",
                                                   (*gpus_)[loss.lane], loss_text(loss.reason))));
    }

    void say_stop_losses() const {
        for (std::size_t lane = 0; lane < at_stop_.size(); ++lane) {
            if (const auto lost = at_stop_[lane].load(); lost != 0) {
                static_cast<void>(console_.err(fmt::format(
                    "GPU {}: {} block candidate{} lost: {}\n", (*gpus_)[lane], lost,
                    lost == 1 ? "" : "s", loss_text(status::LossReason::discarded_at_stop))));
            }
        }
    }

  private:
    const velmora_runtime::Console& console_;
    status::Board* board_ = nullptr;  // set before any thread starts
    const std::vector<std::uint64_t>* gpus_ = nullptr;
    std::vector<std::atomic<std::uint64_t>> at_stop_;
};

// The run reports a panicked worker only when it ends; the operator learns of it at once.
void say_panicked(const velmora_runtime::Console& console, std::uint64_t ordinal,
                  std::string_view what) {
    static_cast<void>(console.err(fmt::format("GPU {}: worker panicked: {}\n", ordinal, what)));
}

// A GPU-side error stops the run; the operator learns of it at once, not only once the device
// has been released.
void say_failed(const velmora_runtime::Console& console, std::uint64_t ordinal,
                const velmora_runtime::Error& error) {
    const std::string prefix = fmt::format("GPU {}: ", ordinal);
    const std::string what = error.chain();
    static_cast<void>(console.err(
        fmt::format("{}{}; stopping the run\n", what.starts_with(prefix) ? "" : prefix, what)));
}

// Where SIGHUP finds the run's controls. The signal thread outlives the run, so the run leaves
// before what the controls use goes: `mutex` makes the leaving wait for a reload in progress.
struct ReloadTarget {
    std::mutex mutex;
    status::Controls* controls = nullptr;  // guarded by mutex

    // The signal thread, for each SIGHUP.
    void reload(const velmora_runtime::Console& console) {
        const std::lock_guard guard(mutex);
        if (controls == nullptr) {
            return;
        }
        const status::ControlResult result = controls->reload();
        const std::string line = fmt::format("SIGHUP: {}\n", result.message);
        static_cast<void>(result.outcome == status::ControlOutcome::done ? console.out(line)
                                                                         : console.err(line));
    }
};

// Points a ReloadTarget at the run's controls while it lives.
class ReloadTargetSet {
  public:
    ReloadTargetSet(ReloadTarget& target, status::Controls& controls) : target_(target) {
        const std::lock_guard guard(target_.mutex);
        target_.controls = &controls;
    }
    ~ReloadTargetSet() {
        const std::lock_guard guard(target_.mutex);
        target_.controls = nullptr;
    }
    ReloadTargetSet(const ReloadTargetSet&) = delete;
    ReloadTargetSet& operator=(const ReloadTargetSet&) = delete;

  private:
    ReloadTarget& target_;
};

}  // namespace

MiningParts MiningParts::system(const velmora_runtime::Console& console,
                                const ReporterSettings& reporting) {
    auto gpu_seams = std::make_shared<const GpuSeams>(GpuSeams::system(console));
    auto monitor_seams = std::make_shared<const MonitorSeams>(MonitorSeams::system(console));
    return MiningParts{
        .install_interrupt =
            [](SignalActions actions) { return install_stop_signals(std::move(actions)); },
        .gpu =
            [gpu_seams](const Cli& cli, std::size_t lane, rig::Hub& hub, status::Board& board,
                        const std::atomic<bool>& stop, const WorkerFailed& failed) {
                return runner::gpu(cli, lane, hub, board, stop, *gpu_seams, failed);
            },
        .reporter =
            [console, reporting](const status::Board& board, const std::atomic<bool>& stop) {
                velmora_runtime::SteadyClock clock;
                return report_status(board, stop, clock, console, reporting);
            },
        .network =
            [console](const rig::NetworkSettings& settings, rig::Hub& hub, status::Board& board,
                      rig::PoolSwitch& pools, const std::atomic<bool>& stop) {
                rig::NetworkOptions options;
                options.board = &board;
                options.console = console;
                options.pool_switch = &pools;
                return rig::network(settings, hub, stop, std::move(options));
            },
        .summary = {},
        .monitor =
            [monitor_seams](const Cli& cli, status::Board& board, rig::Hub& hub,
                            const LiveSettings& live, const std::atomic<bool>& stop) {
                const MonitorSettings settings{
                    .debug = cli.debug, .temp_limit = cli.temp_limit, .live = &live};
                runner::monitor(board, hub, settings, stop, *monitor_seams);
            },
        .running = {},
        .reload = {},
        .start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); },
        .console = console,
    };
}

bool RunningMiner::set_paused(std::uint64_t gpu, bool paused) const {
    const status::ControlResult result = paused ? controls.pause(gpu) : controls.resume(gpu);
    return result.outcome == status::ControlOutcome::done;
}

Result<void> mine(const Cli& cli, MiningPlan plan, const MiningParts& parts) {
    // What each lane's worker reads: its own kernel, threads and batch.
    std::vector<Cli> lane_clis;
    std::vector<std::optional<std::uint32_t>> temp_limits;
    for (std::size_t lane = 0; lane < plan.gpus.size(); ++lane) {
        lane_clis.push_back(plan.lanes.empty() ? cli : lane_options(cli, plan.lanes[lane]));
        temp_limits.push_back(lane_clis.back().temp_limit);
    }
    LiveSettings live(cli.debug, temp_limits);
    LossReport losses(parts.console, plan.gpus.size());
    const auto hub =
        rig::Hub::create(std::move(plan.gpus), [&losses](const rig::Loss& loss) { losses(loss); });
    status::Board board(status::RunIdentity{.miner_version = std::string(build_info().version),
                                            .revision = std::string(build_info().revision),
                                            .worker = plan.worker,
                                            .wallet = cli.wallet},
                        std::chrono::steady_clock::now(), hub->gpus, hub->accepted, hub->dropped);
    losses.attach(board, hub->gpus);
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    rig::PoolSwitch pools;
    RunControls controls(*hub, board, pools, parts.console, parts.reload);
    // A GPU the configuration disables starts paused, as if the operator had paused it.
    for (std::size_t lane = 0; lane < plan.lanes.size(); ++lane) {
        if (!plan.lanes[lane].enabled) {
            static_cast<void>(controls.pause(hub->gpus[lane]));
        }
    }
    // Shared with the signal thread, which outlives the run.
    const auto reload_target = std::make_shared<ReloadTarget>();
    const ReloadTargetSet reload_target_set(*reload_target, controls);
    if (auto installed = parts.install_interrupt(
            SignalActions{.stop = [stop] { stop->store(true, std::memory_order_relaxed); },
                          .reload = {[reload_target, console = parts.console] {
                              reload_target->reload(console);
                          }}});
        !installed) {
        return installed;
    }
    status::ControlDesk desk(std::move(plan.api_token), controls);
    // Bound before any thread starts, so an address in use fails the run at once.
    std::optional<status::ApiServer> api;
    if (plan.api) {
        auto started = status::ApiServer::start(
            *plan.api,
            [&board](status::Route route) {
                return status::page(route, board, std::chrono::steady_clock::now());
            },
            [&desk](const status::ControlRequest& request) {
                return desk.handle(request, std::chrono::steady_clock::now());
            });
        if (!started) {
            return std::unexpected(started.error());
        }
        api.emplace(std::move(*started));
    }

    // Declared before the crew, so they outlive every thread that writes them.
    std::vector<ThreadEnd> workers(hub->gpus.size());
    std::atomic<bool> reporter_panicked{false};
    Result<void> conversation;
    const std::chrono::seconds gpu_timeout(cli.gpu_timeout);
    velmora_runtime::SteadyClock clock;
    Watchdog watchdog(*hub, gpu_timeout, clock.now());
    std::vector<Role> left_behind;
    std::optional<velmora_runtime::Error> start_failure;
    {
        Crew crew(hub, stop, watchdog, clock);
        try {
            for (std::size_t lane = 0; lane < workers.size(); ++lane) {
                crew.add(
                    parts.start_thread,
                    [&cli = lane_clis[lane], &parts, &board, &end = workers[lane], hub, stop,
                     lane] {
                        // Stops the run the moment the error is known, before the device is
                        // released: a release that hangs must not hide the cause.
                        const auto failed = [&](const velmora_runtime::Error& error) {
                            if (!end.note(error)) {
                                return;
                            }
                            stop->store(true, std::memory_order_relaxed);
                            hub->withdraw(status::LossReason::discarded_at_stop);
                            say_failed(parts.console, hub->gpus[lane], error);
                        };
                        try {
                            if (auto mined = parts.gpu(cli, lane, *hub, board, *stop, failed);
                                !mined) {
                                failed(mined.error());
                            }
                        } catch (const std::exception& failure) {
                            end.panicked.store(true);
                            say_panicked(parts.console, hub->gpus[lane], failure.what());
                        } catch (...) {
                            end.panicked.store(true);
                            say_panicked(parts.console, hub->gpus[lane], "unknown exception");
                        }
                        // Whatever ended it, this GPU mines no more: the others must not wait
                        // for it (job refresh, health readings).
                        hub->hold(lane, rig::Hold::retired);
                    },
                    Role{Role::Kind::worker, lane});
            }
            crew.add(
                parts.start_thread,
                [&parts, &reporter_panicked, &board, stop] {
                    try {
                        reporter_panicked.store(parts.reporter(board, *stop) ==
                                                ReporterEnd::output_failed);
                    } catch (...) {
                        reporter_panicked.store(true);
                    }
                },
                Role{Role::Kind::reporter});
            if (parts.monitor) {
                // The figures it keeps are extras: a failure there never ends the run.
                crew.add(
                    parts.start_thread,
                    [&cli, &parts, &board, &live, hub, stop] {
                        try {
                            parts.monitor(cli, board, *hub, live, *stop);
                        } catch (const std::exception& failure) {
                            static_cast<void>(parts.console.err(
                                fmt::format("monitor panicked: {}\n", failure.what())));
                        }
                    },
                    Role{Role::Kind::monitor});
            }
            crew.add(
                parts.start_thread, [&watchdog, &clock, stop] { watchdog.watch(*stop, clock); },
                Role{Role::Kind::watchdog});
        } catch (const std::system_error& failure) {
            start_failure =
                velmora_runtime::Error("failed to start a thread", {failure.code().message()});
        }
        if (!start_failure) {
            const rig::NetworkSettings settings{.pool = cli.pool,
                                                .wallet = cli.wallet,
                                                .worker = plan.worker,
                                                .debug = cli.debug,
                                                .backup_pools = cli.backup_pools,
                                                .failover_after = cli.failover_after,
                                                .live = &live.network};
            RunningMiner running{.live = live, .hub = *hub, .board = board, .controls = controls};
            if (parts.running) {
                parts.running(&running);
            }
            try {
                conversation = parts.network(settings, *hub, board, pools, *stop);
            } catch (const std::exception& failure) {
                conversation =
                    velmora_runtime::fail("pool conversation panicked", {failure.what()});
            } catch (...) {
                conversation = velmora_runtime::fail("pool conversation panicked");
            }
            if (parts.running) {
                parts.running(nullptr);
            }
        }
        left_behind = crew.disband();
    }

    api.reset();
    losses.say_stop_losses();
    if (left_behind.empty()) {
        const status::Snapshot figures = board.snapshot(std::chrono::steady_clock::now());
        for (const std::string& line : exit_summary(figures)) {
            static_cast<void>(parts.console.out(line));
        }
        if (parts.summary) {
            parts.summary(figures);
        }
    }
    const auto ordinal = [&hub](std::size_t lane) { return hub->gpus[lane]; };
    Result<void> result = start_failure
                              ? Result<void>(std::unexpected(*start_failure))
                              : outcome(workers, reporter_panicked.load(), watchdog.fault(),
                                        left_behind, conversation, ordinal, gpu_timeout);
    if (!left_behind.empty()) {
        // A thread is still inside a driver call (or a write that never returns) and uses what
        // this function owns: the process cannot unwind past it, so it ends here, as main
        // would end it, after saying what was left behind.
        for (const Role& role : left_behind) {
            const velmora_runtime::Error stuck = not_stopping(role, ordinal, gpu_timeout);
            if (result || stuck.message() != result.error().message()) {
                static_cast<void>(parts.console.err(fmt::format("{}\n", stuck.message())));
            }
        }
        if (!result) {
            static_cast<void>(
                parts.console.err(fmt::format("Error: {}\n", result.error().report())));
        }
        std::_Exit(1);
    }
    return result;
}

}  // namespace velmora_algo_tamberline::runner
