#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abi.hpp"
#include "bus_id.hpp"
#include "settings.hpp"

// The object behind a device handle: one per configured device, for the whole process.
struct nvmlDevice_st {
    std::uint32_t index;
};

namespace velmora_nvml_stand_in {

// The pretend library's process-wide state. The real library is process-wide as well, so this
// is the one place where the stand-in keeps global state. Every member may be used from any
// thread.
class LibraryState {
  public:
    // The state of this process, its settings read from the environment at first use. A
    // malformed setting ends the process with a message: a test that misconfigures the library
    // must not pass by accident.
    static LibraryState& instance();

    explicit LibraryState(Settings settings);
    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;

    const Settings& settings() const { return settings_; }

    // Counts one use of `call` and returns the result injected for this use, or NVML_SUCCESS.
    // Every exported function with a result code calls this first and returns a non-success
    // result unchanged.
    nvmlReturn_t enter(std::string_view call);

    // Starts are counted: the library stays started until as many shutdowns as starts.
    void start();
    // False when the library was not started.
    bool shut_down();
    bool started();

    // The index of a handle this library gave out, or none.
    std::optional<std::uint32_t> index_of(nvmlDevice_t device) const;
    // The device at `address`, or null.
    nvmlDevice_t find(const PciAddress& address);

    // Device `index`'s temperature: read from the temperature file when one is set (a missing
    // or malformed file ends the process with a message), else from the settings; or the
    // failure the file gives instead.
    FileTemperature temperature(std::uint32_t index) const;

  private:
    const Settings settings_;
    // Created with the state, never resized: handles stay valid.
    std::vector<nvmlDevice_st> devices_;

    // Uses of each function, by its place in EXPORTED_CALLS.
    std::array<std::atomic<std::uint64_t>, EXPORTED_CALLS.size()> uses_{};

    std::mutex mutex_;
    std::uint64_t starts_ = 0;  // guarded by mutex_
};

// The opening checks of every device function: counts the use (returning an injected result)
// and requires a started library.
nvmlReturn_t begin_call(std::string_view call);

}  // namespace velmora_nvml_stand_in
