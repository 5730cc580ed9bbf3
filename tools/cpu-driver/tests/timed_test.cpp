// The stand-in's device properties (numbering, PCI bus ids, multiprocessors, occupancy), its
// timed mode, the launch that never completes and the statistics file, through the exported
// functions, each test in a child process with its own settings.

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_support.hpp"
#include "velmora_cpu_driver/child_test.hpp"

namespace {

using namespace api_test;
using namespace std::chrono_literals;

// Attribute numbers as passed to cuDeviceGetAttribute; the last constant below is a flag for
// cuEventCreate instead.
constexpr int MULTIPROCESSOR_COUNT = 16;
constexpr int PCI_BUS_ID = 33;
constexpr int PCI_DEVICE_ID = 34;
constexpr int PCI_DOMAIN_ID = 50;
constexpr unsigned BLOCKING_SYNC = 1;

// A loaded kernel image and its entries, on the current context.
struct Kernels {
    CUmodule module = nullptr;
    CUfunction scan = nullptr;
    CUfunction specialized = nullptr;

    // Needs a current context, and leaves unloading the module to the test. The checks are EXPECT
    // because GoogleTest's ASSERT macros return from the function and cannot be used in a
    // constructor. The image file is removed right after the load, so it is not left behind when a
    // later step fails.
    explicit Kernels(const Api& api) {
        const std::string image = kernel_image_file();
        EXPECT_EQ(api.cuModuleLoad(&module, image.c_str()), OK);
        std::filesystem::remove(image);
        EXPECT_EQ(api.cuModuleGetFunction(&scan, module, "velmora_tamberline_scan"), OK);
        EXPECT_EQ(api.cuModuleGetFunction(&specialized, module, "velmora_tamberline_specialized"),
                  OK);
    }
};

// The names of this process's threads.
std::multiset<std::string> thread_names() {
    // A multiset keeps duplicates, so a caller can check that exactly one thread carries a name.
    // Linux cuts thread names to 15 characters, which the names looked up here fit.
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

TEST(StandinDevices, AreNumberedFastestFirstOrByBusId) {
    // What one configured device must report. The major number is the part before the point in
    // VELMORA_STANDIN_CC: 8.9 gives 8 and 7.5 gives 7.
    struct Device {
        const char* name;
        const char* bus_id;
        int domain, bus, device;
        int multiprocessors;
        int major;
    };
    // Configured as A, B, C; only the numbering differs.
    const Device a{"A", "0000:65:00.0", 0, 0x65, 0, 128, 8};
    const Device b{"B", "0000:17:00.0", 0, 0x17, 0, 82, 8};
    const Device c{"C", "00000002:03:1f.0", 2, 3, 0x1f, 68, 7};
    struct Case {
        const char* order;  // CUDA_DEVICE_ORDER, empty: unset
        std::vector<Device> by_ordinal;
    };
    // Fastest first puts C before B because C's best rate counts: its list 1e9/1e9/9e9 reaches
    // 9e9, above B's 6.5e9 and below A's 1.5e10. By bus id the domain is compared before the bus:
    // B (0, 0x17) and A (0, 0x65) come before C, whose bus 3 is lowest but whose domain is 2. With
    // the variable unset the order is the same as fastest first.
    const Case cases[] = {
        {"", {a, c, b}},
        {"FASTEST_FIRST", {a, c, b}},
        {"PCI_BUS_ID", {b, a, c}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("order '") + k.order + "'");
        // Commas separate the devices and slashes the rates within one device, so every list here
        // has three comma-separated parts in the order A, B, C.
        std::vector<std::pair<std::string, std::string>> settings{
            {"VELMORA_STANDIN_DEVICES", "3"},
            {"VELMORA_STANDIN_NAMES", "A,B,C"},
            {"VELMORA_STANDIN_CC", "8.9,8.6,7.5"},
            {"VELMORA_STANDIN_RATES", "1.5e10,6.5e9,1e9/1e9/9e9"},
            {"VELMORA_STANDIN_SMS", "128,82,68"},
            {"VELMORA_STANDIN_PCI_BUS_IDS", "0000:65:00.0,0000:17:00.0,00000002:03:1f.0"},
            {"VELMORA_STANDIN_UUIDS",
             "GPU-65000000-0000-0000-0000-000000000065,GPU-0badc0de-0001-2003-abcd-000000000042,"
             "GPU-02000000-0000-0000-0000-000000000002"}};
        if (*k.order != '\0') {
            settings.emplace_back("CUDA_DEVICE_ORDER", k.order);
        }
        velmora_cpu_driver::expect_in_child(settings, [&] {
            const Api api;
            ASSERT_EQ(api.cuInit(0), OK);
            for (int ordinal = 0; ordinal < 3; ++ordinal) {
                const Device& expected = k.by_ordinal[static_cast<std::size_t>(ordinal)];
                SCOPED_TRACE(ordinal);
                char text[64];
                ASSERT_EQ(api.cuDeviceGetName(text, sizeof text, ordinal), OK);
                EXPECT_STREQ(text, expected.name);
                ASSERT_EQ(api.cuDeviceGetPCIBusId(text, sizeof text, ordinal), OK);
                EXPECT_STREQ(text, expected.bus_id);
                const std::pair<int, int> attributes[] = {
                    {PCI_DOMAIN_ID, expected.domain},
                    {PCI_BUS_ID, expected.bus},
                    {PCI_DEVICE_ID, expected.device},
                    {MULTIPROCESSOR_COUNT, expected.multiprocessors},
                    {75, expected.major}};
                for (const auto& [attribute, value] : attributes) {
                    // Starts at a value no expected attribute has, so a call that returns OK
                    // without writing is noticed.
                    int read = -1;
                    EXPECT_EQ(api.cuDeviceGetAttribute(&read, attribute, ordinal), OK);
                    EXPECT_EQ(read, value) << "attribute " << attribute;
                }
            }
            // Identifiers follow the device, not the ordinal: B's is set, A's and C's come
            // from their bus ids and differ.
            std::array<unsigned char, 16> b_uuid{};
            std::set<std::array<unsigned char, 16>> uuids;
            for (int ordinal = 0; ordinal < 3; ++ordinal) {
                std::array<unsigned char, 16> uuid{};
                ASSERT_EQ(api.cuDeviceGetUuid_v2(uuid.data(), ordinal), OK);
                uuids.insert(uuid);
                // B is found by name because its ordinal depends on the order under test: 2 when
                // fastest first, 0 by bus id.
                if (std::string_view(k.by_ordinal[static_cast<std::size_t>(ordinal)].name) == "B") {
                    b_uuid = uuid;
                }
            }
            EXPECT_EQ(uuids.size(), 3u);
            // The hex digits of B's configured identifier, taken left to right as 16 bytes with
            // the dashes skipped.
            EXPECT_EQ(b_uuid,
                      (std::array<unsigned char, 16>{0x0b, 0xad, 0xc0, 0xde, 0, 1, 0x20, 0x03, 0xab,
                                                     0xcd, 0, 0, 0, 0, 0, 0x42}));
            // With three devices the valid ordinals are 0 to 2, so 3 is the first one past the
            // end.
            EXPECT_EQ(api.cuDeviceGetUuid_v2(b_uuid.data(), 3), INVALID_DEVICE);
            EXPECT_EQ(api.cuDeviceGetUuid_v2(nullptr, 0), INVALID_VALUE);
            // Six bytes hold five characters and the terminator. A longer id is cut and still
            // reported as OK: 0000:65:00.0 becomes "0000:".
            char shortened[6];
            ASSERT_EQ(api.cuDeviceGetPCIBusId(shortened, sizeof shortened, 0), OK);
            EXPECT_EQ(std::string(shortened), std::string(k.by_ordinal[0].bus_id).substr(0, 5));
            EXPECT_EQ(api.cuDeviceGetPCIBusId(shortened, sizeof shortened, 3), INVALID_DEVICE);
            EXPECT_EQ(api.cuDeviceGetPCIBusId(nullptr, 6, 0), INVALID_VALUE);
        });
    }
}

// The expected count is the smallest of three limits, each rounded down. Device 0 has 1536
// threads: blocks of 128 give 12, blocks of 64 would give 24 but stop at 16, and blocks of 1024
// give 1. Device 1 has 1024 threads, so blocks of 96 give 10. At 40 registers per thread the
// registers suffice for 1638 threads, so in these cases the thread limit or the cap of 16 decides.
TEST(StandinDevices, ReportResidentBlocksByThreadsAndRegisters) {
    velmora_cpu_driver::expect_in_child(
        {{"VELMORA_STANDIN_DEVICES", "2"}, {"VELMORA_STANDIN_THREADS_PER_SM", "1536,1024"}}, [] {
            const Api api;
            struct Case {
                int device;
                int block_size;
                int blocks;
            };
            // Threads per multiprocessor, 65,536 registers at 40 per thread, at most 16 blocks.
            const Case cases[] = {{0, 128, 12}, {0, 256, 6}, {0, 64, 16}, {0, 1024, 1},
                                  {1, 128, 8},  {1, 256, 4}, {1, 64, 16}, {1, 96, 10}};
            for (const int device : {0, 1}) {
                // Each device is opened, checked and released before the next one, with its own
                // copy of the module, so the function handles belong to the device being asked.
                api.open(device);
                const Kernels kernels(api);
                for (const Case& c : cases) {
                    // The table mixes both devices; rows for the other one are left to its own
                    // pass.
                    if (c.device != device) {
                        continue;
                    }
                    SCOPED_TRACE(std::to_string(c.device) + "/" + std::to_string(c.block_size));
                    int blocks = -1;
                    EXPECT_EQ(api.cuOccupancyMaxActiveBlocksPerMultiprocessor(
                                  &blocks, kernels.specialized, c.block_size, 0),
                              OK);
                    EXPECT_EQ(blocks, c.blocks);
                }
                // A block of 2048 threads is refused as an invalid value on both devices, rather
                // than answered with zero blocks.
                int blocks = -1;
                EXPECT_EQ(
                    api.cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kernels.scan, 2048, 0),
                    INVALID_VALUE);
                // Unloading the module ends its function handles too: the next query has an
                // acceptable block size and fails on the handle alone.
                EXPECT_EQ(api.cuModuleUnload(kernels.module), OK);
                EXPECT_EQ(
                    api.cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kernels.scan, 128, 0),
                    INVALID_HANDLE);
                EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(device), OK);
            }
            // Runs after both devices were released, so anything left over from either pass is
            // reported here.
            api.expect_nothing_live();
        });
}

// One multiprocessor holding one block of 128 threads: a wave is 128 nonces, and at 1,280 nonces
// per second it lasts 100 ms.
const std::vector<std::pair<std::string, std::string>> SLOW_TIMED_DEVICE{
    {"VELMORA_STANDIN_MODE", "timed"},
    {"VELMORA_STANDIN_RATES", "1280"},
    {"VELMORA_STANDIN_SMS", "1"},
    {"VELMORA_STANDIN_THREADS_PER_SM", "128"}};
constexpr float WAVE_MS = 100.0f;

// Each entry at the rate set for it, so a test can make any entry the fastest.
TEST(StandinTimed, LaunchesRunInWholeWavesAtTheirEntrysRateWhileTheHostGoesOn) {
    // A copy, because the shared settings also serve the statistics test. The rates are replaced
    // by index, so they must stay the second entry of SLOW_TIMED_DEVICE.
    auto settings = SLOW_TIMED_DEVICE;
    // The bare number is the rate for entries without one of their own, and name=rate overrides it
    // for a single entry, named without the common velmora_tamberline_ prefix.
    settings[1] = {"VELMORA_STANDIN_RATES", "1280/specialized_plain=2560/scan_aggressive=640"};
    settings.emplace_back("VELMORA_STANDIN_DEVICES", "2");
    velmora_cpu_driver::expect_in_child(settings, [] {
        const Api api;
        api.open(0);
        // Both devices must have their thread, even though just device 0 has been opened.
        const auto names = thread_names();
        EXPECT_EQ(names.count("standin-gpu0"), 1u);
        EXPECT_EQ(names.count("standin-gpu1"), 1u);
        const Kernels kernels(api);
        CUdeviceptr hits = 0;
        ASSERT_EQ(api.cuMemAlloc_v2(&hits, HIT_WORDS * 4), OK);
        CUevent start = nullptr;
        CUevent end = nullptr;
        ASSERT_EQ(api.cuEventCreate(&start, BLOCKING_SYNC), OK);
        ASSERT_EQ(api.cuEventCreate(&end, BLOCKING_SYNC), OK);
        // The grid is the number of blocks of 128 threads, and as one block runs at a time it
        // equals the number of waves. 129 nonces need two blocks and so last as long as 256 would.
        struct Case {
            const char* name;
            std::uint32_t count;
            unsigned grid;
            float waves;
        };
        // While the first launch of each pair runs, the second one and its events are queued:
        // their times on the device follow from the waves alone.
        const Case cases[] = {
            {"one nonce still takes a wave", 1, 1, 1},
            {"a full wave", 128, 1, 1},
            {"one block past a wave", 129, 2, 2},
            {"three waves", 384, 3, 3},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Taken before anything is queued, so the wait measured below covers the leading
            // one-wave launch as well: 400 ms in the three-wave case.
            const auto queued = std::chrono::steady_clock::now();
            queue_scan(api, kernels.scan, 128, 1, hits);
            // Recorded behind the leading launch, this event marks the moment the measured launch
            // starts on the device, provided that launch is queued before the leading one ends.
            ASSERT_EQ(api.cuEventRecord(start, nullptr), OK);
            queue_scan(api, kernels.scan, c.count, c.grid, hits);
            ASSERT_EQ(api.cuEventRecord(end, nullptr), OK);
            ASSERT_EQ(api.cuEventSynchronize(end), OK);
            // The wait lasted at least as long as the device's work.
            const std::chrono::duration<float, std::milli> waited =
                std::chrono::steady_clock::now() - queued;
            EXPECT_GE(waited.count(), WAVE_MS * (1 + c.waves));
            float elapsed = -1;
            ASSERT_EQ(api.cuEventElapsedTime(&elapsed, start, end), OK);
            // Both events carry device times, so the tolerance can be 0.01 ms although the host's
            // own delays are far larger.
            EXPECT_NEAR(elapsed, WAVE_MS * c.waves, 0.01f);
        }
        struct Entry {
            const char* name;
            float wave_ms;
        };
        // The wave length is 128 nonces divided by the entry's rate: 128/2560 s is 50 ms, 128/640
        // s is 200 ms, and the prepared entry, having no rate of its own, takes the default
        // 128/1280 s, 100 ms.
        const Entry entries[] = {{"velmora_tamberline_specialized_plain", WAVE_MS / 2},
                                 {"velmora_tamberline_scan_aggressive", WAVE_MS * 2},
                                 {"velmora_tamberline_prepared", WAVE_MS}};
        for (const Entry& e : entries) {
            SCOPED_TRACE(e.name);
            CUfunction function = nullptr;
            ASSERT_EQ(api.cuModuleGetFunction(&function, kernels.module, e.name), OK);
            // As large as every entry's parameter block; no hit is written in the timed mode.
            std::array<std::byte, sizeof(velmora_tamberline_cuda::SpecializedBlock)> block{};
            std::uint32_t count = 128;
            // Pointers to the arguments, in the order the kernel takes them: parameter block,
            // nonce count, hit buffer.
            void* arguments[] = {block.data(), &count, &hits};
            // A one-wave launch keeps the device busy while the entry under test is queued, as in
            // the cases above.
            queue_scan(api, kernels.scan, 128, 1, hits);
            ASSERT_EQ(api.cuEventRecord(start, nullptr), OK);
            // One block of 128 threads on the default stream, the same one the events are recorded
            // on, so the launch falls between them.
            ASSERT_EQ(
                api.cuLaunchKernel(function, 1, 1, 1, 128, 1, 1, 0, nullptr, arguments, nullptr),
                OK);
            ASSERT_EQ(api.cuEventRecord(end, nullptr), OK);
            ASSERT_EQ(api.cuEventSynchronize(end), OK);
            float elapsed = -1;
            ASSERT_EQ(api.cuEventElapsedTime(&elapsed, start, end), OK);
            EXPECT_NEAR(elapsed, e.wave_ms, 0.01f);
        }
        // Timing events only.
        CUevent untimed = nullptr;
        // The additional flag bit leaves recording and waiting intact but rules the event out for
        // elapsed times. One such event in the pair is enough for INVALID_HANDLE, even with a
        // valid start.
        ASSERT_EQ(api.cuEventCreate(&untimed, BLOCKING_SYNC | 2), OK);
        ASSERT_EQ(api.cuEventRecord(untimed, nullptr), OK);
        ASSERT_EQ(api.cuEventSynchronize(untimed), OK);
        float elapsed = -1;
        EXPECT_EQ(api.cuEventElapsedTime(&elapsed, start, untimed), INVALID_HANDLE);
        // Events, memory, module and context are all given back before the final check that
        // nothing is live.
        for (CUevent event : {start, end, untimed}) {
            EXPECT_EQ(api.cuEventDestroy_v2(event), OK);
        }
        EXPECT_EQ(api.cuMemFree_v2(hits), OK);
        EXPECT_EQ(api.cuModuleUnload(kernels.module), OK);
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
        api.expect_nothing_live();
    });
}

// The hit buffer starts with a counter, followed by the offsets of the hits. Each case launches
// 100 nonces in the timed mode and compares that counter and, where given, the offsets.
TEST(StandinTimed, WritesNoHitsPlantedHitsOrTheBodiesHits) {
    struct Case {
        const char* hits;
        std::uint8_t target_byte;
        std::uint32_t counter;
        std::vector<std::uint32_t> offsets;
    };
    // A planted list is limited to the launch and keeps its order: of 5, 70, 1000 and 2, the 1000
    // lies beyond 100 nonces and is left out, giving a counter of 3. With "hash" the target
    // decides: a target byte of 0xff accepts all 100 nonces and 0x00 none. Empty offsets mean that
    // just the counter is compared.
    const Case cases[] = {
        {"none", 0xff, 0, {}},
        {"5,70,1000,2", 0xff, 3, {5, 70, 2}},
        {"hash", 0xff, 100, {}},
        {"hash", 0x00, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hits) + " " + std::to_string(c.target_byte));
        velmora_cpu_driver::expect_in_child(
            {{"VELMORA_STANDIN_MODE", "timed"}, {"VELMORA_STANDIN_TIMED_HITS", c.hits}}, [&] {
                const Api api;
                api.open();
                const Kernels kernels(api);
                CUdeviceptr hits = 0;
                ASSERT_EQ(api.cuMemAlloc_v2(&hits, HIT_WORDS * 4), OK);
                // Gives the counter a known start, without which the cases that expect zero hits
                // would read whatever the allocation held.
                ASSERT_EQ(api.cuMemsetD8Async(hits, 0, HIT_WORDS * 4, nullptr), OK);
                queue_scan(api, kernels.scan, 100, 1, hits, c.target_byte);
                std::vector<std::uint32_t> buffer(HIT_WORDS);
                // The copy is queued behind the launch, so the buffer must stay alive and unread
                // until the synchronise below has returned.
                ASSERT_EQ(api.cuMemcpyDtoHAsync_v2(buffer.data(), hits, HIT_WORDS * 4, nullptr),
                          OK);
                ASSERT_EQ(api.cuStreamSynchronize(nullptr), OK);
                EXPECT_EQ(buffer[0], c.counter);
                if (!c.offsets.empty()) {
                    EXPECT_EQ(std::vector<std::uint32_t>(buffer.begin() + 1,
                                                         buffer.begin() + 1 + c.offsets.size()),
                              c.offsets);
                }
                EXPECT_EQ(api.cuMemFree_v2(hits), OK);
                EXPECT_EQ(api.cuModuleUnload(kernels.module), OK);
                EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
            });
    }
}

// The setting counts launches from one: with "2" the first launch completes and the second blocks
// whatever is queued behind it, here the recording of the second event.
TEST(StandinTimed, TheChosenLaunchNeverCompletesInEitherMode) {
    for (const char* mode : {"functional", "timed"}) {
        SCOPED_TRACE(mode);
        velmora_cpu_driver::expect_in_child(
            {{"VELMORA_STANDIN_MODE", mode}, {"VELMORA_STANDIN_HANG", "2"}}, [] {
                const Api api;
                api.open();
                const Kernels kernels(api);
                CUdeviceptr hits = 0;
                ASSERT_EQ(api.cuMemAlloc_v2(&hits, HIT_WORDS * 4), OK);
                CUevent before = nullptr;
                CUevent after = nullptr;
                ASSERT_EQ(api.cuEventCreate(&before, BLOCKING_SYNC), OK);
                ASSERT_EQ(api.cuEventCreate(&after, BLOCKING_SYNC), OK);
                queue_scan(api, kernels.scan, 100, 1, hits);
                ASSERT_EQ(api.cuEventRecord(before, nullptr), OK);
                ASSERT_EQ(api.cuEventSynchronize(before), OK) << "the first launch completes";
                queue_scan(api, kernels.scan, 100, 1, hits);
                ASSERT_EQ(api.cuEventRecord(after, nullptr), OK);
                float elapsed = -1;
                // Asking for the elapsed time does not wait: the second event has been recorded
                // but not reached, so the answer is NOT_READY and the value stays unused.
                EXPECT_EQ(api.cuEventElapsedTime(&elapsed, before, after), NOT_READY);
                // A waiter stays blocked; the child process ends without it.
                auto waited = std::make_shared<std::atomic<bool>>(false);
                std::thread([synchronize = api.cuEventSynchronize, after, waited] {
                    static_cast<void>(synchronize(after));
                    waited->store(true);
                }).detach();
                // Long enough for a wait that wrongly returns to be seen; the first launch, of the
                // same size, has already completed.
                std::this_thread::sleep_for(300ms);
                EXPECT_FALSE(waited->load());
                // Asked again with a thread now waiting, because in the functional mode queued
                // work runs once something waits for it.
                EXPECT_EQ(api.cuEventElapsedTime(&elapsed, before, after), NOT_READY);
            });
    }
}

// The event's handle goes away before its recording has necessarily run. In the functional mode
// the recording is certain to be still queued, as nothing has waited yet; in the timed mode it may
// be under way. Either way the later synchronise has to run it without the handle and leave
// nothing live.
TEST(StandinTimed, AnEventMayBeDestroyedWhileItsRecordingIsQueued) {
    for (const char* mode : {"functional", "timed"}) {
        SCOPED_TRACE(mode);
        velmora_cpu_driver::expect_in_child({{"VELMORA_STANDIN_MODE", mode}}, [] {
            const Api api;
            api.open();
            const Kernels kernels(api);
            CUdeviceptr hits = 0;
            ASSERT_EQ(api.cuMemAlloc_v2(&hits, HIT_WORDS * 4), OK);
            queue_scan(api, kernels.scan, 1000, 8, hits);
            CUevent event = nullptr;
            ASSERT_EQ(api.cuEventCreate(&event, BLOCKING_SYNC), OK);
            ASSERT_EQ(api.cuEventRecord(event, nullptr), OK);
            ASSERT_EQ(api.cuEventDestroy_v2(event), OK);
            EXPECT_EQ(api.cuStreamSynchronize(nullptr), OK);
            EXPECT_EQ(api.cuMemFree_v2(hits), OK);
            EXPECT_EQ(api.cuModuleUnload(kernels.module), OK);
            EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
            api.expect_nothing_live();
        });
    }
}

TEST(StandinTimed, WritesEveryDevicesStatisticsWhenTheLastContextGoes) {
    // Built in the parent, so the process id in the name is the parent's and both processes use
    // the same path.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("velmora-standin-stats-" + std::to_string(::getpid()) + ".json"))
                                 .string();
    // Clears a file left by an earlier process with the same id, which would otherwise make the
    // check for its absence fail.
    std::filesystem::remove(path);
    auto settings = SLOW_TIMED_DEVICE;
    settings.emplace_back("VELMORA_STANDIN_DEVICES", "2");
    settings.emplace_back("VELMORA_STANDIN_STATS", path);
    settings.emplace_back("VELMORA_STANDIN_NAMES", "First,Second");
    velmora_cpu_driver::expect_in_child(settings, [&] {
        const Api api;
        api.open(0);
        CUcontext second = nullptr;
        // Retaining the second device's context does not make it current, so the module, the
        // memory and all launches stay on device 0. It just keeps one more context alive.
        ASSERT_EQ(api.cuDevicePrimaryCtxRetain(&second, 1), OK);
        const Kernels kernels(api);
        CUdeviceptr hits = 0;
        ASSERT_EQ(api.cuMemAlloc_v2(&hits, HIT_WORDS * 4), OK);
        // Two launches back to back, a pause of the host, then a third.
        queue_scan(api, kernels.scan, 128, 1, hits);
        // 200 nonces take two blocks of 128 and so two waves. Queued while the first launch runs,
        // it follows without a gap.
        queue_scan(api, kernels.scan, 200, 2, hits);
        ASSERT_EQ(api.cuStreamSynchronize(nullptr), OK);
        // The queue is empty by now, so this pause becomes the one idle gap expected in the file.
        std::this_thread::sleep_for(50ms);
        queue_scan(api, kernels.scan, 10, 1, hits);
        // No explicit wait follows the third launch; the file must still count it with its full
        // wave of 100 ms.
        EXPECT_EQ(api.cuMemFree_v2(hits), OK);
        EXPECT_EQ(api.cuModuleUnload(kernels.module), OK);
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(0), OK);
        EXPECT_FALSE(std::filesystem::exists(path)) << "device 1 is still in use";
        EXPECT_EQ(api.cuDevicePrimaryCtxRelease_v2(1), OK);
        ASSERT_TRUE(std::filesystem::exists(path));
    });
    std::ifstream file(path);
    // With exceptions turned off, a missing or malformed file yields a discarded value, which is
    // checked below, instead of a throw.
    const auto stats = nlohmann::json::parse(file, nullptr, false);
    // Removed before the first assertion that could end the test, so a failure does not leave the
    // file behind.
    std::filesystem::remove(path);
    ASSERT_FALSE(stats.is_discarded());
    const auto& devices = stats.at("devices");
    ASSERT_EQ(devices.size(), 2u);
    const auto& first = devices[0];
    EXPECT_EQ(first.at("ordinal"), 0);
    EXPECT_EQ(first.at("name"), "First");
    // No bus ids are configured here, so the defaults apply: ordinal 0 gets bus 01 and ordinal 1
    // gets bus 02.
    EXPECT_EQ(first.at("pci_bus_id"), "0000:01:00.0");
    EXPECT_EQ(first.at("mode"), "timed");
    EXPECT_EQ(first.at("launches"), 3);
    // The nonces asked for, 128 + 200 + 10, not the room in the waves, which would be 512.
    EXPECT_EQ(first.at("nonces"), 338);
    // One, two and one waves of 100 ms each.
    EXPECT_NEAR(first.at("busy_seconds").get<double>(), 0.4, 1e-6) << "four waves";
    EXPECT_EQ(first.at("idle_gaps"), 1);
    EXPECT_GE(first.at("idle_gap_longest_seconds").get<double>(), 0.05);
    // With a single gap the mean and the longest are the same value.
    EXPECT_EQ(first.at("idle_gap_mean_seconds"), first.at("idle_gap_longest_seconds"));
    // The span runs from the first start to the last end, so it is the four waves plus the gap, at
    // least 0.45 s.
    EXPECT_NEAR(first.at("span_seconds").get<double>(),
                0.4 + first.at("idle_gap_longest_seconds").get<double>(), 1e-6);
    // A device that was retained but ran nothing still gets its entry, with zero counts.
    const auto& second = devices[1];
    EXPECT_EQ(second.at("name"), "Second");
    EXPECT_EQ(second.at("pci_bus_id"), "0000:02:00.0");
    EXPECT_EQ(second.at("launches"), 0);
    EXPECT_EQ(second.at("idle_gaps"), 0);
}

}  // namespace
