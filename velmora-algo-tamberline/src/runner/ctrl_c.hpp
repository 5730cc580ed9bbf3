#pragma once

#include <functional>

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// Makes SIGINT run `on_interrupt`, once per signal, on a thread of its own named "ctrl-c" (the
// signal handler itself only posts a semaphore, the one thing it may safely do). Replaces any
// SIGINT handler the process had; interrupted system calls are restarted. The thread is detached
// and lives until the process exits, keeping `on_interrupt` alive. One installation per process:
// a second one fails with "Ctrl-C error: a handler is already registered". Other failures are
// "Ctrl-C error: " and the fault; the error carries no causes.
velmora_runtime::Result<void> install_ctrl_c(std::function<void()> on_interrupt);

}  // namespace velmora_algo_tamberline::runner
