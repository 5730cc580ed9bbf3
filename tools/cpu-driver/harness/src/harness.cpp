#include "velmora_cpu_driver/harness.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace velmora_cpu_driver {

namespace {

// A pipe whose ends close themselves; both ends are close-on-exec, the child gets dup2 copies.
struct Pipe {
    // -1 marks an end that is closed or was never opened. The close functions check and restore
    // it, so an end closed early by run is not closed again by the destructor, when its number
    // might belong to another file.
    int read_end = -1;
    int write_end = -1;

    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
        read_end = fds[0];
        write_end = fds[1];
    }
    // A copy would close the same descriptors a second time.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) {
            ::close(read_end);
            read_end = -1;
        }
    }
    void close_write() {
        if (write_end >= 0) {
            ::close(write_end);
            write_end = -1;
        }
    }
};

// Ties the action list to a scope, so it is also destroyed when run throws because the program
// cannot be started.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The equals sign limits the first test to that exact variable, while the second matches a whole
// family by prefix. VELMORA_NVML_ entries pass through here, unlike in in_child.
bool inherited_entry_kept(std::string_view entry) {
    return !entry.starts_with("LD_LIBRARY_PATH=") && !entry.starts_with("VELMORA_STANDIN_");
}

std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (inherited_entry_kept(*entry)) {
            entries.emplace_back(*entry);
        }
    }
    if (command.library_path) {
        entries.push_back("LD_LIBRARY_PATH=" + *command.library_path);
    }
    for (const auto& [name, value] : command.environment) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The result borrows the strings' own buffers, so texts must outlive it and stay unchanged while
// it is in use. The closing null is how posix_spawn finds the end of the list: two texts give
// three pointers.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Reads both pipes until each reaches end of file or the deadline passes.
bool drain(Pipe& out_pipe, Pipe& err_pipe, Outcome& outcome,
           std::chrono::steady_clock::time_point deadline) {
    // Both streams are watched together, because a child blocked on one full pipe while the parent
    // waits on the other would never finish.
    std::array<pollfd, 2> fds{{{out_pipe.read_end, POLLIN, 0}, {err_pipe.read_end, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
    int open_streams = 2;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to zero and counts as expired. The check also
        // keeps a negative timeout away from poll, which would take it as waiting without limit.
        if (left.count() <= 0) {
            return false;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well;
            // only a read of zero bytes marks the end.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips negative descriptors, so this retires the stream from the set. The
                // descriptor itself stays open and is closed by its Pipe.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    return true;
}

// Reaps the child and records how it ended: its exit status, or the signal that ended it.
void record_end(pid_t pid, Outcome& outcome) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    // Only one field leaves its default: an exit with 3 gives exit_status 3 and signal 0, a kill
    // by SIGKILL gives exit_status -1 and signal 9.
    if (WIFEXITED(status)) {
        outcome.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
}

}  // namespace

Outcome run(const Command& command) {
    std::vector<std::string> argv_texts;
    // argv[0] can differ from the file being executed, which is always command.program. The text
    // vectors are completed before pointers is called on them, since later growth could move the
    // strings.
    argv_texts.push_back(command.argv0.value_or(command.program));
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    auto argv = pointers(argv_texts);
    auto env_texts = child_environment(command);
    auto envp = pointers(env_texts);

    Pipe out_pipe;
    Pipe err_pipe;
    FileActions files;
    // The child reads end of file from standard input instead of sharing the caller's. The pipe's
    // own descriptors close on exec, leaving the child with just the copies on its standard output
    // and error.
    posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files.actions, out_pipe.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files.actions, err_pipe.write_end, STDERR_FILENO);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, command.program.c_str(), &files.actions, nullptr,
                                    argv.data(), envp.data());
    // posix_spawn returns the error number directly, so the message uses that value and not errno.
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + command.program + ": " + std::strerror(spawned));
    }
    // The parent has to give up its write ends, or the pipes would never report end of file and
    // drain would run until the deadline.
    out_pipe.close_write();
    err_pipe.close_write();

    Outcome outcome;
    const bool finished =
        drain(out_pipe, err_pipe, outcome, std::chrono::steady_clock::now() + command.kill_after);
    // The child has not been reaped yet, so its pid cannot have been reused. Output read before
    // the deadline stays in the outcome.
    if (!finished) {
        ::kill(pid, SIGKILL);
    }
    record_end(pid, outcome);
    return outcome;
}

Outcome in_child(const std::vector<std::pair<std::string, std::string>>& environment,
                 const std::function<int()>& body, std::chrono::seconds kill_after) {
    // fork copies unwritten stdio buffers, and the child flushes its own before leaving, so text
    // still pending here would appear twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // The settings of both stand-ins, the driver's and the management library's.
        constexpr std::string_view SETTINGS_PREFIXES[] = {"VELMORA_STANDIN_", "VELMORA_NVML_"};
        // Names are gathered first and removed afterwards, because unsetenv changes the very array
        // this loop walks.
        std::vector<std::string> inherited;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (std::ranges::any_of(SETTINGS_PREFIXES, [&](std::string_view prefix) {
                    return text.starts_with(prefix);
                })) {
                // Keeps the part before the equals sign: VELMORA_STANDIN_DEVICES=4 becomes
                // VELMORA_STANDIN_DEVICES.
                inherited.emplace_back(text.substr(0, text.find('=')));
            }
        }
        for (const auto& name : inherited) {
            ::unsetenv(name.c_str());
        }
        // Runs after the removal, so settings with the same prefixes survive; other variables
        // named here replace their inherited values.
        for (const auto& [name, value] : environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ::alarm(static_cast<unsigned>(kill_after.count()));
        // Nothing may unwind past here: the child would go on as a copy of the caller.
        int status = 1;
        try {
            // If body throws, status keeps its initial 1 and the parent sees a failure. Only the
            // low eight bits of the result reach the parent, so body should return 0 to 255.
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child process: uncaught exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "child process: uncaught exception\n");
        }
        // _exit does not write out stdio buffers, so the body's pending output would be lost
        // without this.
        std::fflush(stdout);
        std::fflush(stderr);
        // No exit handlers: they belong to the parent's copy of the process.
        ::_exit(status);
    }
    // Only the parent gets here. It can wait without a deadline of its own because the alarm set
    // in the child bounds the wait.
    Outcome outcome;
    record_end(pid, outcome);
    return outcome;
}

std::string cpu_driver_dir() {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* dir = std::getenv("VELMORA_CPU_DRIVER_DIR");
    return dir == nullptr ? std::string() : std::string(dir);
}

bool system_driver_present() {
    // Only meaningful when this process itself has no stand-in on its library path.
    void* handle = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    // Null means the loader could not load the library by that name. A copy already loaded in this
    // process also yields a handle, and so true.
    if (handle == nullptr) {
        return false;
    }
    ::dlclose(handle);
    return true;
}

}  // namespace velmora_cpu_driver
