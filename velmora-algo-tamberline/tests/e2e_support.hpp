#pragma once

// The built miner (VELMORA_MINER) as a child process on the CPU stand-in driver
// (VELMORA_CPU_DRIVER_DIR), with both output streams collected while it runs, so a test can
// wait for a line, press Ctrl-C (SIGINT) and then collect how the run ended.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora_e2e {

// A stand-in setting for runs that mine on the functional stand-in: one-multiprocessor devices. It
// hashes on the CPU, and the start-up timing runs every kernel entry over a whole wave in one
// device wait; on a larger device that wait outlasts, on a loaded 2-core machine under a
// sanitizer, the pool's 6 s wait before the miner asks for a new job and the 30 s watchdog.
inline const std::pair<std::string, std::string> SMALL_STANDIN_DEVICES{"VELMORA_STANDIN_SMS", "1"};

struct MinerOptions {
    // Another program to run the same way (a server the test needs); empty: the miner.
    std::string program;
    std::vector<std::string> args;  // after the program path
    // VELMORA_STANDIN_* and VELMORA_NVML_* settings; inherited ones are dropped first.
    std::vector<std::pair<std::string, std::string>> settings;
    // The stand-in of the NVIDIA management library (VELMORA_HEALTH_LIBRARY_DIR) is on the library
    // path too; without it the miner finds none, as on a rig without the library.
    bool management_library = false;
    // Standard output is a pipe whose reading end is already closed, so every write fails.
    bool stdout_closed = false;
};

struct Exit {
    int status = -1;  // -1 when ended by a signal
    int signal = 0;
    bool killed = false;  // it outlived the limit of finish and was killed
    std::string out;
    std::string err;
};

class Miner {
  public:
    // Starts the miner; throws std::runtime_error when it cannot.
    explicit Miner(const MinerOptions& options);
    ~Miner();  // kills and reaps a miner still running
    Miner(const Miner&) = delete;
    Miner& operator=(const Miner&) = delete;

    void interrupt();         // one SIGINT
    void signal(int number);  // one signal of any kind

    // Waits until `done` holds for the output so far (stdout, stderr), or `limit` passes.
    bool wait_for(const std::function<bool(const std::string& out, const std::string& err)>& done,
                  std::chrono::milliseconds limit);

    // Waits for the miner to end; one still running after `limit` is killed (Exit::killed), so a
    // hanging run fails its test instead of stalling the suite.
    Exit finish(std::chrono::seconds limit);

    std::string out();

  private:
    void read_streams(int out_fd, int err_fd);

    pid_t pid_ = -1;
    bool reaped_ = false;
    Exit exit_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string out_;  // guarded by mutex_
    std::string err_;  // guarded by mutex_
    std::thread reader_;
};

}  // namespace velmora_e2e
