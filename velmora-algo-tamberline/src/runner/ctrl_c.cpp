#include "runner/ctrl_c.hpp"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace velmora_algo_tamberline::runner {

namespace {

// A signal handler can reach only globals, so the semaphore it posts is one. `installed` makes
// the facility once per process, since there is only one SIGINT disposition to own.
sem_t interrupts;
std::atomic<bool> installed{false};

void post_interrupt(int) {
    const int saved = errno;  // the interrupted code may be about to read errno
    sem_post(&interrupts);
    errno = saved;
}

velmora_runtime::Error ctrl_c_error(std::string_view fault) {
    return velmora_runtime::Error(fmt::format("Ctrl-C error: {}", fault));
}

std::string system_fault(int code) {
    return std::error_code(code, std::generic_category()).message();
}

void wait_for_interrupts(const std::function<void()>& on_interrupt) {
    for (;;) {
        if (sem_wait(&interrupts) == 0) {
            on_interrupt();
        } else if (errno != EINTR) {
            return;  // only EINVAL is left, which a valid semaphore never gives
        }
    }
}

}  // namespace

velmora_runtime::Result<void> install_ctrl_c(std::function<void()> on_interrupt) {
    if (installed.exchange(true)) {
        return std::unexpected(ctrl_c_error("a handler is already registered"));
    }
    if (sem_init(&interrupts, 0, 0) != 0) {
        installed = false;
        return std::unexpected(ctrl_c_error(system_fault(errno)));
    }

    struct sigaction action {};
    action.sa_handler = post_interrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    if (sigaction(SIGINT, &action, &previous) != 0) {
        const int code = errno;
        installed = false;
        return std::unexpected(ctrl_c_error(code == EINVAL ? "the SIGINT signal is not available"
                                                           : system_fault(code)));
    }

    // Started after the handler, so a SIGINT in between is not lost: it waits in the semaphore.
    try {
        std::thread waiter(wait_for_interrupts, std::move(on_interrupt));
        pthread_setname_np(waiter.native_handle(), "ctrl-c");
        waiter.detach();
    } catch (const std::system_error& failure) {
        // The semaphore stays as it is: a handler already running may still post it.
        sigaction(SIGINT, &previous, nullptr);
        installed = false;
        return std::unexpected(ctrl_c_error(system_fault(failure.code().value())));
    }
    return {};
}

}  // namespace velmora_algo_tamberline::runner
