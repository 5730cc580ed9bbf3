// The run's threads, their joins and its result, with fakes in place of the GPU workers, the
// reporter, the pool conversation and the interrupt handling. Real threads: label concurrent.

#include "runner/mining.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig_conversation_support.hpp"
#include "runner/crew.hpp"
#include "runner/watchdog.hpp"
#include "runner_test_support.hpp"
#include "velmora_cpu_driver/harness.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using test::eventually;

using namespace std::chrono_literals;
using velmora_runtime::Result;

enum class WorkerPlan {
    mine,             // succeeds once stop is set
    fail_at_once,     // fails as soon as the pool's job is in the hub
    fail_after_stop,  // fails once stop is set (later in time than any fail_at_once)
    throw_exception,  // an exception leaves the body at once
    stale_wait,       // seems to wait for its device since long ago, returns once stop is set
    hang,             // never returns, as a worker inside a driver call of a dead GPU
    // fails, then never returns from the release of its device (a GPU that fell off the bus)
    fail_then_hang_in_release,
};
enum class ReporterPlan { until_stop, output_fails, throw_exception, hang };
enum class MonitorPlan { none, until_stop, hang };
enum class NetworkPlan {
    wait_for_stop,  // as the pool conversation: returns once stop is set
    press_ctrl_c,   // runs the interrupt callback, then as wait_for_stop
    throw_exception,
    ctrl_c_after_an_error_line,  // waits for a line on standard error, then as press_ctrl_c
    sighup_then_ctrl_c,          // runs the reload actions as a SIGHUP would, then press_ctrl_c
};

// The fakes and what they saw. Every fake counts its thread's start and end.
struct Fakes {
    std::vector<WorkerPlan> workers;
    ReporterPlan reporter = ReporterPlan::until_stop;
    MonitorPlan monitor = MonitorPlan::none;
    NetworkPlan network = NetworkPlan::wait_for_stop;
    std::optional<int> refused_start;  // this start_thread call (from 0) throws
    std::optional<velmora_runtime::Error> install_error;
    bool watch_withdrawal = false;  // the network waits for a worker to withdraw the job

    std::function<void()> interrupt;
    std::vector<std::function<void()>> reload_actions;
    ReloadHook reload;  // the run's reload; empty: started without a configuration file
    std::atomic<int> starts{0};
    std::atomic<int> running{0};
    std::atomic<int> ended{0};
    std::atomic<int> ended_after_stop{0};
    bool network_called = false;
    std::string network_worker;
    bool withdrawn_by_worker = false;
    std::vector<std::string> error_lines;  // guarded by mutex
    std::vector<std::string> error_lines_seen_by_network;
    bool real_console = false;  // the process's own standard streams instead of error_lines
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::uint64_t>> lanes;  // (lane, hub.gpus[lane])

    // Runs a fake thread body, counting its end, and whether stop was set by then.
    template <typename Body>
    auto counted(const std::atomic<bool>& stop, Body body) {
        struct End {
            Fakes& fakes;
            const std::atomic<bool>& stop;
            ~End() {
                if (stop.load()) {
                    ++fakes.ended_after_stop;
                }
                ++fakes.ended;
            }
        } end{*this, stop};
        return body();
    }

    MiningParts parts() {
        MiningParts parts;
        parts.install_interrupt = [this](SignalActions actions) -> Result<void> {
            if (install_error) {
                return std::unexpected(*install_error);
            }
            interrupt = std::move(actions.stop);
            reload_actions = std::move(actions.reload);
            return {};
        };
        parts.gpu = [this](const Cli&, std::size_t lane, rig::Hub& hub, status::Board&,
                           const std::atomic<bool>& stop,
                           const WorkerFailed& failed) -> Result<void> {
            return counted(stop, [&]() -> Result<void> {
                {
                    const std::lock_guard guard(mutex);
                    lanes.emplace_back(lane, hub.gpus[lane]);
                }
                const std::string name = "lane " + std::to_string(lane) + " failed";
                switch (workers[lane]) {
                    case WorkerPlan::mine:
                        eventually([&] { return stop.load(); });
                        return {};
                    case WorkerPlan::fail_at_once:
                        eventually([&] { return hub.work().job != nullptr; });
                        return velmora_runtime::fail(name);
                    case WorkerPlan::fail_after_stop:
                        eventually([&] { return stop.load(); });
                        return velmora_runtime::fail(name);
                    case WorkerPlan::throw_exception:
                        throw std::runtime_error("worker broke");
                    case WorkerPlan::stale_wait:
                        hub.waiting_since[lane].store(
                            (std::chrono::steady_clock::now() - 2s).time_since_epoch().count());
                        eventually([&] { return stop.load(); });
                        hub.waiting_since[lane].store(0);  // the wait ended after all
                        return {};
                    case WorkerPlan::hang:
                        for (;;) {
                            std::this_thread::sleep_for(1s);
                        }
                    case WorkerPlan::fail_then_hang_in_release:
                        failed(velmora_runtime::Error(name));
                        hub.waiting_since[lane].store(
                            std::chrono::steady_clock::now().time_since_epoch().count());
                        for (;;) {
                            std::this_thread::sleep_for(1s);
                        }
                }
                return {};
            });
        };
        parts.reporter = [this](const status::Board&, const std::atomic<bool>& stop) {
            return counted(stop, [&] {
                switch (reporter) {
                    case ReporterPlan::until_stop:
                        break;
                    case ReporterPlan::output_fails:
                        return ReporterEnd::output_failed;
                    case ReporterPlan::throw_exception:
                        throw std::runtime_error("reporter broke");
                    case ReporterPlan::hang:  // a write to a standard output nobody reads
                        for (;;) {
                            std::this_thread::sleep_for(1s);
                        }
                }
                eventually([&] { return stop.load(); });
                return ReporterEnd::stopped;
            });
        };
        if (monitor != MonitorPlan::none) {
            parts.monitor = [this](const Cli&, status::Board&, rig::Hub&, const LiveSettings&,
                                   const std::atomic<bool>& stop) {
                // Stuck in the management library, or a normal one.
                while (monitor == MonitorPlan::hang || !stop.load()) {
                    std::this_thread::sleep_for(10ms);
                }
            };
        }
        parts.network = [this](const rig::NetworkSettings& settings, rig::Hub& hub, status::Board&,
                               rig::PoolSwitch&, const std::atomic<bool>& stop) -> Result<void> {
            network_called = true;
            network_worker = settings.worker;
            if (network == NetworkPlan::throw_exception) {
                throw std::runtime_error("conversation broke");
            }
            protocol::Job job;
            job.id = "job-1";
            hub.publish(job);
            if (network == NetworkPlan::ctrl_c_after_an_error_line) {
                eventually([&] {
                    const std::lock_guard guard(mutex);
                    error_lines_seen_by_network = error_lines;
                    return !error_lines.empty();
                });
            }
            if (network == NetworkPlan::sighup_then_ctrl_c) {
                for (const auto& action : reload_actions) {
                    action();
                }
            }
            if (network == NetworkPlan::press_ctrl_c ||
                network == NetworkPlan::ctrl_c_after_an_error_line ||
                network == NetworkPlan::sighup_then_ctrl_c) {
                interrupt();
            }
            eventually([&] { return stop.load(); });
            // The run withdraws the job only after this returns, so a withdrawal seen here is
            // the failing worker's own.
            if (watch_withdrawal) {
                withdrawn_by_worker = eventually([&] { return hub.work().job == nullptr; });
            }
            return {};
        };
        parts.console = real_console
                            ? velmora_runtime::Console::standard()
                            : velmora_runtime::Console([](std::string_view) { return true; },
                                                       [this](std::string_view line) {
                                                           const std::lock_guard guard(mutex);
                                                           error_lines.emplace_back(line);
                                                           return true;
                                                       });
        parts.reload = reload;
        parts.start_thread = [this](std::function<void()> body) {
            const int start = starts++;
            if (refused_start && start == *refused_start) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::thread([this, body = std::move(body)] {
                ++running;
                body();
            });
        };
        return parts;
    }

    Result<void> mine(std::vector<std::uint64_t> gpus = {}) {
        if (gpus.empty()) {
            for (std::size_t i = 0; i < workers.size(); ++i) {
                gpus.push_back(i);
            }
        }
        Cli cli;
        cli.gpu_timeout = 1;
        return runner::mine(cli,
                            MiningPlan{.worker = "rig-7",
                                       .gpus = std::move(gpus),
                                       .api = {},
                                       .lanes = {},
                                       .api_token = {}},
                            parts());
    }
};

TEST(Mine, TheResultIsTheFirstDecidingOutcomeInStartOrder) {
    using enum WorkerPlan;
    struct Case {
        const char* name;
        std::vector<WorkerPlan> workers;
        ReporterPlan reporter;
        NetworkPlan network;
        std::optional<std::string> error;  // none: success
        bool withdrawn_by_worker;
    };
    const Case cases[] = {
        {"Ctrl-C ends a clean run",
         {mine, mine},
         ReporterPlan::until_stop,
         NetworkPlan::press_ctrl_c,
         std::nullopt,
         false},
        {"the second worker fails",
         {mine, fail_at_once},
         ReporterPlan::until_stop,
         NetworkPlan::wait_for_stop,
         "lane 1 failed",
         true},
        {"the earlier worker's error wins though it came later",
         {mine, fail_after_stop, fail_at_once},
         ReporterPlan::until_stop,
         NetworkPlan::wait_for_stop,
         "lane 1 failed",
         true},
        {"an exception in a worker",
         {throw_exception, mine},
         ReporterPlan::until_stop,
         NetworkPlan::press_ctrl_c,
         "GPU worker panicked",
         false},
        {"a panic outranks a later worker's error",
         {throw_exception, fail_at_once},
         ReporterPlan::until_stop,
         NetworkPlan::wait_for_stop,
         "GPU worker panicked",
         true},
        {"an earlier worker's error outranks a later panic",
         {fail_at_once, throw_exception},
         ReporterPlan::until_stop,
         NetworkPlan::wait_for_stop,
         "lane 0 failed",
         true},
        {"a worker's error outranks the reporter's panic",
         {fail_at_once},
         ReporterPlan::output_fails,
         NetworkPlan::wait_for_stop,
         "lane 0 failed",
         true},
        {"the reporter's output failed",
         {mine},
         ReporterPlan::output_fails,
         NetworkPlan::press_ctrl_c,
         "reporter panicked",
         false},
        {"an exception in the reporter",
         {mine, mine},
         ReporterPlan::throw_exception,
         NetworkPlan::press_ctrl_c,
         "reporter panicked",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes fakes;
        fakes.workers = c.workers;
        fakes.reporter = c.reporter;
        fakes.network = c.network;
        fakes.watch_withdrawal = c.withdrawn_by_worker;
        const auto result = fakes.mine();
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), *c.error);
            EXPECT_TRUE(result.error().causes().empty());
        } else {
            EXPECT_TRUE(result);
        }
        // The workers, the reporter and the watchdog; the fakes count the bodies they play.
        const int threads = static_cast<int>(c.workers.size()) + 1;
        EXPECT_EQ(fakes.starts.load(), threads + 1);
        EXPECT_EQ(fakes.ended.load(), threads) << "every thread ended before the run returned";
        EXPECT_TRUE(fakes.network_called);
        EXPECT_EQ(fakes.withdrawn_by_worker, c.withdrawn_by_worker);
    }
}

TEST(Mine, SighupReloadsThroughTheRunsControlsAndSaysWhatHappened) {
    // Without a configuration file there is nothing to reload, and the run says so.
    Fakes plain;
    plain.workers = {WorkerPlan::mine, WorkerPlan::mine};
    plain.network = NetworkPlan::sighup_then_ctrl_c;
    ASSERT_TRUE(plain.mine());
    ASSERT_EQ(plain.reload_actions.size(), 1u) << "one reload event, one action so far";
    EXPECT_THAT(plain.error_lines,
                ::testing::Contains("SIGHUP: no configuration file given: nothing to reload\n"));

    // With one, the hook runs with the run's controls; a GPU it disables is paused.
    Fakes configured;
    configured.workers = {WorkerPlan::mine, WorkerPlan::mine};
    configured.network = NetworkPlan::sighup_then_ctrl_c;
    std::string said;
    configured.reload = [&](status::Controls& controls) {
        auto result = controls.pause(1);
        said = result.message;
        return result;
    };
    ASSERT_TRUE(configured.mine());
    EXPECT_EQ(said, "GPU 1 paused");
    EXPECT_THAT(configured.error_lines,
                ::testing::Not(::testing::Contains(::testing::HasSubstr("SIGHUP"))));
    // The signal thread outlives the run: a SIGHUP after it reaches nothing of it.
    const auto lines = configured.error_lines.size();
    configured.reload_actions.front()();
    EXPECT_EQ(configured.error_lines.size(), lines);
}

TEST(Mine, EachWorkerGetsItsLaneOfThePlansDevices) {
    Fakes fakes;
    fakes.workers = {WorkerPlan::mine, WorkerPlan::mine, WorkerPlan::mine};
    fakes.network = NetworkPlan::press_ctrl_c;
    ASSERT_TRUE(fakes.mine({1, 3, 5}));
    std::sort(fakes.lanes.begin(), fakes.lanes.end());
    EXPECT_EQ(fakes.lanes,
              (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 1}, {1, 3}, {2, 5}}));
    EXPECT_EQ(fakes.network_worker, "rig-7");
}

TEST(Mine, AThreadThatCannotStartStopsTheOthers) {
    // Starts 0 and 1 are the workers, start 2 the reporter, start 3 the watchdog.
    for (const int refused : {0, 1, 2, 3}) {
        SCOPED_TRACE(refused);
        Fakes fakes;
        fakes.workers = {WorkerPlan::mine, WorkerPlan::mine};
        fakes.refused_start = refused;
        const auto result = fakes.mine();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "failed to start a thread");
        EXPECT_EQ(result.error().causes(),
                  std::vector<std::string>{
                      std::make_error_code(std::errc::resource_unavailable_try_again).message()});
        EXPECT_FALSE(fakes.network_called);
        EXPECT_EQ(fakes.running.load(), refused);
        EXPECT_EQ(fakes.ended.load(), refused);
        EXPECT_EQ(fakes.ended_after_stop.load(), refused) << "they ended because of stop";
    }
}

TEST(Mine, AFailedInterruptInstallationStartsNothing) {
    Fakes fakes;
    fakes.workers = {WorkerPlan::mine};
    fakes.install_error = velmora_runtime::Error("Ctrl-C error: a handler is already registered");
    const auto result = fakes.mine();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *fakes.install_error);
    EXPECT_EQ(fakes.starts.load(), 0);
    EXPECT_FALSE(fakes.network_called);
}

TEST(Mine, AnExceptionFromTheConversationStopsJoinsAndFailsTheRun) {
    Fakes fakes;
    fakes.workers = {WorkerPlan::mine, WorkerPlan::mine};
    fakes.network = NetworkPlan::throw_exception;
    const auto result = fakes.mine();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "pool conversation panicked: conversation broke");
    EXPECT_EQ(fakes.ended.load(), 3);
    EXPECT_EQ(fakes.ended_after_stop.load(), 3);
}

TEST(Mine, AGpuThatStopsAnsweringEndsTheRunWithAnErrorNamingIt) {
    Fakes fakes;
    fakes.workers = {WorkerPlan::mine, WorkerPlan::stale_wait};
    const auto result = fakes.mine({2, 6});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "GPU 6: no answer from the device for 1 s");
    EXPECT_EQ(fakes.ended.load(), 3) << "every thread ended before the run returned";
}

// A thread that never comes back cannot be joined, nor can the run unwind past it (it still uses
// what the run owns): the stop still completes, within the GPU time-out, and the process ends
// with status 1 after saying why (each case in a child, since the process ends there). A GPU's
// error is said at once, stops the run before its device is released, and is the run's error
// even when that release never returns.
TEST(Mine, AThreadThatNeverEndsEndsTheProcessInBoundedTimeSayingWhy) {
    struct Case {
        const char* name;
        std::vector<WorkerPlan> workers;
        ReporterPlan reporter;
        MonitorPlan monitor;
        NetworkPlan network;
        std::string err;
    };
    const Case cases[] = {
        {"a worker stuck in the driver at the stop",
         {WorkerPlan::hang, WorkerPlan::mine},
         ReporterPlan::until_stop,
         MonitorPlan::until_stop,
         NetworkPlan::press_ctrl_c,
         "Error: GPU 4: no answer from the device for 1 s\n"},
        {"a worker's error, then a release that hangs",
         {WorkerPlan::fail_then_hang_in_release, WorkerPlan::mine},
         ReporterPlan::until_stop,
         MonitorPlan::until_stop,
         NetworkPlan::wait_for_stop,
         "GPU 4: lane 0 failed; stopping the run\n"
         "GPU 4: no answer from the device for 1 s\n"
         "Error: lane 0 failed\n"},
        {"a reporter blocked on its output",
         {WorkerPlan::mine, WorkerPlan::mine},
         ReporterPlan::hang,
         MonitorPlan::until_stop,
         NetworkPlan::press_ctrl_c,
         "Error: reporter did not stop within 1 s\n"},
        {"a monitor stuck in the management library",
         {WorkerPlan::mine, WorkerPlan::mine},
         ReporterPlan::until_stop,
         MonitorPlan::hang,
         NetworkPlan::press_ctrl_c,
         "Error: monitor did not stop within 1 s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char path[] = "/tmp/velmora-stuck-XXXXXX";
        const int file = mkstemp(path);
        ASSERT_GE(file, 0);
        const auto outcome = velmora_cpu_driver::in_child({}, [file, &c] {
            dup2(file, STDERR_FILENO);
            Fakes fakes;
            fakes.workers = c.workers;
            fakes.reporter = c.reporter;
            fakes.monitor = c.monitor;
            fakes.network = c.network;
            fakes.real_console = true;
            static_cast<void>(fakes.mine({4, 9}));
            return 0;  // the run returned although a thread of it was still running
        });
        std::ifstream written(path);
        const std::string err((std::istreambuf_iterator<char>(written)),
                              std::istreambuf_iterator<char>());
        close(file);
        unlink(path);
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(err, c.err);
    }
}

// Threads of this process as the kernel counts them: a left-behind thread is gone only when its
// task is, and a test that forks afterwards must not find it still there.
std::size_t threads_in_process() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A stopping run waits for its threads only as long as the GPU time-out allows, counted like
// device waits in time the process ran. A worker whose device wait the watchdog found overdue
// (its GPU stopped answering, which is what stopped the run) is left behind at once, so the run
// ends about one time-out after the hang, not two; a thread stuck elsewhere gets the time-out.
TEST(Crew, LeavesAnOverdueWorkerBehindAtOnceAndAnyOtherThreadAfterTheTimeOut) {
    constexpr auto LIMIT = 60s;
    struct Case {
        const char* name;
        Role role;
        bool device_wait;  // the thread hangs in a device wait, which the watchdog finds
        bool at_once;
    };
    const Case cases[] = {
        {"a worker whose GPU stopped answering", Role{Role::Kind::worker, 0}, true, true},
        {"a worker stuck outside any device wait", Role{Role::Kind::worker, 0}, false, false},
        {"a reporter stuck in a write", Role{Role::Kind::reporter}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t threads_before = threads_in_process();
        const auto hub = rig::Hub::create({3});
        const auto stop = std::make_shared<std::atomic<bool>>(false);
        const auto clock = std::make_shared<rig::conversation_test::VirtualClock>(20us);
        const auto release = std::make_shared<std::atomic<bool>>(false);
        Watchdog watchdog(*hub, LIMIT, clock->now());
        std::vector<Role> left_behind;
        velmora_runtime::Duration took{};
        {
            Crew crew(hub, stop, watchdog, *clock);
            const Crew::Start start = [](std::function<void()> body) {
                return std::thread(std::move(body));
            };
            // Holds only what outlives the test's scope, since it is left behind.
            crew.add(
                start,
                [hub, clock, release, device_wait = c.device_wait] {
                    if (device_wait) {
                        hub->waiting_since[0].store(clock->now().time_since_epoch().count());
                    }
                    while (!release->load()) {
                        std::this_thread::sleep_for(1ms);
                    }
                    hub->waiting_since[0].store(0);
                },
                c.role);
            crew.add(
                start, [&watchdog, clock, stop] { watchdog.watch(*stop, *clock); },
                Role{Role::Kind::watchdog});
            if (c.device_wait) {
                ASSERT_TRUE(velmora_test::eventually([&] { return stop->load(); }, 20s));
                EXPECT_EQ(watchdog.fault(), std::optional<std::size_t>(0));
            }
            const auto stopping_at = watchdog.running();
            left_behind = crew.disband();
            took = watchdog.running() - stopping_at;
        }
        release->store(true);
        // The threads left behind end once released; later tests fork, which needs them gone.
        EXPECT_TRUE(eventually([&] { return threads_in_process() == threads_before; }, 20s));
        EXPECT_EQ(left_behind, std::vector<Role>{c.role});
        if (c.at_once) {
            EXPECT_LT(took, LIMIT / 2);
        } else {
            EXPECT_GE(took, LIMIT);
        }
    }
}

TEST(Mine, AWorkerEndedByAnExceptionSaysSoAtOnce) {
    Fakes fakes;
    fakes.workers = {WorkerPlan::mine, WorkerPlan::throw_exception};
    fakes.network = NetworkPlan::ctrl_c_after_an_error_line;
    const auto result = fakes.mine({4, 7});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "GPU worker panicked");
    // The conversation saw the line while the run was still going.
    EXPECT_EQ(fakes.error_lines_seen_by_network,
              std::vector<std::string>{"GPU 7: worker panicked: worker broke\n"});
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
