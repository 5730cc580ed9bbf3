/*
 * Holds the state that outlives a single driver call. Environment variables are parsed once into
 * constant settings, from which one context per device ordinal is built; both are then read
 * without a lock. An exported function passes through begin_call, which counts the use and may
 * answer with a configured failure, before it works with the tables of modules, functions, memory
 * and events. Handles are plain addresses that serve as keys in those tables, which own most of
 * the objects behind them. One mutex guards the tables, the counters and the contexts' reference
 * counts. When a statistics path is configured, the contexts' stream statistics are written as
 * JSON at exit.
 */
#include "state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora_cpu_driver {

namespace {

// Fresh device and host memory holds garbage, as on the real device: a program that relies on
// unwritten memory being zero shows it.
constexpr std::byte FRESH_MEMORY{0xA5};
// Largest single request, 1073741824 bytes, for device and host memory alike; a request of exactly
// this size still passes.
constexpr std::size_t MAX_ALLOCATION = std::size_t{1} << 30;

Settings settings_from_environment() {
    std::vector<std::string_view> environment;
    // The views point into the environment block itself, so they serve only for the parse below.
    // environ itself can be null, for example after clearenv, which the loop treats as an empty
    // environment.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    auto settings = read_settings(environment);
    if (!settings) {
        std::fprintf(stderr, "velmora stand-in driver: %s\n", settings.error().c_str());
        std::abort();
    }
    return std::move(*settings);
}

// The position in the vector is the ordinal, which primary_context relies on when it indexes. In
// timed mode a context also gets a label, such as "standin-gpu0" for ordinal 0.
std::vector<std::unique_ptr<CUctx_st>> make_contexts(const Settings& settings) {
    std::vector<std::unique_ptr<CUctx_st>> contexts;
    for (std::uint32_t ordinal = 0; ordinal < settings.devices; ++ordinal) {
        contexts.push_back(
            settings.mode == Mode::timed
                ? std::make_unique<CUctx_st>(ordinal, "standin-gpu" + std::to_string(ordinal))
                : std::make_unique<CUctx_st>(ordinal));
    }
    return contexts;
}

double seconds(DeviceClock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// JSON text of a name or path: quotes and backslashes escaped, control bytes as \u00XX.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string device_stats_json(const Settings& settings, std::uint32_t ordinal,
                              const DeviceStats& stats) {
    // Both times are missing until a launch has been recorded, and a device may have no idle gaps;
    // each case gives 0.0, since a division by zero would print text that is not valid JSON.
    const double span =
        stats.first_start && stats.last_end ? seconds(*stats.last_end - *stats.first_start) : 0.0;
    const double mean_gap =
        stats.gaps == 0 ? 0.0 : seconds(stats.gap_total) / static_cast<double>(stats.gaps);
    // Only numbers go through the fixed buffer; names and bus ids vary in length and grow when
    // escaped, so they are appended as strings.
    char numbers[512];
    std::snprintf(numbers, sizeof numbers,
                  "\"launches\": %llu, \"nonces\": %llu, \"busy_seconds\": %.9f, "
                  "\"span_seconds\": %.9f, \"idle_gaps\": %llu, \"idle_gap_mean_seconds\": %.9f, "
                  "\"idle_gap_longest_seconds\": %.9f",
                  static_cast<unsigned long long>(stats.launches),
                  static_cast<unsigned long long>(stats.nonces), seconds(stats.busy), span,
                  static_cast<unsigned long long>(stats.gaps), mean_gap,
                  seconds(stats.longest_gap));
    return "{\"ordinal\": " + std::to_string(ordinal) +
           ", \"configured\": " + std::to_string(settings.device_of(ordinal)) +
           ", \"name\": " + quoted(settings.name(ordinal)) +
           ", \"pci_bus_id\": " + quoted(settings.pci_bus_id(ordinal)) +
           ", \"mode\": " + quoted(settings.mode == Mode::timed ? "timed" : "functional") + ", " +
           numbers + "}";
}

// Allocates without zeroing, because every byte is overwritten at once. A size of 0 still gives a
// non-null pointer.
std::unique_ptr<std::byte[]> fresh_bytes(std::size_t size) {
    auto bytes = std::make_unique_for_overwrite<std::byte[]>(size);
    std::fill_n(bytes.get(), size, FRESH_MEMORY);
    return bytes;
}

}  // namespace

DriverState& DriverState::instance() {
    // Initialisation of a local static runs once even when several threads arrive together. The
    // exit handler calls instance() again, which by then just returns the finished object.
    static DriverState* const state = [] {
        auto* created = new DriverState(settings_from_environment());
        if (created->settings().stats_path) {
            std::atexit([] { DriverState::instance().write_stats(); });
        }
        return created;
    }();
    return *state;
}

// contexts_ must be built from the member settings_, not the parameter, which has already been
// moved from. This depends on settings_ being declared before contexts_ in the class.
DriverState::DriverState(Settings settings)
    : settings_(std::move(settings)), contexts_(make_contexts(settings_)) {}

CUresult DriverState::enter(std::string_view call) {
    std::uint64_t use = 0;
    std::uint64_t call_number = 0;
    {
        std::lock_guard lock(mutex_);
        // The map's transparent comparison lets a string_view be looked up directly; a std::string
        // key is built only at a function's first use.
        auto it = uses_.find(call);
        if (it == uses_.end()) {
            it = uses_.emplace(std::string(call), 0).first;
        }
        use = ++it->second;
        // For the excluded functions call_number stays 0, which no call number counted from 1 can
        // equal.
        if (!describes_errors(call)) {
            call_number = ++calls_;
        }
    }
    // A failure set for use 2 lets the first call through (use = 1) and fires on the second. These
    // are tried before the process-wide one, so they win when both match the same call.
    for (const auto& failure : settings_.failures) {
        if (failure.call == call && failure.use == use) {
            return failure.result;
        }
    }
    if (settings_.nth_failure && settings_.nth_failure->call == call_number) {
        return settings_.nth_failure->result;
    }
    return CUDA_SUCCESS;
}

CUctx_st* DriverState::primary_context(std::uint32_t ordinal) {
    return ordinal < contexts_.size() ? contexts_[ordinal].get() : nullptr;
}

void DriverState::retain(CUctx_st* context) {
    std::lock_guard lock(mutex_);
    ++context->references;
}

// Stopping at zero keeps the count from going negative, so an extra release cannot cancel a later
// retain.
int DriverState::release(CUctx_st* context) {
    std::lock_guard lock(mutex_);
    if (context->references == 0) {
        return -1;
    }
    return --context->references;
}

bool DriverState::active(CUctx_st* context) {
    // Compares addresses only, so an unknown or null handle is rejected before anything is read
    // through it.
    if (!is_context(context)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    return context->references > 0;
}

bool DriverState::is_context(CUctx_st* context) const {
    return std::ranges::any_of(contexts_, [&](const auto& c) { return c.get() == context; });
}

// Returns a reference so that callers can also assign the thread's context. Releasing a context
// does not reset it here, which is why active_current checks the reference count again.
CUctx_st*& DriverState::current() {
    thread_local CUctx_st* context = nullptr;
    return context;
}

std::expected<CUctx_st*, CUresult> DriverState::active_current() {
    CUctx_st* context = current();
    if (context == nullptr || !active(context)) {
        return std::unexpected(CUDA_ERROR_INVALID_CONTEXT);
    }
    return context;
}

std::expected<CUctx_st*, CUresult> DriverState::stream_context(CUstream stream) {
    const auto context = active_current();
    if (!context) {
        return context;
    }
    if (stream != nullptr && stream != STREAM_LEGACY && stream != STREAM_PER_THREAD) {
        return std::unexpected(CUDA_ERROR_INVALID_HANDLE);
    }
    return context;
}

CUmod_st* DriverState::add_module(std::unique_ptr<CUmod_st> module) {
    std::lock_guard lock(mutex_);
    CUmod_st* handle = module.get();
    // The functions are indexed while `module` still owns the object; after the move below it is
    // null.
    for (const auto& function : module->functions) {
        functions_.insert(function.get());
    }
    modules_.emplace(handle, std::move(module));
    return handle;
}

std::unique_ptr<CUmod_st> DriverState::take_module(CUmod_st* module) {
    std::lock_guard lock(mutex_);
    const auto it = modules_.find(module);
    if (it == modules_.end()) {
        return nullptr;
    }
    // Ownership leaves the map before the erase, which would otherwise destroy the module. The
    // functions leave the index under the same lock, so live_function stops finding them at the
    // same moment.
    std::unique_ptr<CUmod_st> taken = std::move(it->second);
    modules_.erase(it);
    for (const auto& function : taken->functions) {
        functions_.erase(function.get());
    }
    return taken;
}

bool DriverState::module_alive(CUmod_st* module) {
    std::lock_guard lock(mutex_);
    return modules_.contains(module);
}

const CUfunc_st* DriverState::live_function(CUfunc_st* function) {
    std::lock_guard lock(mutex_);
    return functions_.contains(function) ? function : nullptr;
}

CUdeviceptr DriverState::allocate_device(std::size_t bytes) {
    if (bytes > MAX_ALLOCATION) {
        return 0;
    }
    // The fill can touch up to 1 GiB, so it happens before the lock is taken and does not hold up
    // other threads.
    auto memory = fresh_bytes(bytes);
    const auto address = reinterpret_cast<CUdeviceptr>(memory.get());
    std::lock_guard lock(mutex_);
    device_memory_.emplace(address, Memory{std::move(memory), bytes});
    return address;
}

bool DriverState::is_device_allocation(CUdeviceptr pointer) {
    std::lock_guard lock(mutex_);
    return device_memory_.contains(pointer);
}

bool DriverState::free_device(CUdeviceptr pointer) {
    std::lock_guard lock(mutex_);
    // Only the start address of an allocation matches, not a pointer into its middle. A second
    // free of the same address finds nothing and gives false.
    return device_memory_.erase(pointer) == 1;
}

std::byte* DriverState::device_range(CUdeviceptr pointer, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // Finds the last allocation starting at or below the pointer. With 256 bytes at 0x1000,
    // pointer 0x1040 and a length of 64, the step back lands on 0x1000, the offset is 64, and 64
    // fits in the remaining 192.
    auto it = device_memory_.upper_bound(pointer);
    if (it == device_memory_.begin()) {
        return nullptr;
    }
    --it;
    const CUdeviceptr offset = pointer - it->first;
    // Subtracting instead of adding offset and length avoids overflow for huge lengths. A
    // zero-length range exactly at the end is accepted.
    if (offset > it->second.size || bytes > it->second.size - offset) {
        return nullptr;
    }
    return it->second.bytes.get() + offset;
}

void* DriverState::allocate_host(std::size_t bytes) {
    if (bytes > MAX_ALLOCATION) {
        return nullptr;
    }
    auto memory = fresh_bytes(bytes);
    void* address = memory.get();
    std::lock_guard lock(mutex_);
    host_memory_.emplace(address, std::move(memory));
    return address;
}

bool DriverState::free_host(void* pointer) {
    std::lock_guard lock(mutex_);
    return host_memory_.erase(pointer) == 1;
}

CUevent_st* DriverState::add_event(CUctx_st* context, unsigned int flags) {
    auto event = std::make_shared<CUevent_st>(context, flags);
    CUevent_st* handle = event.get();
    std::lock_guard lock(mutex_);
    events_.emplace(handle, std::move(event));
    return handle;
}

bool DriverState::remove_event(CUevent_st* event) {
    std::lock_guard lock(mutex_);
    // Drops only the table's share; the event itself lives on while a pointer from shared_event is
    // still held.
    return events_.erase(event) == 1;
}

std::shared_ptr<CUevent_st> DriverState::shared_event(CUevent_st* event) {
    std::lock_guard lock(mutex_);
    const auto it = events_.find(event);
    return it == events_.end() ? nullptr : it->second;
}

CUctx_st* DriverState::event_context(CUevent_st* event) {
    std::lock_guard lock(mutex_);
    const auto it = events_.find(event);
    return it == events_.end() ? nullptr : it->second->context;
}

void DriverState::record_image(LoadedImage image) {
    auto stored = std::make_unique<LoadedImage>(std::move(image));
    std::lock_guard lock(mutex_);
    last_image_ = std::move(stored);
}

void DriverState::read_last_image(const std::function<void(const LoadedImage*)>& reader) {
    std::lock_guard lock(mutex_);
    // The reader must not call a member that locks mutex_, which is not recursive, and must not
    // keep the pointer, because the next record_image frees that image.
    reader(last_image_.get());
}

LiveCounts DriverState::live() {
    std::lock_guard lock(mutex_);
    LiveCounts counts;
    for (const auto& context : contexts_) {
        counts.contexts += context->references;
    }
    counts.modules = static_cast<long long>(modules_.size());
    counts.device_allocations = static_cast<long long>(device_memory_.size());
    counts.host_allocations = static_cast<long long>(host_memory_.size());
    counts.events = static_cast<long long>(events_.size());
    return counts;
}

bool DriverState::next_launch_hangs() {
    std::lock_guard lock(mutex_);
    // Incremented before the comparison, so the first launch is number 1; a setting of 3 matches
    // the third launch and no other.
    ++launches_;
    return settings_.hang_launch && *settings_.hang_launch == launches_;
}

bool DriverState::all_contexts_released() {
    std::lock_guard lock(mutex_);
    return std::ranges::all_of(contexts_, [](const auto& c) { return c->references == 0; });
}

void DriverState::write_stats() {
    if (!settings_.stats_path) {
        return;
    }
    std::string text = "{\"devices\": [";
    for (std::uint32_t ordinal = 0; ordinal < contexts_.size(); ++ordinal) {
        text += (ordinal == 0 ? "\n  " : ",\n  ") +
                device_stats_json(settings_, ordinal, contexts_[ordinal]->stream.stats());
    }
    text += "\n]}\n";
    // Written whole under a temporary name, so a reader never sees half a file.
    const std::string partial = *settings_.stats_path + ".partial";
    std::FILE* file = std::fopen(partial.c_str(), "w");
    // The steps run in order and stop at the first failure. fclose is checked before the rename
    // because buffered bytes may fail to reach the disk only then, and the old file should not be
    // replaced by an incomplete one.
    const bool written =
        file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
        std::fclose(file) == 0 && std::rename(partial.c_str(), settings_.stats_path->c_str()) == 0;
    if (!written) {
        std::fprintf(stderr, "velmora stand-in driver: cannot write %s\n",
                     settings_.stats_path->c_str());
    }
}

CUresult begin_call(std::string_view call) {
    auto& state = DriverState::instance();
    // Runs before the cuInit check, so a call made too early is still counted and an injected
    // result takes precedence over CUDA_ERROR_NOT_INITIALIZED.
    if (const CUresult injected = state.enter(call); injected != CUDA_SUCCESS) {
        return injected;
    }
    return state.initialized() ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
}

}  // namespace velmora_cpu_driver
