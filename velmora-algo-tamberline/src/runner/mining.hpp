#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

#include "cli.hpp"
#include "rig/hub.hpp"
#include "rig/network.hpp"
#include "rig/pool_switch.hpp"
#include "runner/gpu.hpp"
#include "runner/live_settings.hpp"
#include "runner/reporter.hpp"
#include "runner/run_controls.hpp"
#include "runner/stop_signals.hpp"
#include "runner/validate.hpp"
#include "status/board.hpp"
#include "velmora_runtime/console.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// What the runner may change in a running mine(): the live settings, and each GPU's pause
// (rig::Hold::paused), as the control calls and a reload of `enabled` use them. Any thread,
// between the two calls of MiningParts::running.
struct RunningMiner {
    LiveSettings& live;
    rig::Hub& hub;
    status::Board& board;
    status::Controls& controls;  // the operator's pause and resume, which a reload shares

    // Pauses or resumes the GPU of this number; false when the run has no such GPU.
    bool set_paused(std::uint64_t gpu, bool paused) const;
};

// The pieces a mining run starts and joins. `system(console)` gives the program's own: the
// signal facility, runner::gpu, the status reporter, rig::network and std::thread, all printing
// on `console`. Tests substitute small fakes to drive the orchestration.
struct MiningParts {
    // Installs what SIGINT/SIGTERM (stop) and SIGHUP (reload) do.
    std::function<velmora_runtime::Result<void>(SignalActions actions)> install_interrupt;
    std::function<velmora_runtime::Result<void>(const Cli&, std::size_t lane, rig::Hub&,
                                                status::Board&, const std::atomic<bool>& stop,
                                                const WorkerFailed& failed)>
        gpu;
    std::function<ReporterEnd(const status::Board&, const std::atomic<bool>& stop)> reporter;
    // `pools` carries the operator's requests for another pool.
    std::function<velmora_runtime::Result<void>(const rig::NetworkSettings&, rig::Hub&,
                                                status::Board&, rig::PoolSwitch& pools,
                                                const std::atomic<bool>& stop)>
        network;
    // Hears the run's figures once every thread has ended. May be empty.
    std::function<void(const status::Snapshot&)> summary;
    // The monitor thread: rate windows, GPU health and the temperature limits (read live). May
    // be empty.
    std::function<void(const Cli&, status::Board&, rig::Hub&, const LiveSettings&,
                       const std::atomic<bool>& stop)>
        monitor;
    // Hears the running miner once its threads have started, and nothing (nullptr) before
    // mine() returns: what a reload changes while mining. May be empty.
    std::function<void(RunningMiner*)> running;
    // What a reload does (SIGHUP, POST /control/reload); empty: the miner was started without
    // a configuration file, and a reload says so.
    ReloadHook reload;
    // Runs `body` on a new thread; throws std::system_error when the system refuses one.
    std::function<std::thread(std::function<void()> body)> start_thread;
    // Where a worker that ends by an exception says so at once (the run goes on without it),
    // where lost block candidates are reported, and where the run's summary goes at its end.
    velmora_runtime::Console console = velmora_runtime::Console::standard();

    static MiningParts system(const velmora_runtime::Console& console,
                              const ReporterSettings& reporting);
};

// The run once the options have passed their checks: creates the hub (one lane per device of
// the plan), the run's figures, the stop flag and the run's controls (RunControls), installs
// the signal handling (a stop only sets stop; SIGHUP reloads through the controls and prints
// what happened), starts the status endpoint when asked for, with its control routes behind
// the plan's token (failing when its address cannot be bound), one worker thread per lane in order,
// the reporter, the monitor and the watchdog, runs the pool conversation on the calling thread,
// then sets stop, withdraws the job and waits for every thread in start order (see Crew).
//
// A worker's error stops the run the moment the worker has it, before its device is released:
// it sets stop, withdraws the job and is said at once on standard error ("GPU n: ...; stopping
// the run"). A worker that ends by an exception says so at once too, and its lane is retired.
// Every lost block candidate is reported on standard error (those lost to the stop itself in
// one line per GPU at the end). Once every thread has ended, the run's summary is printed on
// standard output ("summary: ..." lines).
//
// The result is the first of: "GPU n: no answer from the device for T s" when the watchdog
// stopped the run; per worker in start order "GPU worker panicked", its error, or "no answer"
// when it had to be left behind; "reporter panicked"; "reporter/monitor did not stop within
// T s"; the conversation's outcome ("pool conversation panicked" when an exception left it). A
// thread that cannot be started stops the threads already running and fails the run with
// "failed to start a thread". When a thread had to be left behind, the process cannot unwind
// past it: the run writes what was left behind and "Error: " with the result on standard error
// and ends the process with status 1. Otherwise every started thread has ended when this
// returns.
velmora_runtime::Result<void> mine(const Cli& cli, MiningPlan plan, const MiningParts& parts);

}  // namespace velmora_algo_tamberline::runner
