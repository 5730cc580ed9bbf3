// What a scanner acquires and gives back: the temporary kernel image file, the driver's
// contexts, modules, buffers and events, on success and after a failure at any step; and driver
// failures reported with their code and description.

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/scanner.hpp"
#include "device_test_support.hpp"
#include "kernels/image.hpp"
#include "velmora_cpu_driver/hooks.hpp"

namespace {

using namespace device_test;
using velmora_tamberline_cuda::device::Scanner;

// The tail of a report for error 46. What stands before it is the name of the driver call that
// failed, which the fault sweep below cuts out.
constexpr const char* DEVICE_UNAVAILABLE =
    " failed: CUDA_ERROR_DEVICE_UNAVAILABLE (46): CUDA-capable device(s) is/are busy or "
    "unavailable";

// One way to open device 0. The name labels the test trace, and threads has no effect when kernel
// is null.
struct Opening {
    const char* name;
    const char* kernel;  // null: Scanner::open chooses
    std::uint32_t threads;
};

velmora_runtime::Result<Scanner> open_with(const Opening& opening) {
    return opening.kernel == nullptr ? Scanner::open(0)
                                     : Scanner::open_config(0, opening.kernel, opening.threads);
}

// TMPDIR points into a directory of the test's own, so whatever file the scanner writes there can
// be seen, and a leftover from one opening would also show up in the next one.
TEST(ScannerImageFile, TheLoadedImageIsTheEmbeddedOneAndItsFileIsGone) {
    TempDir temp;
    in_standin({{"TMPDIR", temp.path()}}, [&] {
        const auto embedded = velmora_tamberline_cuda::kernel_image();
        const Opening openings[] = {
            {"default", nullptr, 0}, {"sha256", "sha256", 64}, {"prepared", "prepared", 256}};
        for (const Opening& opening : openings) {
            SCOPED_TRACE(opening.name);
            {
                // The inner scope ends the scanner's life before the check for live resources
                // below it.
                const auto scanner = open_with(opening);
                ASSERT_TRUE(scanner) << scanner.error().report();
                // The scanner is still open here: the file has to go once the module is loaded,
                // not when the scanner closes.
                EXPECT_TRUE(temp.entries().empty());
                const auto image = velmora_cpu_driver::last_loaded_image();
                ASSERT_TRUE(image);
                // A search from the back that may start only at position 0 is a starts-with test.
                // The added slash keeps a sibling directory whose name merely begins the same from
                // matching.
                EXPECT_EQ(image->path.rfind(temp.path() + "/", 0), 0u) << image->path;
                // Read and write for the owner, nothing for group and others.
                EXPECT_EQ(image->mode, 0600u);
                // The sizes must agree before the bytes are compared: std::equal with three
                // iterators reads as many embedded bytes as the loaded image has.
                ASSERT_EQ(image->bytes.size(), embedded.size());
                EXPECT_TRUE(std::equal(image->bytes.begin(), image->bytes.end(),
                                       reinterpret_cast<const unsigned char*>(embedded.data())));
            }
            expect_nothing_live();
        }
    });
}

// Fails one named step of the opening per case. Whatever was acquired before that step has to be
// given back by the failed open itself, because no scanner exists whose destructor could do it.
TEST(ScannerImageFile, IsGoneAfterEveryFailedOpening) {
    TempDir temp;
    struct Case {
        const char* failure;
        const char* error;
    };
    // A failure is written as function, number of the call, and error: cuModuleLoad:1 makes the
    // first cuModuleLoad fail. The expected text repeats the function and adds the code and its
    // description.
    const Case cases[] = {
        {"cuModuleLoad:1:CUDA_ERROR_INVALID_IMAGE",
         "cuModuleLoad failed: CUDA_ERROR_INVALID_IMAGE (200): device kernel image is invalid"},
        {"cuModuleGetFunction:1:CUDA_ERROR_NOT_FOUND",
         "cuModuleGetFunction failed: CUDA_ERROR_NOT_FOUND (500): named symbol not found"},
        {"cuEventCreate:1:CUDA_ERROR_OUT_OF_MEMORY",
         "cuEventCreate failed: CUDA_ERROR_OUT_OF_MEMORY (2): out of memory"},
        {"cuMemHostAlloc:1:CUDA_ERROR_OUT_OF_MEMORY",
         "cuMemHostAlloc failed: CUDA_ERROR_OUT_OF_MEMORY (2): out of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        in_standin({{"TMPDIR", temp.path()}, {"VELMORA_STANDIN_FAIL", c.failure}}, [&] {
            const auto scanner = Scanner::open(0);
            ASSERT_FALSE(scanner);
            EXPECT_EQ(scanner.error().report(), c.error);
            EXPECT_TRUE(temp.entries().empty());
            expect_nothing_live();
        });
    }
}

// The directory below temp is not created, so the opening fails at the image file. The message is
// compared literally, but of the cause beneath it only the presence, which leaves the wording of
// the system's error open.
TEST(ScannerImageFile, AnUnusableTemporaryDirectoryIsAnIoError) {
    TempDir temp;
    const std::string missing = temp.path() + "/missing";
    in_standin({{"TMPDIR", missing}}, [&] {
        const auto scanner = Scanner::open(0);
        ASSERT_FALSE(scanner);
        EXPECT_EQ(scanner.error().message(), "cannot find the temporary directory");
        EXPECT_EQ(scanner.error().causes().size(), 1u);
        expect_nothing_live();
    });
}

// Drops the scanner on return, whether it opened or not, so the caller's checks for leftovers see
// the state after its destruction.
velmora_runtime::Result<void> open_only(const Opening& opening) {
    const auto scanner = open_with(opening);
    if (!scanner) {
        return std::unexpected(scanner.error());
    }
    return {};
}

// Opens for the pipeline, tunes to the fastest kernel, queues two batches and collects them.
velmora_runtime::Result<void> run_pipeline(const Opening& opening) {
    // Unlike open_with, this passes the kernel on without a null check, so an opening meant for
    // the pipeline must name one.
    auto scanner = Scanner::open_config(0, opening.kernel, opening.threads,
                                        velmora_tamberline_cuda::device::Launching::pipelined);
    if (!scanner) {
        return std::unexpected(scanner.error());
    }
    if (auto tuned =
            scanner->autotune(100000, velmora_tamberline_cuda::device::KernelChoice::fastest);
        !tuned) {
        // Returning here destroys the scanner in the middle of its tuning, which must release the
        // timing resources as well as the opening's.
        return tuned;
    }
    std::mt19937_64 rng(7);
    const Message m = random_message(rng);
    const Target target = target_with_lead(rng, 0x04);
    // Both batches are queued before one is collected. A failure in the second submit therefore
    // destroys the scanner while the first batch is in flight, a path the plain openings do not
    // reach.
    for (const std::uint32_t offset : {0u, 500u}) {
        if (auto submitted = scanner->submit(with_offset(m, offset), target, 500); !submitted) {
            return std::unexpected(submitted.error());
        }
    }
    // Batches come back in the order they were queued, so the same offsets pair each result with
    // its message.
    for (const std::uint32_t offset : {0u, 500u}) {
        const auto result = scanner->collect();
        if (!result) {
            return std::unexpected(result.error());
        }
        // Wrong hits are a test failure, not an error result: returned as an error they would look
        // like the injected driver failure.
        EXPECT_EQ(result->hits, reference_hits(with_offset(m, offset), target, 500));
    }
    return {};
}

// Fails the 1st, 2nd, 3rd ... driver call of an opening (and for the pipeline, of tuning and
// two batches) until it gets through; each failure must come back as that call's error and
// leave nothing behind.
TEST(ScannerFaults, AFailureAtAnyDriverCallOfOpeningReleasesEverything) {
    // One directory serves all runs of the sweep, so a file that a failed run left behind is
    // noticed at once.
    TempDir temp;
    struct Case {
        Opening opening;
        const char* memory_pools;
        std::set<std::string> required_calls;  // each must have been failed once
        // Then tune to the fastest kernel and run two batches through the pipeline.
        bool pipeline = false;
    };
    // Calls that every opening makes, with or without a pipeline. The device memory allocator is
    // missing because it depends on the memory pool setting.
    const std::set<std::string> common = {"cuInit",
                                          "cuDeviceGet",
                                          "cuDevicePrimaryCtxRetain",
                                          "cuCtxSetCurrent",
                                          "cuDeviceGetName",
                                          "cuDeviceGetUuid_v2",
                                          "cuModuleLoad",
                                          "cuModuleGetFunction",
                                          "cuEventCreate",
                                          "cuDeviceGetAttribute",
                                          "cuMemsetD8Async",
                                          "cuMemHostAlloc"};
    // Takes the set by value, so common stays as it is and each case gets its own extended copy.
    auto with = [&](std::set<std::string> calls, const char* extra) {
        calls.insert(extra);
        return calls;
    };
    // Beyond the opening, tuning asks for occupancy and reads elapsed times, and the batches
    // launch, copy back and wait. These calls are reached only when the run goes past the opening.
    std::set<std::string> pipeline = with(common, "cuMemAllocAsync");
    for (const char* call :
         {"cuOccupancyMaxActiveBlocksPerMultiprocessor", "cuEventElapsedTime", "cuLaunchKernel",
          "cuMemcpyDtoHAsync_v2", "cuEventRecord", "cuEventSynchronize", "cuDeviceGetPCIBusId"}) {
        pipeline.insert(call);
    }
    // The pool setting decides the allocator: with 1 the sweep must have failed cuMemAllocAsync,
    // with 0 cuMemAlloc_v2.
    const Case cases[] = {
        {{"default kernel, memory pools", nullptr, 0}, "1", with(common, "cuMemAllocAsync")},
        {{"prepared, no memory pools", "prepared", 64}, "0", with(common, "cuMemAlloc_v2")},
        {{"pipelined, tuned, two batches", "sha256", 128}, "1", pipeline, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opening.name);
        std::set<std::string> failed_calls;
        bool opened = false;
        // Call 1 fails the first driver call, call 2 the second, and so on until a run gets
        // through. The bound of 400 ends the loop if that does not happen, and the check of opened
        // after the loop then fails.
        for (int call = 1; call <= 400 && !opened; ++call) {
            SCOPED_TRACE("driver call " + std::to_string(call));
            const auto reply = in_standin_reply(
                {{"TMPDIR", temp.path()},
                 {"VELMORA_STANDIN_MEMORY_POOLS", c.memory_pools},
                 // One multiprocessor keeps the timing launches small.
                 {"VELMORA_STANDIN_SMS", "1"},
                 {"VELMORA_STANDIN_FAIL_NTH", std::to_string(call) + ":46"}},
                [&]() -> std::string {
                    // Stands for success in the reply. No driver function has this name, so it
                    // cannot be confused with a failed call.
                    std::string failed = "opened";
                    {
                        const auto done =
                            c.pipeline ? run_pipeline(c.opening) : open_only(c.opening);
                        if (!done) {
                            const std::string report = done.error().report();
                            // For "cuInit failed: CUDA_ERROR_DEVICE_UNAVAILABLE (46): ..." the
                            // tail starts at 6, and the first 6 characters, cuInit, become the
                            // reply.
                            const auto at = report.find(DEVICE_UNAVAILABLE);
                            EXPECT_NE(at, std::string::npos) << report;
                            // The tail must also end the report: a cause or note appended after it
                            // would make the sum fall short of the size.
                            EXPECT_EQ(at + std::string(DEVICE_UNAVAILABLE).size(), report.size())
                                << report;
                            // If the tail is missing, the position is npos and the whole report
                            // becomes the reply, so the unexpected text stays visible to the loop
                            // outside.
                            failed = report.substr(0, at);
                        }
                    }
                    EXPECT_TRUE(temp.entries().empty());
                    // The tuning's timing launches vary in number on the functional stand-in,
                    // so a run of the pipeline that got through may have had a release call
                    // failed instead, which leaves the driver holding what it could not
                    // release: its success path is checked by the lifetime tests.
                    if (failed != "opened" || !c.pipeline) {
                        expect_nothing_live();
                    }
                    return failed;
                });
            ASSERT_TRUE(reply);
            if (*reply == "opened") {
                opened = true;
            } else {
                // A function called several times is failed once per call but stands in the set
                // once.
                failed_calls.insert(*reply);
            }
        }
        EXPECT_TRUE(opened);
        // Guards the sweep itself: if an opening stopped making one of these calls, the loop would
        // still end in success and say nothing about that step.
        for (const auto& call : c.required_calls) {
            EXPECT_TRUE(failed_calls.contains(call)) << call << " was never failed";
        }
    }
}

// Each case opens normally and fails a call made later, so the error has to travel through scan
// rather than through open.
TEST(ScannerFaults, ADriverFailureInAScanComesBackWithCodeAndDescription) {
    struct Case {
        const char* failure;
        const char* error;
    };
    // The opening clears the hit buffer with the first memset; the scan's is the second.
    const Case cases[] = {
        {"cuLaunchKernel:1:CUDA_ERROR_LAUNCH_FAILED",
         "cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED (719): unspecified launch failure"},
        {"cuMemsetD8Async:2:CUDA_ERROR_ILLEGAL_ADDRESS",
         "cuMemsetD8Async failed: CUDA_ERROR_ILLEGAL_ADDRESS (700): an illegal memory access was "
         "encountered"},
        {"cuMemcpyDtoHAsync_v2:1:CUDA_ERROR_LAUNCH_TIMEOUT",
         "cuMemcpyDtoHAsync_v2 failed: CUDA_ERROR_LAUNCH_TIMEOUT (702): the launch timed out and "
         "was terminated"},
        {"cuEventRecord:1:CUDA_ERROR_INVALID_HANDLE",
         "cuEventRecord failed: CUDA_ERROR_INVALID_HANDLE (400): invalid resource handle"},
        {"cuEventSynchronize:1:CUDA_ERROR_LAUNCH_FAILED",
         "cuEventSynchronize failed: CUDA_ERROR_LAUNCH_FAILED (719): unspecified launch failure"},
        {"cuCtxGetCurrent:1:CUDA_ERROR_DEINITIALIZED",
         "cuCtxGetCurrent failed: CUDA_ERROR_DEINITIALIZED (4): driver shutting down"},
        {"cuLaunchKernel:2:CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES",
         "cuLaunchKernel failed: CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES (701): too many resources "
         "requested for launch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        in_standin({{"VELMORA_STANDIN_FAIL", c.failure}}, [&] {
            {
                // The scanner is not tuned, so no timing launch comes before the scans and the
                // call numbers in the cases count the scans' own launches: cuLaunchKernel:1 hits
                // the first scan, cuLaunchKernel:2 the second.
                auto scanner = Scanner::open_config(0, "specialized", 128);
                ASSERT_TRUE(scanner) << scanner.error().report();
                std::mt19937_64 rng(91);
                const Message m = random_message(rng);
                const Target target = target_with_lead(rng, 0x08);
                // The failure hits the first or the second scan; the other one succeeds.
                std::vector<std::string> errors;
                // Both scans use the same scanner, which checks that a failed scan leaves it able
                // to run the next one with correct hits.
                for (int scan = 0; scan < 2; ++scan) {
                    const auto result = scanner->scan(m, target, 300);
                    if (!result) {
                        errors.push_back(result.error().report());
                    } else {
                        EXPECT_EQ(result->hits, reference_hits(m, target, 300));
                    }
                }
                // Comparing the whole list demands exactly one error. None would mean the failure
                // was swallowed, two that it stuck to the scanner.
                EXPECT_EQ(errors, std::vector<std::string>{c.error});
            }
            expect_nothing_live();
        });
    }
}

// Two scanners share device 0 and a third has device 1, so a release that mixes up owners changes
// the counts.
TEST(ScannerLifetime, DestructionReleasesEveryDriverResource) {
    in_standin({{"VELMORA_STANDIN_DEVICES", "2"}}, [] {
        std::mt19937_64 rng(101);
        const Message m = random_message(rng);
        const Target target = target_with_lead(rng, 0x10);
        {
            auto a = Scanner::open_config(0, "prepared", 128);
            auto b = Scanner::open_config(0, "specialized", 64);
            auto c = Scanner::open_config(1, "sha256", 256);
            ASSERT_TRUE(a && b && c);
            const VelmoraStandinLive live = velmora_cpu_driver::live_resources();
            // Three contexts for two devices: each scanner holds its own retain of the primary
            // context, also where two share a device, and has to give back just that one.
            EXPECT_EQ(live.contexts, 3);
            EXPECT_EQ(live.modules, 3);
            EXPECT_EQ(live.device_allocations, 3);
            EXPECT_EQ(live.host_allocations, 3);
            EXPECT_EQ(live.events, 3);
            // The scans put the buffers and events to use first, so the release is tested after
            // work and not only after an opening.
            for (auto* scanner : {&*a, &*b, &*c}) {
                ASSERT_TRUE(scanner->scan(m, target, 100));
            }
            // Moving hands the resources over; assigning over a scanner releases its own.
            Scanner moved = std::move(*a);
            // At this point moved holds what a opened. The assignment must release that and take
            // over b's resources, which leaves b's and c's: 3 - 1 = 2 modules. The emptied a and b
            // must release nothing when the scope ends.
            moved = std::move(*b);
            EXPECT_EQ(velmora_cpu_driver::live_resources().modules, 2);
            // The target of the assignment has to work with what it took over, here b's
            // specialized kernel at 64 threads.
            const auto result = moved.scan(m, target, 100);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->hits, reference_hits(m, target, 100));
        }
        expect_nothing_live();
    });
}

TEST(ScannerLifetime, APipelinedScannerReleasesItsSlotsWithBatchesStillInFlight) {
    // Device buffers from a pool and from the plain allocator are given back in different ways, so
    // both are run.
    for (const char* pools : {"1", "0"}) {
        SCOPED_TRACE(std::string("memory pools ") + pools);
        in_standin({{"VELMORA_STANDIN_MEMORY_POOLS", pools}}, [] {
            std::mt19937_64 rng(103);
            const Message m = random_message(rng);
            const Target target = target_with_lead(rng, 0x10);
            {
                auto scanner = Scanner::open_config(
                    0, "specialized", 128, velmora_tamberline_cuda::device::Launching::pipelined);
                ASSERT_TRUE(scanner) << scanner.error().report();
                const VelmoraStandinLive live = velmora_cpu_driver::live_resources();
                EXPECT_EQ(live.device_allocations, 2) << "one hit buffer per slot";
                EXPECT_EQ(live.host_allocations, 2);
                EXPECT_EQ(live.events, 2);
                // Two batches fill the two slots and neither is collected. The scope then ends,
                // and the destructor has to deal with work that may still write to the buffers it
                // frees.
                ASSERT_TRUE(scanner->submit(m, target, 2000));
                ASSERT_TRUE(scanner->submit(with_offset(m, 2000), target, 2000));
            }
            expect_nothing_live();
        });
    }
}

// A tuned pipeline gets its further slots as batches need them: one whose buffers cannot be had
// fails that batch alone, gives back what it got, and the next batch tries again.
TEST(ScannerLifetime, APipelineSlotThatCannotBeAllocatedFailsOnlyItsBatch) {
    // The opening allocates two slots' host buffers; the third is the tuned pipeline's first own.
    in_standin(
        {{"VELMORA_STANDIN_MODE", "timed"},
         {"VELMORA_STANDIN_SMS", "10"},
         {"VELMORA_STANDIN_FAIL", "cuMemHostAlloc:3:CUDA_ERROR_OUT_OF_MEMORY"}},
        [] {
            {
                auto scanner = Scanner::open_config(
                    0, "sha256", 128, velmora_tamberline_cuda::device::Launching::pipelined);
                ASSERT_TRUE(scanner) << scanner.error().report();
                // Tuning raises the depth beyond the two slots of the opening. With keep only the
                // kernel in use is timed, which fixes the number of timing events counted at the
                // end.
                ASSERT_TRUE(scanner->autotune(velmora_tamberline_cuda::device::MAX_BATCH_COUNT,
                                              velmora_tamberline_cuda::device::KernelChoice::keep));
                // With more than three slots allowed, the third batch cannot be refused for want
                // of depth, so the refusal below is due to the allocation.
                ASSERT_GT(scanner->depth(), 3u);
                std::mt19937_64 rng(105);
                const Message m = random_message(rng);
                const Target target = target_with_lead(rng, 0x10);
                // These two batches use the slots the opening made and need no new buffers, so the
                // injected failure has not struck yet.
                ASSERT_TRUE(scanner->submit(m, target, 100));
                ASSERT_TRUE(scanner->submit(with_offset(m, 100), target, 100));
                const VelmoraStandinLive before = velmora_cpu_driver::live_resources();
                const auto refused = scanner->submit(with_offset(m, 200), target, 100);
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error().report(),
                          "cuMemHostAlloc failed: CUDA_ERROR_OUT_OF_MEMORY (2): out of memory");
                // The refused batch does not count as in flight, and the two before it are
                // untouched.
                EXPECT_EQ(scanner->in_flight(), 2u);
                const VelmoraStandinLive after = velmora_cpu_driver::live_resources();
                // Events and host buffers must be back to the earlier counts at once. The device
                // buffer is left out here because its release may still be waiting in the stream.
                EXPECT_EQ(after.events, before.events);
                EXPECT_EQ(after.host_allocations, before.host_allocations);
                // The same batch again. The setting fails the third host allocation alone, so the
                // fourth succeeds and the slot is complete.
                ASSERT_TRUE(scanner->submit(with_offset(m, 200), target, 100));
                EXPECT_EQ(scanner->in_flight(), 3u);
                // The device buffer's asynchronous release has run once the stream got there.
                ASSERT_TRUE(scanner->discard());
                const VelmoraStandinLive three = velmora_cpu_driver::live_resources();
                EXPECT_EQ(three.device_allocations, 3);
                EXPECT_EQ(three.host_allocations, 3);
                EXPECT_EQ(three.events, 3 + 2) << "three slots', two to time the one kernel";
            }
            expect_nothing_live();
        });
}

// Makes one of the two allocators fail. If the opening still succeeds, it did not call that one;
// if it reports the failure, it did.
TEST(ScannerLifetime, UsesTheMemoryPoolOnlyWhereTheDeviceHasOne) {
    struct Case {
        const char* pools;
        const char* failure;
        const char* error;  // empty: the opening succeeds
    };
    // A single pool value covers the device being opened. In the last case the list gives device 0
    // no pool and device 1 one, so opening device 0 must use cuMemAlloc_v2: the question is asked
    // of the device, not of the driver as a whole.
    const Case cases[] = {
        {"1", "cuMemAlloc_v2:1:2", ""},
        {"1", "cuMemAllocAsync:1:2",
         "cuMemAllocAsync failed: CUDA_ERROR_OUT_OF_MEMORY (2): out of "
         "memory"},
        {"0", "cuMemAllocAsync:1:2", ""},
        {"0", "cuMemAlloc_v2:1:2",
         "cuMemAlloc_v2 failed: CUDA_ERROR_OUT_OF_MEMORY (2): out of "
         "memory"},
        {"0,1", "cuMemAlloc_v2:1:2",
         "cuMemAlloc_v2 failed: CUDA_ERROR_OUT_OF_MEMORY (2): out of "
         "memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pools) + " " + c.failure);
        in_standin({{"VELMORA_STANDIN_MEMORY_POOLS", c.pools}, {"VELMORA_STANDIN_FAIL", c.failure}},
                   [&] {
                       {
                           const auto scanner = Scanner::open(0);
                           if (std::string(c.error).empty()) {
                               ASSERT_TRUE(scanner) << scanner.error().report();
                           } else {
                               ASSERT_FALSE(scanner);
                               EXPECT_EQ(scanner.error().report(), c.error);
                           }
                       }
                       expect_nothing_live();
                   });
    }
}

TEST(ScannerLifetime, ADriverWithoutTheLaunchFunctionIsRefusedAtFirstUse) {
    in_standin({}, [] {
        // Loaded first, the variant is what the binding's later load by name finds.
        ASSERT_NE(::dlopen(VELMORA_NOLAUNCH_DRIVER, RTLD_NOW | RTLD_LOCAL), nullptr);
        const std::string error =
            "the CUDA driver library libcuda.so.1 has no function "
            "cuLaunchKernel";
        // Both entry points are asked in turn and must give the same report: the first refusal may
        // not leave a half-bound driver that the second use takes for a working one.
        const auto count = Scanner::count();
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error().report(), error);
        const auto scanner = Scanner::open(0);
        ASSERT_FALSE(scanner);
        EXPECT_EQ(scanner.error().report(), error);
    });
}

}  // namespace
