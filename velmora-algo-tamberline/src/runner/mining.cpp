#include "runner/mining.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rig/network.hpp"
#include "runner/gpu.hpp"
#include "runner/monitor.hpp"
#include "runner/revision.hpp"
#include "runner/stop_signals.hpp"
#include "status/api_server.hpp"
#include "status/listen_address.hpp"
#include "status/pages.hpp"
#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

using velmora_runtime::Result;

#ifndef VELMORA_MINER_VERSION
#error "the build defines VELMORA_MINER_VERSION"
#endif
constexpr const char* MINER_VERSION = VELMORA_MINER_VERSION;

// How one thread ended. `panicked`: an exception left its body (or, for the reporter, its
// output failed); otherwise `result` holds what the body returned.
struct ThreadEnd {
    bool panicked = false;
    Result<void> result;
};

// The threads of one run. However the run leaves the scope, even by an exception, the crew sets
// stop, withdraws the job and joins every thread it holds, in start order.
//
// A thread that has not ended `grace` after the stop is stuck (a GPU that fell off the bus
// keeps its worker in a driver wait for ever): it is left behind and named in `stuck`, so that
// a stop request completes in bounded time even then.
class Crew {
  public:
    // What a thread is, for `stuck`: a worker's lane, or none.
    using Label = std::optional<std::size_t>;

    Crew(std::shared_ptr<rig::Hub> hub, std::shared_ptr<std::atomic<bool>> stop,
         std::chrono::seconds grace, std::vector<std::size_t>& stuck)
        : hub_(std::move(hub)), stop_(std::move(stop)), grace_(grace), stuck_(stuck) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    ~Crew() {
        stop_->store(true, std::memory_order_relaxed);
        hub_->void_candidates(status::LossReason::discarded_at_stop);
        hub_->publish(std::nullopt, status::LossReason::discarded_at_stop);
        const auto deadline = std::chrono::steady_clock::now() + grace_;
        for (auto& member : members_) {
            while (!member.ended->load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(JOIN_POLL);
            }
            if (member.ended->load()) {
                member.thread.join();
                continue;
            }
            member.thread.detach();
            if (member.label) {
                stuck_.push_back(*member.label);
            }
        }
    }

    // Runs `body` on a thread from `start`, noting when it ends.
    template <typename Start>
    void add(const Start& start, std::function<void()> body, Label label = std::nullopt) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::thread thread = start([ended, body = std::move(body)] {
            body();
            ended->store(true);
        });
        members_.push_back(Member{std::move(thread), std::move(ended), label});
    }

  private:
    static constexpr std::chrono::milliseconds JOIN_POLL{10};

    struct Member {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
        Label label;
    };

    std::shared_ptr<rig::Hub> hub_;
    std::shared_ptr<std::atomic<bool>> stop_;
    const std::chrono::seconds grace_;
    std::vector<std::size_t>& stuck_;
    std::vector<Member> members_;
};

// Watches every lane's device waits until stop: one that lasts longer than `limit` means the
// GPU stopped answering. Notes the lane in `fault` and stops the run.
void watch_devices(rig::Hub& hub, std::atomic<bool>& stop, std::chrono::seconds limit,
                   std::atomic<std::int64_t>& fault) {
    constexpr std::chrono::milliseconds POLL{100};
    while (!stop.load(std::memory_order_relaxed)) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const auto limit_ticks =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit).count();
        for (std::size_t lane = 0; lane < hub.gpus.size(); ++lane) {
            const std::int64_t since = hub.waiting_since[lane].load(std::memory_order_relaxed);
            if (since != 0 && now - since > limit_ticks) {
                fault.store(static_cast<std::int64_t>(lane));
                stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
        std::this_thread::sleep_for(POLL);
    }
}

velmora_runtime::Error not_answering(std::uint64_t ordinal, std::chrono::seconds limit) {
    return velmora_runtime::Error(
        fmt::format("GPU {}: no answer from the device for {} s", ordinal, limit.count()));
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

}  // namespace

MiningParts MiningParts::system() {
    return MiningParts{
        .install_interrupt = install_stop_signals,
        .gpu =
            [](const Cli& cli, std::size_t lane, rig::Hub& hub, status::Board& board,
               const std::atomic<bool>& stop) { return runner::gpu(cli, lane, hub, board, stop); },
        .reporter =
            [](rig::Hub& hub, const std::atomic<bool>& stop) {
                velmora_runtime::SteadyClock clock;
                return report_total_rate(hub, stop, clock, velmora_runtime::Console::standard());
            },
        .network =
            [](const rig::NetworkSettings& settings, rig::Hub& hub, status::Board& board,
               const std::atomic<bool>& stop) {
                rig::NetworkOptions options;
                options.board = &board;
                return rig::network(settings, hub, stop, std::move(options));
            },
        .summary = {},
        .monitor =
            [](const Cli& cli, status::Board& board, rig::Hub& hub, const std::atomic<bool>& stop) {
                const MonitorSettings settings{.debug = cli.debug, .temp_limit = cli.temp_limit};
                runner::monitor(board, hub, settings, stop, MonitorSeams::system());
            },
        .start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); },
    };
}

Result<void> mine(const Cli& cli, MiningPlan plan, const MiningParts& parts) {
    LossReport losses(parts.console, plan.gpus.size());
    const auto hub =
        rig::Hub::create(std::move(plan.gpus), [&losses](const rig::Loss& loss) { losses(loss); });
    status::Board board(status::RunIdentity{.miner_version = MINER_VERSION,
                                            .revision = MINER_REVISION,
                                            .worker = plan.worker,
                                            .wallet = cli.wallet},
                        std::chrono::steady_clock::now(), hub->gpus, hub->accepted, hub->dropped);
    losses.attach(board, hub->gpus);
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    if (auto installed =
            parts.install_interrupt([stop] { stop->store(true, std::memory_order_relaxed); });
        !installed) {
        return installed;
    }
    // Bound before any thread starts, so an address in use fails the run at once.
    std::optional<status::ApiServer> api;
    if (cli.api) {
        auto address = status::parse_listen_address(*cli.api);
        if (!address) {
            return std::unexpected(address.error());
        }
        auto started = status::ApiServer::start(*address, [&board](status::Route route) {
            return status::page(route, board, std::chrono::steady_clock::now());
        });
        if (!started) {
            return std::unexpected(started.error());
        }
        api.emplace(std::move(*started));
    }

    // Declared before the crew, so they outlive every thread that writes them.
    std::vector<ThreadEnd> workers(hub->gpus.size());
    ThreadEnd reporter;
    Result<void> conversation;
    const std::chrono::seconds gpu_timeout(cli.gpu_timeout);
    std::atomic<std::int64_t> watchdog_fault{-1};  // the lane whose GPU stopped answering
    std::vector<std::size_t> stuck;
    {
        Crew crew(hub, stop, gpu_timeout, stuck);
        try {
            for (std::size_t lane = 0; lane < workers.size(); ++lane) {
                crew.add(
                    parts.start_thread,
                    [&cli, &parts, &board, &end = workers[lane], hub, stop, lane] {
                        try {
                            end.result = parts.gpu(cli, lane, *hub, board, *stop);
                            if (!end.result) {
                                stop->store(true, std::memory_order_relaxed);
                                hub->publish(std::nullopt);
                            }
                        } catch (const std::exception& failure) {
                            end.panicked = true;
                            say_panicked(parts.console, hub->gpus[lane], failure.what());
                        } catch (...) {
                            end.panicked = true;
                            say_panicked(parts.console, hub->gpus[lane], "unknown exception");
                        }
                    },
                    lane);
            }
            crew.add(parts.start_thread, [&parts, &reporter, hub, stop] {
                try {
                    reporter.panicked = parts.reporter(*hub, *stop) == ReporterEnd::output_failed;
                } catch (...) {
                    reporter.panicked = true;
                }
            });
            if (parts.monitor) {
                // The figures it keeps are extras: a failure there never ends the run.
                crew.add(parts.start_thread, [&cli, &parts, &board, hub, stop] {
                    try {
                        parts.monitor(cli, board, *hub, *stop);
                    } catch (const std::exception& failure) {
                        static_cast<void>(parts.console.err(
                            fmt::format("monitor panicked: {}\n", failure.what())));
                    }
                });
            }
            crew.add(parts.start_thread, [hub, stop, gpu_timeout, &watchdog_fault] {
                watch_devices(*hub, *stop, gpu_timeout, watchdog_fault);
            });
        } catch (const std::system_error& failure) {
            return velmora_runtime::fail("failed to start a thread", {failure.code().message()});
        }
        const rig::NetworkSettings settings{.pool = cli.pool,
                                            .wallet = cli.wallet,
                                            .worker = plan.worker,
                                            .debug = cli.debug,
                                            .backup_pools = cli.backup_pools,
                                            .failover_after = cli.failover_after};
        try {
            conversation = parts.network(settings, *hub, board, *stop);
        } catch (const std::exception& failure) {
            conversation = velmora_runtime::fail("pool conversation panicked", {failure.what()});
        } catch (...) {
            conversation = velmora_runtime::fail("pool conversation panicked");
        }
    }

    api.reset();
    losses.say_stop_losses();
    if (parts.summary && stuck.empty()) {
        parts.summary(board.snapshot(std::chrono::steady_clock::now()));
    }
    if (!stuck.empty()) {
        // A worker is still inside a driver call and uses what this function owns: the process
        // cannot unwind past it, so it ends here, as main would end it.
        const auto lane = watchdog_fault.load() >= 0
                              ? static_cast<std::size_t>(watchdog_fault.load())
                              : stuck.front();
        static_cast<void>(parts.console.err(
            fmt::format("Error: {}\n", not_answering(hub->gpus[lane], gpu_timeout).report())));
        std::_Exit(1);
    }
    if (const auto lane = watchdog_fault.load(); lane >= 0) {
        return std::unexpected(
            not_answering(hub->gpus[static_cast<std::size_t>(lane)], gpu_timeout));
    }
    for (const ThreadEnd& worker : workers) {
        if (worker.panicked) {
            return velmora_runtime::fail("GPU worker panicked");
        }
        if (!worker.result) {
            return worker.result;
        }
    }
    if (reporter.panicked) {
        return velmora_runtime::fail("reporter panicked");
    }
    return conversation;
}

}  // namespace velmora_algo_tamberline::runner
