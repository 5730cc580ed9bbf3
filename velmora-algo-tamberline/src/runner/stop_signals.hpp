#pragma once

#include <functional>
#include <vector>

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// What the signal thread does for each signal it takes.
struct SignalActions {
    std::function<void()> stop;  // SIGINT, SIGTERM
    // SIGHUP, the one "reload" event: each action in order (reload the configuration, reopen
    // the log file, ...). Each must return soon; none may throw.
    std::vector<std::function<void()>> reload;
};

// Makes SIGINT (Ctrl-C) and SIGTERM (what service managers and container runtimes send) run
// `actions.stop`, and SIGHUP (what service managers send for a reload) run `actions.reload`,
// once per signal, on a thread of its own named "ctrl-c". The calling thread blocks
// both signals first, so every thread it starts afterwards inherits the block and no driver or
// socket call of the miner is ever interrupted; the "ctrl-c" thread takes the signals with
// sigwait. A thread started earlier (the CUDA driver may start some when it is initialised)
// still has them unblocked: a handler that only forwards the signal to the "ctrl-c" thread
// catches them there. The thread is detached and lives until the process exits, keeping the
// actions alive. Call it before the run starts its threads. One installation per process: a
// second one fails with "Ctrl-C error: a handler is already registered"; other failures are
// "Ctrl-C error: " and the fault, without causes.
velmora_runtime::Result<void> install_stop_signals(SignalActions actions);
// The same with `on_stop` for SIGINT and SIGTERM; SIGHUP is taken and does nothing.
velmora_runtime::Result<void> install_stop_signals(std::function<void()> on_stop);

}  // namespace velmora_algo_tamberline::runner
