// The Ctrl-C facility owns the process's SIGINT disposition, once per process, so each test body
// runs in a child process of its own.

#include "runner/ctrl_c.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runner_test_support.hpp"

#include "velmora_cpu_driver/child_test.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using test::eventually;

using namespace std::chrono_literals;
using velmora_cpu_driver::expect_in_child;

// What the callback saw each time it ran.
struct Calls {
    // The callback runs on another thread while the test polls count(), so both vectors are
    // guarded.
    std::mutex mutex;
    std::vector<std::string> thread_names;
    std::vector<bool> on_main_thread;
    // Taken when the object is built, so a Calls must be created on the thread that is to count as
    // main.
    pthread_t main = pthread_self();

    // The returned function captures this, so the object must stay in place and alive for as long
    // as a SIGINT can run it.
    std::function<void()> callback() {
        return [this] {
            // Linux limits a thread name to 16 bytes with its terminating null, so any name fits.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            const std::lock_guard guard(mutex);
            thread_names.emplace_back(name);
            on_main_thread.push_back(pthread_equal(pthread_self(), main) != 0);
        };
    }
    std::size_t count() {
        const std::lock_guard guard(mutex);
        return thread_names.size();
    }
};

TEST(CtrlC, EverySigintRunsTheCallbackOnTheCtrlCThread) {
    expect_in_child({}, [] {
        Calls calls;
        ASSERT_TRUE(install_ctrl_c(calls.callback()));

        struct sigaction installed {};
        // A null new action only reads the current disposition and changes nothing.
        ASSERT_EQ(sigaction(SIGINT, nullptr, &installed), 0);
        EXPECT_NE(installed.sa_handler, SIG_DFL);
        EXPECT_NE(installed.sa_handler, SIG_IGN);
        EXPECT_NE(installed.sa_flags & SA_RESTART, 0);

        for (int i = 0; i < 3; ++i) {
            // Each signal is waited for before the next is raised: pending signals of the same
            // number merge, so three in a row could give fewer than three calls.
            ASSERT_EQ(raise(SIGINT), 0);
            ASSERT_TRUE(eventually([&] {
                return calls.count() == static_cast<std::size_t>(i + 1);
            })) << "SIGINT "
                << i + 1;
        }
        // Read without the lock, which works because all three callbacks have been counted and no
        // further signal is sent.
        EXPECT_EQ(calls.thread_names, (std::vector<std::string>(3, "ctrl-c")));
        EXPECT_EQ(calls.on_main_thread, (std::vector<bool>(3, false)));
    });
}

TEST(CtrlC, ASecondInstallationIsRefused) {
    expect_in_child({}, [] {
        Calls first;
        Calls second;
        ASSERT_TRUE(install_ctrl_c(first.callback()));
        const auto again = install_ctrl_c(second.callback());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), "Ctrl-C error: a handler is already registered");
        EXPECT_TRUE(again.error().causes().empty());

        ASSERT_EQ(raise(SIGINT), 0);
        EXPECT_TRUE(eventually([&] { return first.count() == 1; }));
        // The refused callback must not have replaced the first or been added beside it.
        EXPECT_EQ(second.count(), 0u);
    });
}

TEST(CtrlC, ACallInterruptedBySigintIsRestarted) {
    expect_in_child({}, [] {
        Calls calls;
        ASSERT_TRUE(install_ctrl_c(calls.callback()));
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        // Taken before the other thread starts, so that pthread_kill reaches the thread blocked in
        // read() and not just any thread of the process.
        const pthread_t reader = pthread_self();
        // The signal lands on the reader while it blocks; the data comes a little later. (Under
        // ThreadSanitizer the handler waits until the read returns, which proves nothing but
        // harms nothing.)
        std::thread interrupter([&] {
            // The signal is sent after about 50 ms and the byte after about 150 ms, so the pipe is
            // still empty when the signal arrives.
            std::this_thread::sleep_for(50ms);
            pthread_kill(reader, SIGINT);
            std::this_thread::sleep_for(100ms);
            const char byte = 'x';
            EXPECT_EQ(write(pipe_ends[1], &byte, 1), 1);
        });
        char byte = 0;
        const ssize_t got = read(pipe_ends[0], &byte, 1);
        // Saved at once, since the join and later calls may overwrite errno.
        const int read_error = errno;
        interrupter.join();
        // Without SA_RESTART the read would return -1 with EINTR instead of waiting on for the
        // byte.
        EXPECT_EQ(got, 1) << "read failed: " << std::strerror(read_error);
        EXPECT_EQ(byte, 'x');
        EXPECT_TRUE(eventually([&] { return calls.count() == 1; }));
        close(pipe_ends[0]);
        close(pipe_ends[1]);
    });
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
