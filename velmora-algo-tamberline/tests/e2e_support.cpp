/*
 * Runs a program as a child process and gathers its stdout and stderr through two pipes. The
 * constructor builds arguments and environment, spawns the child and starts a reader thread, which
 * appends to two strings under a mutex until both pipes reach end of file. Waiting callers examine
 * those strings under the same mutex, while finish reaps the child, joins the reader and then
 * copies the complete output. A flag records that the child was reaped, so that its pid is not
 * waited for twice.
 */
#include "e2e_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace velmora_e2e {

namespace {

std::string from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return value;
}

// Close-on-exec keeps these descriptors out of spawned programs; a stray copy of a write end would
// hold the pipe open and the reader would never see end of file. The dup2 actions give the child
// copies without that flag.
std::array<int, 2> make_pipe() {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    return ends;
}

std::vector<std::string> child_environment(const MinerOptions& options) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // The first test includes the equals sign and so matches one variable; the other two match
        // whole families by prefix. Dropping the inherited library path here avoids a duplicate
        // entry when the new one is added below.
        if (!text.starts_with("LD_LIBRARY_PATH=") && !text.starts_with("VELMORA_STANDIN_") &&
            !text.starts_with("VELMORA_NVML_")) {
            entries.emplace_back(text);
        }
    }
    std::string library_path = from_environment("VELMORA_CPU_DRIVER_DIR");
    if (options.management_library) {
        library_path += ":" + from_environment("VELMORA_HEALTH_LIBRARY_DIR");
    }
    entries.push_back("LD_LIBRARY_PATH=" + library_path);
    for (const auto& [name, value] : options.settings) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The result borrows the strings' buffers, so `texts` must outlive it and stay unmodified. The
// closing null ends the array, as posix_spawn requires for both argv and the environment.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace

Miner::Miner(const MinerOptions& options) {
    std::vector<std::string> argv{options.program.empty() ? from_environment("VELMORA_MINER")
                                                          : options.program};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<std::string> environment = child_environment(options);
    auto argv_pointers = pointers(argv);
    auto environment_pointers = pointers(environment);

    const auto out = make_pipe();
    const auto err = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argv_pointers.data(),
                                    environment_pointers.data());
    // The parent gives up its write ends next, leaving the child's copies as the ones that keep
    // the pipes open, so the child's exit can produce end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (options.stdout_closed) {
        ::close(out[0]);
    }
    if (spawned != 0) {
        if (!options.stdout_closed) {
            ::close(out[0]);
        }
        ::close(err[0]);
        // posix_spawn returns its error number, hence `spawned` rather than errno. A throwing
        // constructor runs no destructor, so the read ends are closed before this.
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
    }
    reader_ = std::thread(&Miner::read_streams, this, options.stdout_closed ? -1 : out[0], err[0]);
}

Miner::~Miner() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // After finish the thread is already joined. Otherwise the kill above comes first, because the
    // reader runs until the pipes close.
    if (reader_.joinable()) {
        reader_.join();
    }
}

void Miner::read_streams(int out_fd, int err_fd) {
    // poll skips negative descriptors, so -1 marks a stream that is closed or was never opened,
    // and the loop ends when both are.
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out_, &err_};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up may arrive alone, and read
            // then returns 0 and retires the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                // Held just for the append, never during poll or read, so a silent child does not
                // block callers.
                const std::lock_guard guard(mutex_);
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
                grew_.notify_all();
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
}

void Miner::interrupt() {
    signal(SIGINT);
}

void Miner::signal(int number) {
    ::kill(pid_, number);
}

bool Miner::wait_for(const std::function<bool(const std::string&, const std::string&)>& done,
                     std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Timed slices, because the child's exit does not notify.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `done` runs with the mutex held, so it must not call out() or finish(), which lock it too.
    // It is tested before the deadline, so even a zero limit checks once.
    while (!done(out_, err_)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        grew_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

std::string Miner::out() {
    const std::lock_guard guard(mutex_);
    return out_;
}

Exit Miner::finish(std::chrono::seconds limit) {
    // A repeated call skips the wait and returns the stored result, whatever its limit.
    if (!reaped_) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                // A child ended by this SIGKILL yields killed = true, signal = 9 and status still
                // -1.
                exit_.killed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reaped_ = true;
        if (WIFEXITED(status)) {
            exit_.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            exit_.signal = WTERMSIG(status);
        }
        // Joining before the copy ensures that output still in the pipes at exit is included.
        reader_.join();
        const std::lock_guard guard(mutex_);
        exit_.out = out_;
        exit_.err = err_;
    }
    return exit_;
}

}  // namespace velmora_e2e
