// Counting devices, opening a scanner and releasing it.

#include "device/scanner.hpp"

#include <climits>
#include <utility>

#include "device/driver.hpp"
#include "device/scanner_state.hpp"
#include "device/temporary_file.hpp"
#include "kernels/image.hpp"

namespace velmora_tamberline_cuda::device {

namespace {

// The driver's own code for an ordinal no device can have.
constexpr CUresult CUDA_ERROR_INVALID_DEVICE = 101;
// The waiting thread sleeps instead of spinning while the GPU works; no timestamps needed.
constexpr unsigned int COPY_EVENT_FLAGS = CU_EVENT_BLOCKING_SYNC | CU_EVENT_DISABLE_TIMING;
// The driver's names are shorter; the call truncates longer ones.
constexpr int DEVICE_NAME_BYTES = 256;
// "dddddddd:bb:dd.f" and its terminator fit with room to spare.
constexpr int PCI_BUS_ID_BYTES = 32;
// One size for the device buffer, its zeroing and the host buffer, so both sides of a slot match.
constexpr std::size_t HIT_BUFFER_BYTES = HIT_BUFFER_WORDS * sizeof(std::uint32_t);

velmora_runtime::Result<CUdevice> device_of(const Driver& api, std::uint64_t ordinal) {
    // cuDeviceGet takes an int. Without this check an ordinal of 2^32 would narrow to 0 and open
    // the first device instead of failing.
    if (ordinal > static_cast<std::uint64_t>(INT_MAX)) {
        return std::unexpected(api.error(CUDA_ERROR_INVALID_DEVICE, "cuDeviceGet"));
    }
    CUdevice device = 0;
    if (auto got = api.call(api.cuDeviceGet, &device, static_cast<int>(ordinal)); !got) {
        return std::unexpected(got.error());
    }
    return device;
}

velmora_runtime::Result<int> attribute(const Driver& api, CUdevice device,
                                       CUdevice_attribute which) {
    int value = 0;
    if (auto read = api.call(api.cuDeviceGetAttribute, &value, which, device); !read) {
        return std::unexpected(read.error());
    }
    return value;
}

// Event, device and host hit buffers of one slot; what is acquired stays in the slot, for the
// state's destructor to release.
velmora_runtime::Result<void> allocate_slot(const Driver& api, Slot& slot, bool pooled,
                                            Launching launching) {
    if (auto created = api.call(api.cuEventCreate, &slot.done, COPY_EVENT_FLAGS); !created) {
        // Null tells release_slot that there is no event to destroy.
        slot.done = nullptr;
        return created;
    }
    const CUstream stream = nullptr;  // the context's default stream
    CUdeviceptr hits = 0;
    // Pool memory is allocated in stream order, so the memset below must go to the same stream to
    // run after the allocation.
    const auto allocated = pooled ? api.call(api.cuMemAllocAsync, &hits, HIT_BUFFER_BYTES, stream)
                                  : api.call(api.cuMemAlloc_v2, &hits, HIT_BUFFER_BYTES);
    if (!allocated) {
        return allocated;
    }
    // Stored before the next call can fail, so that release_slot finds the buffer. The host
    // pointer likewise enters the slot only once its allocation has succeeded.
    slot.device_hits = hits;
    if (auto zeroed = api.call(api.cuMemsetD8Async, hits, static_cast<unsigned char>(0),
                               HIT_BUFFER_BYTES, stream);
        !zeroed) {
        return zeroed;
    }
    void* host = nullptr;
    const unsigned int flags =
        launching == Launching::serial ? CU_MEMHOSTALLOC_WRITECOMBINED : CU_MEMHOSTALLOC_DEFAULT;
    if (auto pinned = api.call(api.cuMemHostAlloc, &host, HIT_BUFFER_BYTES, flags); !pinned) {
        return pinned;
    }
    slot.host_hits = static_cast<std::uint32_t*>(host);
    return {};
}

// What a slot holds, given back; nothing can report a failure from the callers, so each release
// is attempted regardless.
void release_slot(const Driver& api, Slot& slot, bool pooled) {
    // Null or zero marks a part that was never acquired, so a half-filled slot can be released
    // too.
    if (slot.host_hits != nullptr) {
        static_cast<void>(api.call(api.cuMemFreeHost, static_cast<void*>(slot.host_hits)));
    }
    // `pooled` has to be the value the slot was allocated with, as it pairs cuMemFreeAsync with
    // cuMemAllocAsync and cuMemFree with cuMemAlloc.
    if (slot.device_hits != 0) {
        static_cast<void>(pooled ? api.call(api.cuMemFreeAsync, slot.device_hits, CUstream{})
                                 : api.call(api.cuMemFree_v2, slot.device_hits));
    }
    if (slot.done != nullptr) {
        static_cast<void>(api.call(api.cuEventDestroy_v2, slot.done));
    }
    // Clearing the handles makes a second release of the same slot do nothing.
    slot = Slot{};
}

}  // namespace

velmora_runtime::Result<std::uint32_t> Scanner::count() {
    const auto driver = Driver::initialised();
    if (!driver) {
        return std::unexpected(driver.error());
    }
    const Driver& api = **driver;
    int devices = 0;
    if (auto counted = api.call(api.cuDeviceGetCount, &devices); !counted) {
        return std::unexpected(counted.error());
    }
    // The cast below would turn -1 into 4294967295 devices.
    if (devices < 0) {
        return velmora_runtime::fail("cuDeviceGetCount reported a negative device count");
    }
    return static_cast<std::uint32_t>(devices);
}

velmora_runtime::Result<Scanner> Scanner::open(std::uint64_t ordinal, Launching launching) {
    const auto driver = Driver::initialised();
    if (!driver) {
        return std::unexpected(driver.error());
    }
    const Driver& api = **driver;
    const auto device = device_of(api, ordinal);
    if (!device) {
        return std::unexpected(device.error());
    }
    const auto major = attribute(api, *device, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR);
    if (!major) {
        return std::unexpected(major.error());
    }
    const auto minor = attribute(api, *device, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR);
    if (!minor) {
        return std::unexpected(minor.error());
    }
    // The kernel travels as its option text, which open_config maps back with kernel_named.
    // Capability 8.6 passes "specialized"; 8.9 or 9.0 passes "sha256".
    return open_config(ordinal, kernel_text(default_kernel(*major, *minor)), DEFAULT_THREADS,
                       launching);
}

velmora_runtime::Result<Scanner> Scanner::open_config(std::uint64_t ordinal,
                                                      std::string_view kernel,
                                                      std::uint32_t threads, Launching launching) {
    // Both options are checked before the driver is initialised, so a bad one fails without
    // touching a device.
    const auto chosen = kernel_named(kernel);
    if (!chosen) {
        return velmora_runtime::fail("unknown SHA-256 kernel");
    }
    if (!valid_threads(threads)) {
        return velmora_runtime::fail("invalid threads");
    }
    const auto driver = Driver::initialised();
    if (!driver) {
        return std::unexpected(driver.error());
    }
    const Driver& api = **driver;
    const auto device = device_of(api, ordinal);
    if (!device) {
        return std::unexpected(device.error());
    }

    // From here on every handle lives in `state`; returning early releases what it holds.
    auto state = std::make_unique<State>(api, *device);
    state->kernel = *chosen;
    state->kernel_text = std::string(kernel);
    state->threads = threads;
    // The state's destructor takes a null context to mean that nothing was retained, so the
    // pointer is put back to null on failure. After success, each early return below gives the
    // reference back through that destructor.
    if (auto retained = api.call(api.cuDevicePrimaryCtxRetain, &state->context, *device);
        !retained) {
        state->context = nullptr;
        return std::unexpected(retained.error());
    }
    // Loading the module and allocating the buffers act on the calling thread's current context.
    // The context stays current on this thread after the function returns.
    if (auto current = api.call(api.cuCtxSetCurrent, state->context); !current) {
        return std::unexpected(current.error());
    }

    char name[DEVICE_NAME_BYTES] = {};
    if (auto named = api.call(api.cuDeviceGetName, name, DEVICE_NAME_BYTES, *device); !named) {
        return std::unexpected(named.error());
    }
    state->name = name;
    char bus_id[PCI_BUS_ID_BYTES] = {};
    if (auto read = api.call(api.cuDeviceGetPCIBusId, bus_id, PCI_BUS_ID_BYTES, *device); !read) {
        return std::unexpected(read.error());
    }
    state->pci_bus_id = bus_id;
    CUuuid uuid{};
    if (auto read = api.call(api.cuDeviceGetUuid_v2, &uuid, *device); !read) {
        return std::unexpected(read.error());
    }
    state->uuid = uuid_text(uuid);

    {
        // The driver loads modules from files only; the file goes when this block ends.
        const auto image = TemporaryFile::create("velmora-kernels-", kernel_image());
        if (!image) {
            return std::unexpected(image.error());
        }
        if (auto loaded = api.call(api.cuModuleLoad, &state->module, image->path().c_str());
            !loaded) {
            // Keeps the destructor from unloading a module that was not loaded.
            state->module = nullptr;
            return std::unexpected(loaded.error());
        }
    }
    // The driver takes a null-terminated name, so the string must live until the call returns.
    const std::string entry(entry_name(*chosen));
    if (auto found =
            api.call(api.cuModuleGetFunction, &state->function, state->module, entry.c_str());
        !found) {
        return std::unexpected(found.error());
    }

    const auto pools = attribute(api, *device, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED);
    if (!pools) {
        return std::unexpected(pools.error());
    }
    // This and `launching` must be set before the first add_slot, which reads both to choose the
    // kinds of memory. `pooled_hits` must then stay as it is, because the destructor uses it to
    // choose the matching free call for the slots.
    state->pooled_hits = *pools != 0;
    state->launching = launching;
    state->depth = launching == Launching::serial ? 1 : PIPELINE_DEPTH;
    // One slot when serial, PIPELINE_DEPTH when pipelined. If a later slot fails, the ones already
    // added are released with the state.
    while (state->slots.size() < state->depth) {
        if (auto added = state->add_slot(); !added) {
            return std::unexpected(added.error());
        }
    }
    return Scanner(std::move(state));
}

velmora_runtime::Result<void> Scanner::State::add_slot() {
    // The slot is filled in place at the end of the vector. Growing may move the slots, so
    // pointers and references to them do not survive this call, whereas the indices in `in_flight`
    // do.
    slots.emplace_back();
    if (auto allocated = allocate_slot(api, slots.back(), pooled_hits, launching); !allocated) {
        // What the slot got goes back at once: the next batch asks for a whole slot again.
        release_slot(api, slots.back(), pooled_hits);
        // Only complete slots stay in `slots`, so its size can be compared with `depth`.
        slots.pop_back();
        return allocated;
    }
    return {};
}

void Scanner::State::use(Kernel chosen, CUfunction entry) {
    kernel = chosen;
    // The qualifier is needed because the member `kernel_text` hides the function of that name.
    kernel_text = std::string(device::kernel_text(chosen));
    function = entry;
    // The key holds message bytes but not the kernel. If it were kept, a matching message would
    // hand the new entry a block assembled for the old kernel.
    cache_key.reset();
}

velmora_runtime::Result<void> Scanner::select(std::string_view kernel) {
    const auto chosen = kernel_named(kernel);
    if (!chosen) {
        return velmora_runtime::fail("unknown SHA-256 kernel");
    }
    State& s = *state_;
    // A slot in flight keeps the parameter block of its own kernel for an overflow retry, and that
    // block need not fit another kernel's entry.
    if (!s.in_flight.empty()) {
        return velmora_runtime::fail("kernel change with batches in flight");
    }
    if (auto current = s.make_current(); !current) {
        return current;
    }
    // The entry is looked up into a local and the state changes only in `use`, so a failed lookup
    // leaves the previous kernel fully in place.
    CUfunction function = nullptr;
    const std::string entry(entry_name(*chosen));
    if (auto found = s.api.call(s.api.cuModuleGetFunction, &function, s.module, entry.c_str());
        !found) {
        return found;
    }
    s.use(*chosen, function);
    return {};
}

Scanner::State::~State() {
    // Retaining the context is the first acquisition in open_config, so without it there is
    // nothing else to give back.
    if (context == nullptr) {
        return;
    }
    // Nothing can report a failure from here: each release is attempted regardless.
    static_cast<void>(make_current());
    for (CUevent event : timing_events) {
        static_cast<void>(api.call(api.cuEventDestroy_v2, event));
    }
    // Slots go newest first, and before the module and the context. Those still in flight are not
    // waited for here.
    for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) {
        release_slot(api, *slot, pooled_hits);
    }
    if (module != nullptr) {
        static_cast<void>(api.call(api.cuModuleUnload, module));
    }
    // Comes last because the events, buffers and module belong to this context, which may be
    // destroyed when its last reference is dropped.
    static_cast<void>(api.call(api.cuDevicePrimaryCtxRelease_v2, device));
}

// The current context belongs to the thread, not to the scanner, so the driver is asked each time.
// When one thread uses two scanners in turn, each has to switch back to its own context.
velmora_runtime::Result<void> Scanner::State::make_current() const {
    CUcontext current = nullptr;
    if (auto got = api.call(api.cuCtxGetCurrent, &current); !got) {
        return got;
    }
    if (current == context) {
        return {};
    }
    // Replaces the thread's current context and does not restore the earlier one afterwards.
    return api.call(api.cuCtxSetCurrent, context);
}

Scanner::Scanner(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, where State is complete; unique_ptr could not
// delete it from the header alone.
Scanner::Scanner(Scanner&& other) noexcept = default;
// Assigning over an open scanner destroys its old state, which releases that device's handles
// first-hand through ~State.
Scanner& Scanner::operator=(Scanner&& other) noexcept = default;
Scanner::~Scanner() = default;

// The reference points into the heap-allocated state, so it survives a move of the scanner but not
// the end of that state.
const std::string& Scanner::name() const {
    return state_->name;
}

const std::string& Scanner::pci_bus_id() const {
    return state_->pci_bus_id;
}

const std::string& Scanner::uuid() const {
    return state_->uuid;
}

// `use` assigns to this same string, so a reference kept across a successful `select` shows the
// new text.
const std::string& Scanner::kernel() const {
    return state_->kernel_text;
}

std::uint32_t Scanner::threads() const {
    return state_->threads;
}

// Opening leaves this at DEFAULT_BATCH_CAP.
std::uint32_t Scanner::batch_cap() const {
    return state_->batch_cap;
}

double Scanner::measured_rate() const {
    return state_->measured_rate;
}

const std::vector<KernelTiming>& Scanner::timings() const {
    return state_->timings;
}

// Counts queued batches, not slots: it is 0 right after opening although the first slots already
// exist.
std::size_t Scanner::in_flight() const {
    return state_->in_flight.size();
}

std::size_t Scanner::depth() const {
    return state_->depth;
}

}  // namespace velmora_tamberline_cuda::device
