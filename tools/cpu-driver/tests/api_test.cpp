// The stand-in's exported functions called as a program calls the real driver: loaded with
// dlopen, each test in a child process with its own settings.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "kernels/blocks.cuh"
#include "kernels/image.hpp"
#include "velmora_cpu_driver/child_test.hpp"
#include "velmora_cpu_driver/hooks.h"

namespace {

using namespace api_test;

// The pointers are joined into one condition, so a failure says that some function is missing but
// not which one. The handle is asserted first so that a library that failed to load stops the test
// there.
TEST(StandinApi, LibraryExportsEveryFunction) {
    velmora_cpu_driver::expect_in_child({}, [] {
        const Api api;
        ASSERT_NE(api.library, nullptr) << ::dlerror();
        EXPECT_TRUE(api.cuInit && api.cuDeviceGet && api.cuDeviceGetAttribute &&
                    api.cuDeviceGetName && api.cuDevicePrimaryCtxRetain &&
                    api.cuDevicePrimaryCtxRelease_v2 && api.cuCtxGetCurrent &&
                    api.cuCtxSetCurrent && api.cuModuleLoad && api.cuModuleUnload &&
                    api.cuModuleGetFunction && api.cuMemAllocAsync && api.cuMemAlloc_v2 &&
                    api.cuMemFreeAsync && api.cuMemFree_v2 && api.cuMemsetD8Async &&
                    api.cuMemHostAlloc && api.cuMemFreeHost && api.cuLaunchKernel &&
                    api.cuMemcpyDtoHAsync_v2 && api.cuEventCreate && api.cuEventRecord &&
                    api.cuEventSynchronize && api.cuStreamWaitEvent && api.cuStreamSynchronize &&
                    api.cuEventDestroy_v2 && api.cuDeviceGetPCIBusId &&
                    api.cuOccupancyMaxActiveBlocksPerMultiprocessor && api.cuEventElapsedTime &&
                    api.cuDriverGetVersion && api.cuDeviceTotalMem_v2 && api.live);
    });
}

// Each setting is a comma-separated list with one entry per device, in ordinal order.
TEST(StandinApi, DevicesReportTheirConfiguredNamesAndAttributes) {
    velmora_cpu_driver::expect_in_child(
        {{"VELMORA_STANDIN_DEVICES", "2"},
         {"VELMORA_STANDIN_NAMES", "First card,Second"},
         {"VELMORA_STANDIN_CC", "7.5,12.0"},
         {"VELMORA_STANDIN_MEMORY_POOLS", "0,1"}},
        [] {
            const Api api;
            CUdevice device = -1;
            // 3 is CUDA's code for a driver that has not been initialised. The version query below
            // is the exception that answers at this point.
            EXPECT_EQ(api.cuDeviceGet(&device, 0), 3) << "before cuInit";
            int version = 0;
            EXPECT_EQ(api.cuDriverGetVersion(&version), OK) << "answers before cuInit";
            // CUDA encodes a version as major times 1000 plus minor times 10, so 12080 reads as
            // 12.8.
            EXPECT_EQ(version, 12080);
            ASSERT_EQ(api.cuInit(0), OK);
            struct Case {
                int ordinal;
                const char* name;
                int major, minor, pools;
            };
            // The rows restate the settings above: "7.5" must come back as 7 and 5 for ordinal 0,
            // and "12.0" as 12 and 0 for ordinal 1.
            const Case cases[] = {{0, "First card", 7, 5, 0}, {1, "Second", 12, 0, 1}};
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                ASSERT_EQ(api.cuDeviceGet(&device, c.ordinal), OK);
                char name[64];
                ASSERT_EQ(api.cuDeviceGetName(name, sizeof name, device), OK);
                EXPECT_STREQ(name, c.name);
                // Reused for all three queries, and still able to show a call that leaves it
                // untouched, because neighbouring expectations differ: -1, 7, 5, 0 for the first
                // device and -1, 12, 0, 1 for the second.
                int value = -1;
                EXPECT_EQ(api.cuDeviceGetAttribute(&value, 75, device), OK);
                EXPECT_EQ(value, c.major);
                EXPECT_EQ(api.cuDeviceGetAttribute(&value, 76, device), OK);
                EXPECT_EQ(value, c.minor);
                EXPECT_EQ(api.cuDeviceGetAttribute(&value, 115, device), OK);
                EXPECT_EQ(value, c.pools);
                EXPECT_EQ(api.cuDeviceGetAttribute(&value, 1, device), INVALID_VALUE);
                std::size_t memory = 0;
                EXPECT_EQ(api.cuDeviceTotalMem_v2(&memory, device), OK);
                // 24 GiB, or 25769803776 bytes, for both devices, as no setting here gives a size.
                // The cast comes before the shift because the result does not fit in 32 bits.
                EXPECT_EQ(memory, std::size_t{24} << 30);
            }
            // Room for three characters and the terminator: a name that is too long is cut and the
            // call still succeeds.
            char shortened[4];
            EXPECT_EQ(api.cuDeviceGetName(shortened, sizeof shortened, 0), OK);
            EXPECT_STREQ(shortened, "Fir");
            // With two devices the ordinals are 0 and 1, so 2 is the first one out of range. The
            // name query is given it directly and has to check it as well.
            EXPECT_EQ(api.cuDeviceGet(&device, 2), INVALID_DEVICE);
            EXPECT_EQ(api.cuDeviceGetName(shortened, sizeof shortened, 2), INVALID_DEVICE);
        });
}

// Follows one primary context through its reference count: two retains, then two releases, with an
// allocation tried at each stage to see whether work is accepted.
TEST(StandinApi, WorkNeedsAnActiveCurrentContext) {
    velmora_cpu_driver::expect_in_child({}, [] {
        const Api api;
        ASSERT_EQ(api.cuInit(0), OK);
        CUdeviceptr memory = 0;
        EXPECT_EQ(api.cuMemAlloc_v2(&memory, 64), INVALID_CONTEXT) << "no current context";
        CUcontext context = nullptr;
        ASSERT_EQ(api.cuDevicePrimaryCtxRetain(&context, 0), OK);
        CUcontext again = nullptr;
        // The second retain returns the same handle but adds a reference, so two releases are
        // needed below before the context dies.
        ASSERT_EQ(api.cuDevicePrimaryCtxRetain(&again, 0), OK);
        EXPECT_EQ(again, context) << "one primary context per device";
        // Retaining alone does not make a context current on the thread; that takes
        // cuCtxSetCurrent.
        EXPECT_EQ(api.cuMemAlloc_v2(&memory, 64), INVALID_CONTEXT) << "retained, not current";
        ASSERT_EQ(api.cuCtxSetCurrent(context), OK);
        CUcontext current = nullptr;
        EXPECT_EQ(api.cuCtxGetCurrent(&current), OK);
        EXPECT_EQ(current, context);
        ASSERT_EQ(api.cuMemAlloc_v2(&memory, 64), OK);
        ASSERT_EQ(api.cuMemFree_v2(memory), OK);
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
        EXPECT_EQ(api.cuMemAlloc_v2(&memory, 64), OK) << "one reference left";
        EXPECT_EQ(api.cuMemFree_v2(memory), OK);
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
        // Nothing has unset the current context, yet the allocation is refused: being current is
        // not enough once the last reference is gone. The old handle cannot be made current again
        // either, and a further release is an error.
        EXPECT_EQ(api.cuMemAlloc_v2(&memory, 64), INVALID_CONTEXT) << "released";
        EXPECT_EQ(api.cuCtxSetCurrent(context), INVALID_CONTEXT);
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), INVALID_CONTEXT);
        // The address of a local variable is not null but was never a context, so handles have to
        // be checked against the known ones.
        EXPECT_EQ(api.cuCtxSetCurrent(reinterpret_cast<CUcontext>(&memory)), INVALID_CONTEXT);
        api.expect_nothing_live();
    });
}

// Queues a memset, an event and a copy in that order, then waits in two steps to see how far the
// queue has run after each.
TEST(StandinApi, AsynchronousWorkRunsOnlyWhenWaitedFor) {
    velmora_cpu_driver::expect_in_child({}, [] {
        const Api api;
        api.open();
        CUdeviceptr device = 0;
        ASSERT_EQ(api.cuMemAllocAsync(&device, 64, nullptr), OK);
        void* host = nullptr;
        ASSERT_EQ(api.cuMemHostAlloc(&host, 64, 4), OK);
        auto* bytes = static_cast<unsigned char*>(host);
        // Taken before anything is queued, because the contents of newly allocated host memory are
        // not assumed to be zero.
        const std::vector<unsigned char> fresh(bytes, bytes + 64);
        CUevent before_copy = nullptr;
        ASSERT_EQ(api.cuEventCreate(&before_copy, 3), OK);
        ASSERT_EQ(api.cuMemsetD8Async(device, 0x11, 64, nullptr), OK);
        ASSERT_EQ(api.cuEventRecord(before_copy, nullptr), OK);
        ASSERT_EQ(api.cuMemcpyDtoHAsync_v2(host, device, 64, nullptr), OK);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 64), fresh) << "not waited for";
        // Runs the queue only up to the event's place: the memset is done, but the copy was queued
        // after it and must still be waiting.
        ASSERT_EQ(api.cuEventSynchronize(before_copy), OK);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 64), fresh) << "copied after the event";
        // The event was recorded on this same stream and has already been reached, so the wait is
        // accepted and holds nothing up.
        ASSERT_EQ(api.cuStreamWaitEvent(nullptr, before_copy, 0), OK);
        ASSERT_EQ(api.cuStreamSynchronize(nullptr), OK);
        // All 64 bytes can be 0x11 only if the memset ran before the copy.
        EXPECT_EQ(std::count(bytes, bytes + 64, 0x11), 64);

        // Checks the counters while one object of each of these kinds exists, so that the zeros
        // expected at the end mean something.
        VelmoraStandinLive counts{};
        api.live(&counts);
        EXPECT_EQ(counts.contexts, 1);
        EXPECT_EQ(counts.device_allocations, 1);
        EXPECT_EQ(counts.host_allocations, 1);
        EXPECT_EQ(counts.events, 1);
        // Flags other than zero are refused here, even with a valid event.
        EXPECT_EQ(api.cuStreamWaitEvent(nullptr, before_copy, 1), INVALID_VALUE);
        EXPECT_EQ(api.cuEventDestroy_v2(before_copy), OK);
        // The event is gone after the first destroy, so its handle must be recognised as stale.
        EXPECT_EQ(api.cuEventDestroy_v2(before_copy), INVALID_HANDLE);
        EXPECT_EQ(api.cuMemFreeAsync(device, nullptr), OK);
        EXPECT_EQ(api.cuMemFreeHost(host), OK);
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
        api.expect_nothing_live();
    });
}

// The ranges are checked when a call is made, so a bad one is refused by the call itself and not
// by a later synchronisation.
TEST(StandinApi, MemoryCallsCheckTheirRanges) {
    velmora_cpu_driver::expect_in_child({{"VELMORA_STANDIN_MEMORY_POOLS", "0"}}, [] {
        const Api api;
        api.open();
        CUdeviceptr device = 0;
        // With pools switched off the stream-ordered allocation is unsupported, which is why the
        // rest of the test uses cuMemAlloc_v2.
        EXPECT_EQ(api.cuMemAllocAsync(&device, 64, nullptr), NOT_SUPPORTED) << "no pools";
        ASSERT_EQ(api.cuMemAlloc_v2(&device, 64), OK);
        // The lines below go on using `device`, so the refused call must leave the earlier address
        // in place.
        EXPECT_EQ(api.cuMemAlloc_v2(&device, 0), INVALID_VALUE);
        // Twice the size of the device allocation, so the 65-byte copy below can only fail on the
        // device side.
        std::vector<unsigned char> host(128);
        // The allocation is 64 bytes. 65 from its start and 64 from offset 1 both end one byte
        // past it and are refused; 32 from offset 32 ends exactly at 64 and is accepted.
        EXPECT_EQ(api.cuMemsetD8Async(device, 0, 65, nullptr), INVALID_VALUE);
        EXPECT_EQ(api.cuMemsetD8Async(device + 1, 0, 64, nullptr), INVALID_VALUE);
        EXPECT_EQ(api.cuMemsetD8Async(device + 32, 0, 32, nullptr), OK);
        EXPECT_EQ(api.cuMemcpyDtoHAsync_v2(host.data(), device, 65, nullptr), INVALID_VALUE);
        // An ordinary host address, valid memory but in no device allocation.
        const auto not_device = reinterpret_cast<CUdeviceptr>(host.data());
        EXPECT_EQ(api.cuMemcpyDtoHAsync_v2(host.data(), not_device, 4, nullptr), INVALID_VALUE);
        EXPECT_EQ(api.cuMemsetD8Async(device, 0, 4, reinterpret_cast<CUstream>(0x40)),
                  INVALID_HANDLE)
            << "only the default stream exists";
        void* pinned = nullptr;
        EXPECT_EQ(api.cuMemHostAlloc(&pinned, 64, 8), INVALID_VALUE);
        // Memory from a vector did not come from cuMemHostAlloc, so it may not be freed as if it
        // had.
        EXPECT_EQ(api.cuMemFreeHost(host.data()), INVALID_VALUE);
        EXPECT_EQ(api.cuMemFree_v2(device), OK);
        // A second free of device memory is an invalid value, whereas a second event destroy or
        // module unload reports an invalid handle.
        EXPECT_EQ(api.cuMemFree_v2(device), INVALID_VALUE);
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
        api.expect_nothing_live();
    });
}

TEST(StandinApi, ModulesComeFromFatbinFilesAndKeepTheirEntryNames) {
    velmora_cpu_driver::expect_in_child({}, [] {
        const Api api;
        api.open();
        // The length is given explicitly so that the string is exactly these four bytes.
        const std::string magic("\x50\xed\x55\xba", 4);
        // The smallest file the test needs: the magic, a zero byte and one entry name. The other
        // file has the name without the magic, so the two differ in whether they count as an image
        // at all.
        const std::string only_scan =
            write_file("scan-only", magic + std::string(1, '\0') + "velmora_tamberline_scan");
        const std::string not_fatbin = write_file("text", "velmora_tamberline_scan");
        CUmodule module = nullptr;
        // A missing file and a file that is not an image give different codes.
        EXPECT_EQ(api.cuModuleLoad(&module, "/nonexistent/kernels"), FILE_NOT_FOUND);
        EXPECT_EQ(api.cuModuleLoad(&module, not_fatbin.c_str()), INVALID_IMAGE);
        ASSERT_EQ(api.cuModuleLoad(&module, only_scan.c_str()), OK);
        CUfunction function = nullptr;
        EXPECT_EQ(api.cuModuleGetFunction(&function, module, "velmora_tamberline_scan"), OK);
        // The lookup answers from the file's contents: this entry is not named in it, so it is not
        // found.
        EXPECT_EQ(api.cuModuleGetFunction(&function, module, "velmora_tamberline_prepared"),
                  NOT_FOUND);
        // The name without its last letter. A plain substring search would find it in the file, so
        // the whole name has to match.
        EXPECT_EQ(api.cuModuleGetFunction(&function, module, "velmora_tamberline_sca"), NOT_FOUND);
        EXPECT_EQ(api.cuModuleUnload(module), OK);
        EXPECT_EQ(api.cuModuleUnload(module), INVALID_HANDLE);
        // Asks for a name that was found before, so the error can only come from the unloaded
        // module.
        EXPECT_EQ(api.cuModuleGetFunction(&function, module, "velmora_tamberline_scan"),
                  INVALID_HANDLE);
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
        std::filesystem::remove(only_scan);
        std::filesystem::remove(not_fatbin);
        api.expect_nothing_live();
    });
}

// One launch of the scan entry over `grid` blocks of 64 threads; returns the hit buffer.
std::vector<std::uint32_t> launch_scan(const Api& api, CUfunction function, std::uint32_t count,
                                       std::uint8_t target_byte, unsigned grid) {
    // The memset, the launch and the copy are queued in this order and depend on it. The
    // synchronisation then runs them and returns the first failure among them, and only after that
    // is the memory freed.
    CUdeviceptr hits = 0;
    EXPECT_EQ(api.cuMemAlloc_v2(&hits, HIT_WORDS * 4), OK);
    // Word 0 is the hit counter, and it has to start from zero for the count read back to be that
    // of this launch alone.
    EXPECT_EQ(api.cuMemsetD8Async(hits, 0, HIT_WORDS * 4, nullptr), OK);
    queue_scan(api, function, count, grid, hits, target_byte, 64);
    // The queued copy writes into this vector later, so it must keep its size and stay alive until
    // the synchronisation.
    std::vector<std::uint32_t> buffer(HIT_WORDS);
    EXPECT_EQ(api.cuMemcpyDtoHAsync_v2(buffer.data(), hits, HIT_WORDS * 4, nullptr), OK);
    EXPECT_EQ(api.cuStreamSynchronize(nullptr), OK);
    EXPECT_EQ(api.cuMemFree_v2(hits), OK);
    return buffer;
}

// Returns the offsets that were really stored. Word 0 counts all hits, but there are only 256
// slots after it, so a count of 300 is cut to 256 to keep the range inside the buffer.
std::vector<std::uint32_t> stored_offsets(const std::vector<std::uint32_t>& buffer) {
    std::vector<std::uint32_t> offsets(buffer.begin() + 1,
                                       buffer.begin() + 1 + std::min(buffer[0], 256u));
    // Sorted so that a comparison does not depend on the order in which threads stored their hits.
    std::ranges::sort(offsets);
    return offsets;
}

// Covers a launch from both sides: first the hits it produces for known targets, then the faults
// and refusals, which come either from the launch call or from the synchronisation after it.
TEST(StandinApi, LaunchRunsTheKernelOverTheGridWithItsArguments) {
    velmora_cpu_driver::expect_in_child({}, [] {
        const Api api;
        api.open();
        const std::string image = kernel_image_file();
        CUmodule module = nullptr;
        ASSERT_EQ(api.cuModuleLoad(&module, image.c_str()), OK);
        // The file is needed only for the load; the entry lookup and the launches below work
        // without it.
        std::filesystem::remove(image);
        CUfunction scan = nullptr;
        ASSERT_EQ(api.cuModuleGetFunction(&scan, module, "velmora_tamberline_scan"), OK);

        // Every digest is below a target of all ones and none below zero; threads past the
        // count do nothing.
        std::vector<std::uint32_t> expected(100);
        // The offsets 0 to 99, one for each of the 100 nonces.
        std::iota(expected.begin(), expected.end(), 0u);
        // Two blocks of 64 make 128 threads for 100 nonces, so the last 28 must add no hits.
        auto buffer = launch_scan(api, scan, 100, 0xff, 2);
        EXPECT_EQ(buffer[0], 100u);
        EXPECT_EQ(stored_offsets(buffer), expected);
        buffer = launch_scan(api, scan, 100, 0x00, 2);
        EXPECT_EQ(buffer[0], 0u);
        // More hits than slots: the counter keeps counting.
        buffer = launch_scan(api, scan, 300, 0xff, 5);
        // Five blocks of 64 make 320 threads, enough for all 300 nonces. The counter reaches 300
        // although 256 offsets are stored, so a reader can tell that hits were dropped.
        EXPECT_EQ(buffer[0], 300u);
        EXPECT_EQ(stored_offsets(buffer).size(), 256u);

        std::array<std::uint8_t, 116> block{};
        std::uint32_t count = 1;
        // A host address where the kernel expects its hit buffer. The launch call cannot tell,
        // since an argument is just a value to it, so it returns OK and the fault appears when the
        // work runs.
        CUdeviceptr not_device = reinterpret_cast<CUdeviceptr>(block.data());
        void* arguments[] = {block.data(), &count, &not_device};
        EXPECT_EQ(api.cuLaunchKernel(scan, 1, 1, 1, 64, 1, 1, 0, nullptr, arguments, nullptr), OK);
        EXPECT_EQ(api.cuStreamSynchronize(nullptr), ILLEGAL_ADDRESS) << "faults when it runs";
        // Handing out the failure also clears it, so the stream is usable again.
        EXPECT_EQ(api.cuStreamSynchronize(nullptr), OK) << "reported once";
        // This launch and the next two are refused by the call itself: a second grid dimension,
        // 2048 threads in a block, and no argument array.
        EXPECT_EQ(api.cuLaunchKernel(scan, 1, 2, 1, 64, 1, 1, 0, nullptr, arguments, nullptr),
                  INVALID_VALUE);
        EXPECT_EQ(api.cuLaunchKernel(scan, 1, 1, 1, 2048, 1, 1, 0, nullptr, arguments, nullptr),
                  INVALID_VALUE);
        EXPECT_EQ(api.cuLaunchKernel(scan, 1, 1, 1, 64, 1, 1, 0, nullptr, nullptr, nullptr),
                  INVALID_VALUE);
        EXPECT_EQ(api.cuModuleUnload(module), OK);
        // The function belongs to its module, so unloading the module makes this handle invalid
        // too.
        EXPECT_EQ(api.cuLaunchKernel(scan, 1, 1, 1, 64, 1, 1, 0, nullptr, arguments, nullptr),
                  INVALID_HANDLE)
            << "unloaded";
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
        api.expect_nothing_live();
    });
}

// The target is zero, which no digest meets, so a hit in the buffer can only be the fabricated
// one.
TEST(StandinApi, FabricatedHitIsAddedToEveryLaunch) {
    velmora_cpu_driver::expect_in_child({{"VELMORA_STANDIN_FAKE_HIT", "1"}}, [] {
        const Api api;
        api.open();
        const std::string image = kernel_image_file();
        CUmodule module = nullptr;
        ASSERT_EQ(api.cuModuleLoad(&module, image.c_str()), OK);
        std::filesystem::remove(image);
        CUfunction scan = nullptr;
        ASSERT_EQ(api.cuModuleGetFunction(&scan, module, "velmora_tamberline_scan"), OK);
        // Two launches, each with its own buffer, show that the hit is added every time and not
        // just once.
        for (int launch = 0; launch < 2; ++launch) {
            const auto buffer = launch_scan(api, scan, 100, 0x00, 2);
            EXPECT_EQ(buffer[0], 1u);
            // The buffer was zeroed beforehand, so offset 0 looks the same as an unused slot; it
            // is the counter of 1 above that shows a hit was stored.
            EXPECT_EQ(buffer[1], 0u);
        }
        EXPECT_EQ(api.cuModuleUnload(module), OK);
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
    });
}

// Needs no child process or settings, as it looks up names without calling any of the library's
// functions.
TEST(StandinApi, TheLaunchlessVariantReallyLacksTheFunction) {
    void* library = ::dlopen(VELMORA_CPU_DRIVER_NOLAUNCH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    EXPECT_EQ(::dlsym(library, "cuLaunchKernel"), nullptr);
    // A function that should be there is looked up as well, so the null above means that one name
    // is missing and not that lookups fail in general.
    EXPECT_NE(::dlsym(library, "cuModuleGetFunction"), nullptr);
    ::dlclose(library);
}

}  // namespace
