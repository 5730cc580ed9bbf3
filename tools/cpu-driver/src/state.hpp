#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "abi.hpp"
#include "settings.hpp"

namespace velmora_cpu_driver {

// The pretend driver's process-wide state. The real driver is process-wide as well, so this is
// the one place where the library keeps global state. Every member may be used from any thread.
class DriverState {
  public:
    // The state of this process, its settings read from the environment at first use. A
    // malformed setting ends the process with a message: a test that misconfigures its driver
    // must not pass by accident.
    static DriverState& instance();

    explicit DriverState(Settings settings) : settings_(std::move(settings)) {}
    DriverState(const DriverState&) = delete;
    DriverState& operator=(const DriverState&) = delete;

    const Settings& settings() const { return settings_; }

    // Counts one use of `call` and returns the result injected for this use, or CUDA_SUCCESS.
    // Every exported function calls this first and returns a non-success result unchanged.
    CUresult enter(std::string_view call);

    bool initialized() const { return initialized_.load(); }
    void mark_initialized() { initialized_.store(true); }

  private:
    const Settings settings_;
    std::mutex mutex_;
    std::map<std::string, std::uint64_t, std::less<>> uses_;  // guarded by mutex_
    std::atomic<bool> initialized_{false};
};

}  // namespace velmora_cpu_driver
