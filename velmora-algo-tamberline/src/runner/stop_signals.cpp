#include "runner/stop_signals.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace velmora_algo_tamberline::runner {

namespace {

// Every signal the thread takes: the stop signals and SIGHUP, the reload.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// A signal handler can reach only globals: the thread it forwards to is one. `installed` makes
// the facility once per process, since there is only one disposition per signal to own.
std::atomic<bool> installed{false};
pthread_t signal_thread;

void forward_to_signal_thread(int signal) {
    const int saved = errno;  // the interrupted code may be about to read errno
    pthread_kill(signal_thread, signal);
    errno = saved;
}

velmora_runtime::Error ctrl_c_error(std::string_view fault) {
    return velmora_runtime::Error(fmt::format("Ctrl-C error: {}", fault));
}

std::string system_fault(int code) {
    return std::error_code(code, std::generic_category()).message();
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : STOP_SIGNALS) {
        sigaddset(&set, signal);
    }
    return set;
}

void wait_for_signals(const SignalActions& actions) {
    const sigset_t set = stop_signal_set();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) {
            continue;
        }
        if (signal != SIGHUP) {
            if (actions.stop) {
                actions.stop();
            }
            continue;
        }
        for (const auto& action : actions.reload) {
            if (action) {
                action();
            }
        }
    }
}

}  // namespace

velmora_runtime::Result<void> install_stop_signals(std::function<void()> on_stop) {
    return install_stop_signals(SignalActions{.stop = std::move(on_stop), .reload = {}});
}

velmora_runtime::Result<void> install_stop_signals(SignalActions actions) {
    if (installed.exchange(true)) {
        return std::unexpected(ctrl_c_error("a handler is already registered"));
    }
    const sigset_t set = stop_signal_set();
    sigset_t previous_mask;
    if (const int code = pthread_sigmask(SIG_BLOCK, &set, &previous_mask); code != 0) {
        installed = false;
        return std::unexpected(ctrl_c_error(system_fault(code)));
    }
    // Started after the block, which it inherits: sigwait needs the signals blocked.
    try {
        std::thread waiter(wait_for_signals, std::move(actions));
        signal_thread = waiter.native_handle();
        pthread_setname_np(signal_thread, "ctrl-c");
        waiter.detach();
    } catch (const std::system_error& failure) {
        pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
        installed = false;
        return std::unexpected(ctrl_c_error(system_fault(failure.code().value())));
    }

    struct sigaction action {};
    action.sa_handler = forward_to_signal_thread;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : STOP_SIGNALS) {
        if (sigaction(signal, &action, nullptr) != 0) {
            // The waiting thread stays: it can still take the signals the block holds back.
            return std::unexpected(ctrl_c_error(
                errno == EINVAL ? "the stop signals are not available" : system_fault(errno)));
        }
    }
    return {};
}

}  // namespace velmora_algo_tamberline::runner
