// The stop-signal facility owns the process's SIGINT and SIGTERM dispositions, once per process,
// so each test body runs in a child process of its own. Signals go to the whole process (kill), as
// a terminal or a service manager sends them.

#include "runner/stop_signals.hpp"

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
    // The callback runs on the facility's thread while the test body polls, so this guards both
    // vectors. `main` is set once at construction and needs no lock.
    std::mutex mutex;
    std::vector<std::string> thread_names;
    std::vector<bool> on_main_thread;
    // The thread that builds the Calls counts as the main one, so build it on the thread of the
    // test body.
    pthread_t main = pthread_self();

    // The returned function holds a pointer to this Calls, not a copy, so the object must stay in
    // place while signals can still arrive.
    std::function<void()> callback() {
        return [this] {
            // Linux limits a thread name to 16 bytes with its terminator, and pthread_getname_np
            // refuses a shorter buffer.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            const std::lock_guard guard(mutex);
            thread_names.emplace_back(name);
            on_main_thread.push_back(pthread_equal(pthread_self(), main) != 0);
        };
    }
    // Both vectors grow under one lock, so once this returns n, the first n entries of each are
    // complete. The tests rely on that when they read the vectors without the lock after waiting
    // for the expected count.
    std::size_t count() {
        const std::lock_guard guard(mutex);
        return thread_names.size();
    }
};

bool blocked_here(int signal) {
    sigset_t mask;
    // With no new set given, the call changes nothing and only reads the mask. That mask belongs
    // to the calling thread, so the answer holds for that thread and not for the whole process.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

TEST(StopSignals, EverySigintAndSigtermRunsTheCallbackOnTheCtrlCThread) {
    expect_in_child({}, [] {
        Calls calls;
        ASSERT_TRUE(install_stop_signals(calls.callback()));
        for (const int signal : {SIGINT, SIGTERM}) {
            struct sigaction installed {};
            ASSERT_EQ(sigaction(signal, nullptr, &installed), 0);
            // The disposition has to be a real handler: a thread that does not block the signal
            // would end the process under SIG_DFL, and SIG_IGN would discard the signal.
            EXPECT_NE(installed.sa_handler, SIG_DFL);
            EXPECT_NE(installed.sa_handler, SIG_IGN);
            // SA_RESTART lets restartable system calls carry on after the handler instead of
            // failing with EINTR.
            EXPECT_NE(installed.sa_flags & SA_RESTART, 0);
        }
        const int signals[] = {SIGINT, SIGTERM, SIGINT};
        for (std::size_t i = 0; i < std::size(signals); ++i) {
            ASSERT_EQ(kill(getpid(), signals[i]), 0);
            // Each signal is awaited before the next is sent, because standard signals do not
            // queue: two pending SIGINTs would merge into one and the count would fall short.
            ASSERT_TRUE(eventually([&] { return calls.count() == i + 1; })) << "signal " << i + 1;
        }
        EXPECT_EQ(calls.thread_names, (std::vector<std::string>(3, "ctrl-c")));
        EXPECT_EQ(calls.on_main_thread, (std::vector<bool>(3, false)));
    });
}

TEST(StopSignals, SighupRunsTheReloadActionsInOrderAndNeverTheStop) {
    expect_in_child({}, [] {
        Calls stops;
        std::mutex mutex;
        std::vector<std::string> done;  // guarded by mutex
        const auto action = [&](std::string name) {
            // `name` is copied because the parameter is gone once `action` returns; the mutex and
            // `done` belong to the test body and are shared by reference.
            return [&, name] {
                const std::lock_guard guard(mutex);
                done.push_back(name);
            };
        };
        ASSERT_TRUE(install_stop_signals(SignalActions{
            .stop = stops.callback(),
            .reload = {action("reload the configuration"), action("reopen the log")}}));
        EXPECT_TRUE(blocked_here(SIGHUP));
        for (int sighup = 1; sighup <= 2; ++sighup) {
            ASSERT_EQ(kill(getpid(), SIGHUP), 0);
            ASSERT_TRUE(eventually([&] {
                const std::lock_guard guard(mutex);
                // One SIGHUP runs both actions, so the size to wait for is 2 after the first and 4
                // after the second.
                return done.size() == 2u * sighup;
            }));
        }
        EXPECT_EQ(done, (std::vector<std::string>{"reload the configuration", "reopen the log",
                                                  "reload the configuration", "reopen the log"}));
        EXPECT_EQ(stops.count(), 0u);
        // A SIGTERM still stops, and reloads nothing.
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_TRUE(eventually([&] { return stops.count() == 1; }));
        // The stop has already run here, so a reload it had set off beforehand would show as a
        // fifth entry.
        const std::lock_guard guard(mutex);
        EXPECT_EQ(done.size(), 4u);
    });
}

TEST(StopSignals, ASighupWithoutReloadActionsLeavesTheProcessRunning) {
    expect_in_child({}, [] {
        Calls stops;
        ASSERT_TRUE(install_stop_signals(stops.callback()));
        ASSERT_EQ(kill(getpid(), SIGHUP), 0);
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        // SIGHUP's default would have ended the process before the stop came through.
        EXPECT_TRUE(eventually([&] { return stops.count() == 1; }));
    });
}

TEST(StopSignals, ASecondInstallationIsRefused) {
    expect_in_child({}, [] {
        Calls first;
        Calls second;
        ASSERT_TRUE(install_stop_signals(first.callback()));
        const auto again = install_stop_signals(second.callback());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), "Ctrl-C error: a handler is already registered");
        EXPECT_TRUE(again.error().causes().empty());

        // A refused installation must leave the first callback in charge, so this signal has to
        // reach `first` and not `second`.
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        EXPECT_TRUE(eventually([&] { return first.count() == 1; }));
        EXPECT_EQ(second.count(), 0u);
    });
}

TEST(StopSignals, ThreadsStartedAfterwardsBlockThemAndAreNeverInterrupted) {
    expect_in_child({}, [] {
        Calls calls;
        // Checked before installing, so that the blocked SIGINT below is known to come from
        // install_stop_signals.
        EXPECT_FALSE(blocked_here(SIGINT));
        ASSERT_TRUE(install_stop_signals(calls.callback()));
        EXPECT_TRUE(blocked_here(SIGINT));
        EXPECT_TRUE(blocked_here(SIGTERM));
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        std::atomic<bool> reader_blocks_them{false};
        std::atomic<int> read_error{0};
        std::atomic<ssize_t> got{-1};
        // A new thread inherits the signal mask of its creator, which is how the blocking done
        // during installation reaches the reader.
        std::thread reader([&] {
            reader_blocks_them = blocked_here(SIGINT) && blocked_here(SIGTERM);
            char byte = 0;
            got = read(pipe_ends[0], &byte, 1);
            // errno is per thread, so the reader must save its own for the failure message printed
            // by the body.
            read_error = errno;
        });
        // Gives the reader time to enter read(), so that the signal arrives while it is waiting.
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_TRUE(eventually([&] { return calls.count() == 1; }));
        // -1 is both the starting value and what a failed read returns, so this check alone cannot
        // tell a waiting reader from an interrupted one. The value 1 after the join settles it.
        EXPECT_EQ(got.load(), -1) << "the read is still waiting for its data";
        const char byte = 'x';
        ASSERT_EQ(write(pipe_ends[1], &byte, 1), 1);
        reader.join();
        EXPECT_TRUE(reader_blocks_them.load());
        EXPECT_EQ(got.load(), 1) << "read failed: " << std::strerror(read_error.load());
        close(pipe_ends[0]);
        close(pipe_ends[1]);
    });
}

TEST(StopSignals, ASignalLandingOnAnOlderThreadIsForwarded) {
    expect_in_child({}, [] {
        // Like a driver thread started during start-up checks: the signals are not blocked there.
        std::atomic<bool> done{false};
        // Started before the installation, so it does not inherit the mask that the installation
        // sets.
        std::thread older([&] {
            while (!done.load()) {
                std::this_thread::sleep_for(1ms);
            }
        });
        Calls calls;
        ASSERT_TRUE(install_stop_signals(calls.callback()));
        // pthread_kill aims at this one thread, so the kernel cannot pick another to take the
        // signal; the callback must nevertheless run on the "ctrl-c" thread.
        ASSERT_EQ(pthread_kill(older.native_handle(), SIGTERM), 0);
        EXPECT_TRUE(eventually([&] { return calls.count() == 1; }));
        EXPECT_EQ(calls.thread_names, std::vector<std::string>{"ctrl-c"});
        done = true;
        // Destroying a thread that is still joinable would terminate the process, so `done` is set
        // first and the loop can end.
        older.join();
    });
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
