#pragma once

// Runs a program as a child process with or without the stand-in driver on its library path,
// for tests that check a whole program's exit status and output.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora_cpu_driver {

struct Command {
    std::string program;  // path of the executable
    std::optional<std::string>
        argv0;                      // what the child sees as its program path; `program` if unset
    std::vector<std::string> args;  // the arguments after the program path
    // The folder put alone on LD_LIBRARY_PATH (the stand-in's); none: the child has no
    // LD_LIBRARY_PATH, so only a driver installed on the system could be found.
    std::optional<std::string> library_path;
    // Extra environment entries such as {"VELMORA_STANDIN_DEVICES", "4"}. Inherited
    // VELMORA_STANDIN_* entries are always dropped first.
    std::vector<std::pair<std::string, std::string>> environment;
    // A child still running then is killed, so a hanging program fails its test instead of
    // stalling the suite. Not a time limit the program is expected to meet.
    std::chrono::seconds kill_after{120};
};

struct Outcome {
    int exit_status = -1;  // -1 when the child ended by a signal
    int signal = 0;        // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// Runs `command` to its end and collects both output streams. Throws std::runtime_error when
// the child cannot be started.
Outcome run(const Command& command);

// Runs `body` in a forked child process and returns how it ended (exit status: `body`'s
// result). The child first drops inherited VELMORA_STANDIN_* and VELMORA_NVML_* variables (the
// stand-ins' settings) and sets `environment`, so a driver or management library first loaded
// inside `body` reads exactly those settings. Fork only from a process
// that has not loaded the driver itself and runs no other thread. A child still running after
// `kill_after` is ended by SIGALRM. The child writes to this process's own streams, so `out`
// and `err` stay empty. Throws std::runtime_error when the fork fails.
Outcome in_child(const std::vector<std::pair<std::string, std::string>>& environment,
                 const std::function<int()>& body,
                 std::chrono::seconds kill_after = std::chrono::seconds{120});

// The stand-in's folder from VELMORA_CPU_DRIVER_DIR (set for every registered test), or empty.
std::string cpu_driver_dir();

// True when this machine resolves libcuda.so.1 without any LD_LIBRARY_PATH help, i.e. a real
// driver is installed and "no driver" cases cannot be staged here.
bool system_driver_present();

}  // namespace velmora_cpu_driver
