#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "abi.hpp"
#include "objects.hpp"
#include "settings.hpp"

namespace velmora_cpu_driver {

// Resources acquired and not yet released, for tests that check a program cleans up. A
// resource still held when its context's last reference goes stays counted: the real driver
// would free it silently, but a test should see the leak.
struct LiveCounts {
    long long contexts = 0;  // primary-context references (retains minus releases)
    long long modules = 0;
    long long device_allocations = 0;
    long long host_allocations = 0;
    long long events = 0;
};

// The last kernel image cuModuleLoad read: its path, permission bits and bytes.
struct LoadedImage {
    std::string path;
    unsigned int mode = 0;
    std::vector<std::byte> bytes;
};

// The pretend driver's process-wide state. The real driver is process-wide as well, so this is
// the one place where the library keeps global state. Every member may be used from any thread.
class DriverState {
  public:
    // The state of this process, its settings read from the environment at first use. A
    // malformed setting ends the process with a message: a test that misconfigures its driver
    // must not pass by accident. Never destroyed: a device thread may still be running a launch
    // that never completes when the process exits. The statistics are written at exit too.
    static DriverState& instance();

    explicit DriverState(Settings settings);
    DriverState(const DriverState&) = delete;
    DriverState& operator=(const DriverState&) = delete;

    const Settings& settings() const { return settings_; }

    // Counts one use of `call` and returns the result injected for this use, or CUDA_SUCCESS.
    // Every exported function calls this first and returns a non-success result unchanged.
    CUresult enter(std::string_view call);

    bool initialized() const { return initialized_.load(); }
    void mark_initialized() { initialized_.store(true); }

    // The primary context of a device; null for an ordinal past the device count.
    CUctx_st* primary_context(std::uint32_t ordinal);
    void retain(CUctx_st* context);
    // The references left, or -1 when the context had none.
    int release(CUctx_st* context);
    // True for a primary context with at least one reference.
    bool active(CUctx_st* context);
    // True for any primary context handle of this library, active or not.
    bool is_context(CUctx_st* context) const;

    // The calling thread's current context (null when none); lives as long as the thread.
    static CUctx_st*& current();
    // The current context when it is active, else CUDA_ERROR_INVALID_CONTEXT.
    std::expected<CUctx_st*, CUresult> active_current();
    // The context whose queue `stream` names: only the default stream (null, or the legacy and
    // per-thread handles) of the active current context exists here.
    std::expected<CUctx_st*, CUresult> stream_context(CUstream stream);

    CUmod_st* add_module(std::unique_ptr<CUmod_st> module);
    // Removes the module and its functions; null when the handle is unknown.
    std::unique_ptr<CUmod_st> take_module(CUmod_st* module);
    bool module_alive(CUmod_st* module);
    // The function when its module is still loaded, else null.
    const CUfunc_st* live_function(CUfunc_st* function);

    // Device memory is host memory; its address is the device pointer. 0 when too large.
    CUdeviceptr allocate_device(std::size_t bytes);
    bool is_device_allocation(CUdeviceptr pointer);
    bool free_device(CUdeviceptr pointer);
    // The bytes of [pointer, pointer + bytes) when they lie inside one live allocation.
    std::byte* device_range(CUdeviceptr pointer, std::size_t bytes);

    void* allocate_host(std::size_t bytes);
    bool free_host(void* pointer);

    CUevent_st* add_event(CUctx_st* context, unsigned int flags);
    bool remove_event(CUevent_st* event);
    // The event's context when the event exists, else null.
    CUctx_st* event_context(CUevent_st* event);
    // A share of the event when it exists, else null: queued work that notes the event's time
    // keeps it alive, as a program may destroy an event whose recording is still pending.
    std::shared_ptr<CUevent_st> shared_event(CUevent_st* event);

    void record_image(LoadedImage image);
    // Runs `reader` on the last loaded image (null when none) under the state's lock.
    void read_last_image(const std::function<void(const LoadedImage*)>& reader);

    LiveCounts live();

    // Counts one more launch of the process and tells whether it is the one that never
    // completes (VELMORA_STANDIN_HANG).
    bool next_launch_hangs();

    // True when no primary context has a reference left.
    bool all_contexts_released();
    // Writes every device's launch statistics to the configured file (VELMORA_STANDIN_STATS), if
    // any; a file that cannot be written is reported on standard error.
    void write_stats();

  private:
    const Settings settings_;
    std::atomic<bool> initialized_{false};
    // Created with the state, one per device, never destroyed: handles stay valid.
    const std::vector<std::unique_ptr<CUctx_st>> contexts_;

    std::mutex mutex_;
    std::map<std::string, std::uint64_t, std::less<>> uses_;  // guarded by mutex_
    std::uint64_t calls_ = 0;                                 // guarded by mutex_
    std::uint64_t launches_ = 0;                              // guarded by mutex_
    std::map<CUmod_st*, std::unique_ptr<CUmod_st>> modules_;  // guarded by mutex_
    std::set<CUfunc_st*> functions_;                          // guarded by mutex_
    struct Memory {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size;
    };
    std::map<CUdeviceptr, Memory> device_memory_;                // guarded by mutex_
    std::map<void*, std::unique_ptr<std::byte[]>> host_memory_;  // guarded by mutex_
    std::map<CUevent_st*, std::shared_ptr<CUevent_st>> events_;  // guarded by mutex_
    std::unique_ptr<LoadedImage> last_image_;                    // guarded by mutex_
};

// The opening checks of most exported functions: counts the use (returning an injected result)
// and requires a successful cuInit.
CUresult begin_call(std::string_view call);

}  // namespace velmora_cpu_driver
