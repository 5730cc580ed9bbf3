#include "runner/mining.hpp"

#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rig/network.hpp"
#include "runner/gpu.hpp"
#include "runner/stop_signals.hpp"
#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

using velmora_runtime::Result;

// How one thread ended. `panicked`: an exception left its body (or, for the reporter, its
// output failed); otherwise `result` holds what the body returned.
struct ThreadEnd {
    bool panicked = false;
    Result<void> result;
};

// The threads of one run. However the run leaves the scope, even by an exception, the crew sets
// stop, withdraws the job and joins every thread it holds, in start order.
class Crew {
  public:
    Crew(std::shared_ptr<rig::Hub> hub, std::shared_ptr<std::atomic<bool>> stop)
        : hub_(std::move(hub)), stop_(std::move(stop)) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    ~Crew() {
        stop_->store(true, std::memory_order_relaxed);
        hub_->publish(std::nullopt);
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    void add(std::thread thread) { threads_.push_back(std::move(thread)); }

  private:
    std::shared_ptr<rig::Hub> hub_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::vector<std::thread> threads_;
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
        .gpu = [](const Cli& cli, std::size_t lane, rig::Hub& hub,
                  const std::atomic<bool>& stop) { return runner::gpu(cli, lane, hub, stop); },
        .reporter =
            [](rig::Hub& hub, const std::atomic<bool>& stop) {
                velmora_runtime::SteadyClock clock;
                return report_total_rate(hub, stop, clock, velmora_runtime::Console::standard());
            },
        .network = [](const rig::NetworkSettings& settings, rig::Hub& hub,
                      const std::atomic<bool>& stop) { return rig::network(settings, hub, stop); },
        .start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); },
    };
}

Result<void> mine(const Cli& cli, MiningPlan plan, const MiningParts& parts) {
    const auto hub = rig::Hub::create(std::move(plan.gpus));
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    if (auto installed =
            parts.install_interrupt([stop] { stop->store(true, std::memory_order_relaxed); });
        !installed) {
        return installed;
    }

    // Declared before the crew, so they outlive every thread that writes them.
    std::vector<ThreadEnd> workers(hub->gpus.size());
    ThreadEnd reporter;
    Result<void> conversation;
    {
        Crew crew(hub, stop);
        try {
            for (std::size_t lane = 0; lane < workers.size(); ++lane) {
                crew.add(parts.start_thread([&cli, &parts, &end = workers[lane], hub, stop, lane] {
                    try {
                        end.result = parts.gpu(cli, lane, *hub, *stop);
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
                }));
            }
            crew.add(parts.start_thread([&parts, &reporter, hub, stop] {
                try {
                    reporter.panicked = parts.reporter(*hub, *stop) == ReporterEnd::output_failed;
                } catch (...) {
                    reporter.panicked = true;
                }
            }));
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
            conversation = parts.network(settings, *hub, *stop);
        } catch (const std::exception& failure) {
            conversation = velmora_runtime::fail("pool conversation panicked", {failure.what()});
        } catch (...) {
            conversation = velmora_runtime::fail("pool conversation panicked");
        }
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
