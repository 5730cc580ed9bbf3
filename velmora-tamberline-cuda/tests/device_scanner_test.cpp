// The scanner on the CPU stand-in driver: kernel choice, batch caps, the precompute cache, hit
// overflow, and every hit checked against OpenSSL.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/scanner.hpp"
#include "device_test_support.hpp"

namespace {

using namespace device_test;
using velmora_tamberline_cuda::device::DEFAULT_BATCH_CAP;
using velmora_tamberline_cuda::device::KERNEL_TEXTS;
using velmora_tamberline_cuda::device::KernelChoice;
using velmora_tamberline_cuda::device::Launching;
using velmora_tamberline_cuda::device::MAX_BATCH_COUNT;
using velmora_tamberline_cuda::device::pipeline_depth;
using velmora_tamberline_cuda::device::Scanner;
using velmora_tamberline_cuda::device::tuned_batch;

// Written in 64 bits, since the value is one more than a 32-bit word can hold. The tests subtract
// from it to place a low word just before the wrap.
constexpr std::uint64_t TWO_32 = std::uint64_t{1} << 32;
// The balanced form of each kernel. The tests tell them apart by one trait: sha256 carries from
// the low nonce word into W11, the other two stop at the end of the low word.
const char* const KERNELS[] = {"sha256", "prepared", "specialized"};

// Throws instead of using a fatal assertion, because those return without a value and this
// function must return a scanner. An exception ends the test with the error's report as its
// message.
Scanner open_or_fail(const char* kernel, std::uint32_t threads = 128,
                     Launching launching = Launching::serial) {
    auto scanner = Scanner::open_config(0, kernel, threads, launching);
    if (!scanner) {
        throw std::runtime_error(scanner.error().report());
    }
    return std::move(*scanner);
}

// Scans and checks the result against OpenSSL over the covered range; every hit re-hashes below
// the target.
void expect_scan(Scanner& scanner, const Message& m, const Target& target, std::uint32_t count,
                 std::uint32_t expected_covered) {
    // A scan may cover less than it was asked to, so the expected length is a parameter of its own
    // and not taken from count.
    const auto result = scanner.scan(m, target, count);
    // A fatal failure leaves this helper only; the calling test goes on with its next scan.
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(result->covered, expected_covered);
    // The reference runs over what the scanner says it covered, so a shortened batch is held to
    // its own range. Comparing the lists also fixes the order of the hits and rules out
    // duplicates.
    EXPECT_EQ(result->hits, reference_hits(m, target, result->covered));
    for (const std::uint32_t hit : result->hits) {
        EXPECT_LT(digest(with_offset(m, hit)), target) << "offset " << hit;
    }
}

// Each setting lists one value per device in ordinal order: device 0 is Alpha with capability 8.6,
// device 1 is Beta with 8.9. Of these four only 8.6 gets the specialized kernel.
TEST(ScannerOpen, ChoosesTheKernelByComputeCapability) {
    in_standin({{"VELMORA_STANDIN_DEVICES", "4"},
                {"VELMORA_STANDIN_CC", "8.6,8.9,7.5,8.0"},
                {"VELMORA_STANDIN_NAMES", "Alpha,Beta,Gamma,Delta"}},
               [] {
                   struct Case {
                       std::uint64_t ordinal;
                       const char* name;
                       const char* kernel;
                   };
                   const Case cases[] = {{0, "Alpha", "specialized"},
                                         {1, "Beta", "sha256"},
                                         {2, "Gamma", "sha256"},
                                         {3, "Delta", "sha256"}};
                   for (const Case& c : cases) {
                       SCOPED_TRACE(c.name);
                       const auto scanner = Scanner::open(c.ordinal);
                       ASSERT_TRUE(scanner) << scanner.error().report();
                       EXPECT_EQ(scanner->name(), c.name);
                       EXPECT_EQ(scanner->kernel(), c.kernel);
                       // An untuned scanner has 128 threads per block and the default cap;
                       // autotune replaces the cap later.
                       EXPECT_EQ(scanner->threads(), 128u);
                       EXPECT_EQ(scanner->batch_cap(), DEFAULT_BATCH_CAP);
                   }
               });
}

// The identifiers contain leading zeros, a run of zeros and bytes of ff, so a byte printed without
// its padding or with a sign shows up as a different text.
TEST(ScannerOpen, GivesTheDeviceIdentifierAsTheVendorsToolsPrintIt) {
    const std::string first = "GPU-0123abcd-4567-89ef-0a1b-2c3d4e5f6789";
    const std::string second = "GPU-ffffffff-ffff-ffff-ffff-000000000000";
    in_standin({{"VELMORA_STANDIN_DEVICES", "2"}, {"VELMORA_STANDIN_UUIDS", first + "," + second}},
               [&] {
                   for (const auto& [ordinal, uuid] :
                        {std::pair<std::uint64_t, std::string>{0, first}, {1, second}}) {
                       const auto scanner = Scanner::open(ordinal);
                       ASSERT_TRUE(scanner) << scanner.error().report();
                       EXPECT_EQ(scanner->uuid(), uuid);
                   }
               });
}

TEST(ScannerOpen, RefusesBadOptionsBeforeTouchingTheDevice) {
    // The driver would fail at once: the option checks must come first.
    in_standin({{"VELMORA_STANDIN_FAIL", "cuInit:1:100"}}, [] {
        struct Case {
            const char* kernel;
            std::uint32_t threads;
            const char* error;
        };
        // The first case is wrong in both options and must report the kernel, which fixes the
        // order of the checks. The other names are near misses: other case, a trailing space,
        // underscores, or scan, where only the exact text with a hyphen counts. From sha256-plain
        // on the names are valid and the block size is at fault.
        const Case cases[] = {
            {"SHA256", 96, "unknown SHA-256 kernel"},
            {"SHA256", 128, "unknown SHA-256 kernel"},
            {"", 128, "unknown SHA-256 kernel"},
            {"specialized ", 128, "unknown SHA-256 kernel"},
            {"scan", 128, "unknown SHA-256 kernel"},
            {"specialized_plain", 128, "unknown SHA-256 kernel"},
            {"specialized-Plain", 128, "unknown SHA-256 kernel"},
            {"plain", 128, "unknown SHA-256 kernel"},
            {"scan-aggressive", 128, "unknown SHA-256 kernel"},
            {"sha256-plain", 96, "invalid threads"},
            {"sha256", 96, "invalid threads"},
            {"prepared", 0, "invalid threads"},
            {"specialized", 512, "invalid threads"},
            {"sha256", 32, "invalid threads"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.kernel) + "/" + std::to_string(c.threads));
            const auto scanner = Scanner::open_config(0, c.kernel, c.threads);
            ASSERT_FALSE(scanner);
            EXPECT_EQ(scanner.error().report(), c.error);
        }
    });
}

TEST(ScannerOpen, AcceptsEveryKernelAndBlockSize) {
    in_standin({{"VELMORA_STANDIN_CC", "7.5"}}, [] {
        // Three kernels, each balanced, plain and aggressive, make nine. The loop below would pass
        // over a shorter table without complaint, hence the check.
        ASSERT_EQ(KERNEL_TEXTS.size(), 9u);
        for (const std::string_view text : KERNEL_TEXTS) {
            const std::string kernel(text);
            for (const std::uint32_t threads : {64u, 128u, 256u}) {
                SCOPED_TRACE(kernel + "/" + std::to_string(threads));
                const auto scanner = Scanner::open_config(0, kernel, threads);
                ASSERT_TRUE(scanner) << scanner.error().report();
                // The capability of 7.5 would make Scanner::open choose sha256; a kernel named by
                // the caller has to win over that choice.
                EXPECT_EQ(scanner->kernel(), kernel);
                EXPECT_EQ(scanner->threads(), threads);
                EXPECT_TRUE(scanner->timings().empty()) << "nothing timed before autotune";
            }
        }
    });
}

TEST(ScannerOpen, ReportsAnOrdinalWithoutDevice) {
    in_standin({{"VELMORA_STANDIN_DEVICES", "2"}}, [] {
        // 2 is the first ordinal past the two devices. 2^40 has its low 32 bits clear, so cut down
        // to an int it would become 0 and open an existing device; it must be refused before it is
        // narrowed.
        for (const std::uint64_t ordinal : {std::uint64_t{2}, std::uint64_t{1} << 40}) {
            SCOPED_TRACE(ordinal);
            const auto scanner = Scanner::open(ordinal);
            ASSERT_FALSE(scanner);
            EXPECT_EQ(scanner.error().report(),
                      "cuDeviceGet failed: CUDA_ERROR_INVALID_DEVICE (101): invalid device "
                      "ordinal");
        }
    });
}

// Timed stand-in devices of 10 multiprocessors: at 128 threads per block 12 blocks are resident,
// so a wave is 15,360 nonces (at 64 threads: 16 blocks, 10,240 nonces).
const Settings TIMED_DEVICE{{"VELMORA_STANDIN_MODE", "timed"},
                            {"VELMORA_STANDIN_SMS", "10"},
                            {"VELMORA_STANDIN_RATES", "1e9/2e9/3e9"}};

TEST(ScannerAutotune, SizesLaunchesInWholeWavesByTheMeasuredRate) {
    in_standin(TIMED_DEVICE, [] {
        struct Case {
            const char* name;
            const char* kernel;
            std::uint32_t threads;
            KernelChoice choice;
            std::uint32_t batch;
            const char* tuned_kernel;
            double rate;
            std::uint64_t wave;
        };
        // At 3e9 nonces/s the 4 ms target holds 12e6 nonces, which is 781.25 waves of 15,360, so
        // 781 waves or 11,996,160 nonces. A limit of 1,000,000 leaves 65 waves, 998,400 nonces. A
        // limit of 15,359 is less than one wave and is used as it stands.
        const Case cases[] = {
            {"the fastest of three", "sha256", 128, KernelChoice::fastest, MAX_BATCH_COUNT,
             "specialized", 3e9, 15360},
            {"the kernel kept", "sha256", 128, KernelChoice::keep, MAX_BATCH_COUNT, "sha256", 1e9,
             15360},
            {"the kept kernel at 64 threads", "prepared", 64, KernelChoice::keep, MAX_BATCH_COUNT,
             "prepared", 2e9, 10240},
            {"--batch caps it", "sha256", 128, KernelChoice::fastest, 1000000, "specialized", 3e9,
             15360},
            {"--batch of one wave", "sha256", 128, KernelChoice::fastest, 15360, "specialized", 3e9,
             15360},
            {"--batch under one wave is taken whole", "sha256", 128, KernelChoice::fastest, 15359,
             "specialized", 3e9, 15360},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Scanner scanner = open_or_fail(c.kernel, c.threads);
            ASSERT_TRUE(scanner.autotune(c.batch, c.choice));
            EXPECT_EQ(scanner.kernel(), c.tuned_kernel);
            EXPECT_EQ(scanner.threads(), c.threads);
            // The rate is a measurement, not a copy of the setting, so it is allowed 5 percent.
            // The cap is therefore checked against the rate measured and not against the nominal
            // one.
            EXPECT_NEAR(scanner.measured_rate(), c.rate, c.rate * 0.05);
            EXPECT_EQ(scanner.batch_cap(), tuned_batch(scanner.measured_rate(), c.wave, c.batch));
            EXPECT_LE(scanner.batch_cap(), c.batch);
            // Below one wave the cap is the limit itself and no multiple of the wave, so the
            // remainder is checked for the other cases only.
            if (c.batch >= c.wave) {
                EXPECT_EQ(scanner.batch_cap() % c.wave, 0u) << scanner.batch_cap();
            }
            // The tuned kernel scans as any other.
            std::mt19937_64 rng(17);
            const Message m = random_message(rng);
            const auto result = scanner.scan(m, target_with_lead(rng, 0x10), 1000);
            ASSERT_TRUE(result) << result.error().report();
            EXPECT_EQ(result->covered, 1000u);
        }
    });
}

// The timing picks among all entries of the image, balanced, plain and aggressive alike, and
// keeps the ranking; a kept kernel is the only one timed.
TEST(ScannerAutotune, ChoosesTheFastestOfEveryEntryAndRanksThem) {
    struct Case {
        const char* name;
        const char* rates;
        KernelChoice choice;
        // The ranking expected, fastest first, as far as the rates set it apart.
        std::vector<std::pair<std::string, double>> ranking;
    };
    // The leading numbers are the rates of sha256, prepared and specialized, and a variant not
    // named runs at the rate of its family. The settings use the image's entry names, such as
    // scan_plain, while the ranking has the scanner's own, such as sha256-plain. In the tie case
    // the three specialized entries all run at 3e9.
    const Case cases[] = {
        {"a plain entry, as an unsplit integer pipe would favour",
         "1e9/2e9/3e9/specialized_plain=4e9/prepared_aggressive=3.5e9",
         KernelChoice::fastest,
         {{"specialized-plain", 4e9}, {"prepared-aggressive", 3.5e9}, {"specialized", 3e9}}},
        {"an aggressive entry, as full-rate high multiplies would favour",
         "3e9/specialized_aggressive=3.3e9/specialized=3.2e9",
         KernelChoice::fastest,
         {{"specialized-aggressive", 3.3e9}, {"specialized", 3.2e9}, {"sha256", 3e9}}},
        {"a tie goes to the balanced entry, first in the table",
         "2e9/2e9/3e9",
         KernelChoice::fastest,
         {{"specialized", 3e9}}},
        {"--kernel: only the kernel in use is timed",
         "1e9/2e9/3e9/scan_plain=9e9",
         KernelChoice::keep,
         {{"sha256", 1e9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_standin(
            {{"VELMORA_STANDIN_MODE", "timed"},
             {"VELMORA_STANDIN_SMS", "10"},
             {"VELMORA_STANDIN_RATES", c.rates}},
            [&] {
                Scanner scanner = open_or_fail("sha256");
                ASSERT_TRUE(scanner.autotune(MAX_BATCH_COUNT, c.choice));
                const auto& timings = scanner.timings();
                // Nine timings when the fastest is sought, one when the kernel is kept, even
                // though scan_plain at 9e9 would have won in that case.
                ASSERT_EQ(timings.size(), c.choice == KernelChoice::keep ? 1u : 9u);
                EXPECT_EQ(scanner.kernel(), c.ranking.front().first);
                // Exact equality is meant: the scanner's rate is the winner's timing itself and
                // not a second measurement.
                EXPECT_EQ(scanner.measured_rate(), timings.front().rate);
                // Only as many places as the case lists are compared. Those behind them may tie,
                // and their order is not laid down here.
                for (std::size_t i = 0; i < c.ranking.size(); ++i) {
                    SCOPED_TRACE(i);
                    EXPECT_EQ(timings[i].kernel, c.ranking[i].first);
                    // One percent is tight enough to keep neighbours apart: 3.3e9 less one percent
                    // is 3.267e9, 3.2e9 plus one percent is 3.232e9.
                    EXPECT_NEAR(timings[i].rate, c.ranking[i].second, c.ranking[i].second * 0.01);
                }
                // With greater as the order, equal rates next to each other still count as sorted,
                // which the tied entries need.
                EXPECT_TRUE(
                    std::ranges::is_sorted(timings, std::greater<>{},
                                           &velmora_tamberline_cuda::device::KernelTiming::rate));
                // The winner scans as any other.
                std::mt19937_64 rng(19);
                const auto result =
                    scanner.scan(random_message(rng), target_with_lead(rng, 0x10), 500);
                ASSERT_TRUE(result) << result.error().report();
                EXPECT_EQ(result->covered, 500u);
            });
    }
}

// A pipelined scanner holds as many batches as keep PIPELINE_SECONDS of its tuned launches
// queued; waiting for the n-th batch leaves the ones before it ready to collect.
TEST(ScannerAutotune, APipelinedScannerHoldsBatchesForItsQueueTime) {
    in_standin(TIMED_DEVICE, [] {
        struct Case {
            const char* name;
            std::uint32_t batch;
            std::size_t depth;
        };
        // At 3e9 nonces/s 781 waves last 4 ms: 69 of them fill 275 ms, and one more is taken in.
        const Case cases[] = {{"launches of about 4 ms", MAX_BATCH_COUNT, 70},
                              {"launches of 1.536 ms, capped by --batch", 4608000, 181},
                              {"launches of one wave: the most batches", 15360, 256}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Scanner scanner = open_or_fail("sha256", 128, Launching::pipelined);
            // Before tuning the launch time is unknown and the depth is the fixed starting value.
            EXPECT_EQ(scanner.depth(), velmora_tamberline_cuda::device::PIPELINE_DEPTH);
            ASSERT_TRUE(scanner.autotune(c.batch, KernelChoice::fastest));
            const double launch_seconds = scanner.batch_cap() / scanner.measured_rate();
            EXPECT_EQ(scanner.depth(), pipeline_depth(launch_seconds));
            // The check above follows any mistake in pipeline_depth, because it calls the same
            // function; this one compares with a number worked out by hand.
            EXPECT_EQ(scanner.depth(), c.depth);
            // Short launches are held back by the depth limit.
            if (scanner.depth() < velmora_tamberline_cuda::device::MAX_PIPELINE_DEPTH) {
                // One batch is taken off because it counts as the one being collected: those left
                // behind it must still last the whole queue time.
                EXPECT_GE(static_cast<double>(scanner.depth() - 1) * launch_seconds,
                          velmora_tamberline_cuda::device::PIPELINE_SECONDS);
            }
            std::mt19937_64 rng(23);
            Message m = random_message(rng);
            set_low_word(m, 1000);
            // Fills every slot. The low word starts at 1000 and the largest depth of 256 adds at
            // most 25,500, so no batch comes near the end of the low word.
            for (std::size_t i = 0; i < scanner.depth(); ++i) {
                ASSERT_TRUE(scanner.submit(with_offset(m, 100 * i), target_with_lead(rng, 1), 100));
            }
            // Waiting for the last but one leaves a batch that may still be running. Zero, and a
            // number above the batches in flight, have no batch to wait for and must be refused,
            // not block.
            ASSERT_TRUE(scanner.wait(scanner.depth() - 1));
            EXPECT_FALSE(scanner.wait(0));
            EXPECT_FALSE(scanner.wait(scanner.depth() + 1));
            while (scanner.in_flight() > 0) {
                ASSERT_TRUE(scanner.collect());
            }
        }
        // Each scanner has been destroyed at the end of its round, with its grown set of slots.
        expect_nothing_live();
    });
}

TEST(ScannerAutotune, TimesTheHostBodiesOnTheFunctionalStandIn) {
    // Two multiprocessors keep each timing launch to a few thousand nonces.
    in_standin({{"VELMORA_STANDIN_SMS", "2"}}, [] {
        // Without the timed mode the kernel bodies really run on the CPU, so their speed depends
        // on the machine: the rate can be checked for being positive but not for a value.
        Scanner scanner = open_or_fail("prepared");
        ASSERT_TRUE(scanner.autotune(MAX_BATCH_COUNT, KernelChoice::fastest));
        EXPECT_GT(scanner.measured_rate(), 0.0);
        EXPECT_EQ(scanner.batch_cap() % 3072, 0u) << "whole waves of 2 x 12 x 128";
        std::mt19937_64 rng(18);
        Message m = random_message(rng);
        // A start at 77 keeps the 3000 nonces clear of the end of the low word, so a shorter
        // coverage could only come from the tuned cap. That cap is at least one wave of 3072.
        set_low_word(m, 77);
        const Target target = target_with_lead(rng, 0x08);
        expect_scan(scanner, m, target, 3000, 3000);
    });
}

TEST(ScannerPlan, TunedLaunchesAreWholeWavesWithinTheLimits) {
    struct Case {
        double rate;
        std::uint64_t wave;
        std::uint32_t batch;
        std::uint32_t expected;
    };
    // At the target of 4 ms: 6.5e9 nonces/s fill 26e6 nonces, over the 2^24 cap.
    const Case cases[] = {
        {6.5e9, 125952, MAX_BATCH_COUNT, 133 * 125952},
        {1.5e10, 196608, MAX_BATCH_COUNT, 85 * 196608},
        {1e9, 125952, MAX_BATCH_COUNT, 31 * 125952},
        {1e9, 125952, 2000000, 15 * 125952},
        {1e6, 125952, MAX_BATCH_COUNT, 125952},
        {0.0, 125952, MAX_BATCH_COUNT, 125952},
        {std::numeric_limits<double>::quiet_NaN(), 1000, MAX_BATCH_COUNT, 1000},
        {std::numeric_limits<double>::infinity(), 1000, MAX_BATCH_COUNT, 16777000},
        {6.5e9, 125952, 100000, 100000},
        {6.5e9, 125952, UINT32_MAX, 133 * 125952},
        {6.5e9, 0, 5000, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.wave) + " " +
                     std::to_string(c.batch));
        EXPECT_EQ(tuned_batch(c.rate, c.wave, c.batch), c.expected);
    }
}

TEST(ScannerPlan, PipelinesHoldTheirQueueTimeWithinTheLimits) {
    using velmora_tamberline_cuda::device::MAX_PIPELINE_DEPTH;
    using velmora_tamberline_cuda::device::PIPELINE_DEPTH;
    // The launches needed are rounded up before one is added: 0.05 s gives 5.5, so 6 and then 7.
    // At 0.3 s a single launch is longer than the queue time, which makes 1 + 1, the lower limit.
    // Zero and NaN give no finite quotient to use and end at the upper limit, infinity at the
    // lower.
    struct Case {
        double launch_seconds;
        std::size_t depth;
    };
    // 275 ms queued, and one batch more: 3090- and 4090-class launches of 2^24 nonces.
    const Case cases[] = {
        {0.004, 70},
        {0.0025811, 108},
        {0.00111848, 247},
        {0.05, 7},
        {0.3, PIPELINE_DEPTH},
        {0.0001, MAX_PIPELINE_DEPTH},
        {0.0, MAX_PIPELINE_DEPTH},
        {std::numeric_limits<double>::infinity(), PIPELINE_DEPTH},
        {std::numeric_limits<double>::quiet_NaN(), MAX_PIPELINE_DEPTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.launch_seconds);
        EXPECT_EQ(pipeline_depth(c.launch_seconds), c.depth);
    }
}

TEST(ScannerScan, FindsExactlyTheHitsOfACpuScan) {
    in_standin({}, [] {
        struct Case {
            const char* kernel;
            std::uint32_t threads;
            std::uint64_t seed;
            std::uint32_t count;
            std::uint8_t lead;
        };
        // Several counts are one more than a multiple of the block size, 65 at 64 threads, 129 at
        // 128 and 4097 at 256, so the last block has a single nonce to test and its other threads
        // must not report hits beyond the batch. A count of 1 is the smallest batch.
        const Case cases[] = {
            {"sha256", 128, 1, 1, 0xff},
            {"sha256", 64, 2, 65, 0x10},
            {"sha256", 256, 3, 3000, 0x03},
            {"prepared", 64, 4, 1000, 0x08},
            {"prepared", 128, 5, 129, 0x30},
            {"prepared", 256, 6, 4097, 0x02},
            {"specialized", 64, 7, 257, 0x20},
            {"specialized", 128, 8, 5000, 0x01},
            {"specialized", 256, 9, 1, 0xff},
            {"specialized", 128, 10, 2048, 0x04},
            {"sha256-plain", 128, 11, 1500, 0x04},
            {"prepared-plain", 64, 12, 1500, 0x04},
            {"specialized-plain", 256, 13, 1500, 0x04},
            {"sha256-aggressive", 256, 14, 1500, 0x04},
            {"prepared-aggressive", 128, 15, 1500, 0x04},
            {"specialized-aggressive", 64, 16, 1500, 0x04},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.kernel) + " seed " + std::to_string(c.seed));
            std::mt19937_64 rng(c.seed);
            Message m = random_message(rng);
            // Keep the batch inside one run of the low word for every kernel.
            set_low_word(m, static_cast<std::uint32_t>(rng() % (TWO_32 - c.count)));
            const Target target = target_with_lead(rng, c.lead);
            // Every case opens its own scanner, so no cached block from the case before can hide a
            // wrong computation.
            Scanner scanner = open_or_fail(c.kernel, c.threads);
            expect_scan(scanner, m, target, c.count, c.count);
        }
    });
}

// A kernel change keeps the scanner's settings; the new kernel's blocks are its own, even for a
// message the old one had cached.
TEST(ScannerScan, SelectSwitchesToAnyKernelOfTheImage) {
    in_standin({}, [] {
        std::mt19937_64 rng(27);
        Message m = random_message(rng);
        // 300 nonces remain before the low word wraps. The first scan of 200 stays inside them;
        // the later ones of 400 cross the end and so show which kind of kernel is really running.
        set_low_word(m, static_cast<std::uint32_t>(TWO_32 - 300));
        const Target target = target_with_lead(rng, 0x08);
        // 64 threads are not the default, so a switch that fell back to 128 would be noticed
        // below.
        Scanner scanner = open_or_fail("specialized", 64, Launching::pipelined);
        // Fills the cache for this message and target with the specialized kernel's blocks. The
        // scans after each switch use the same pair, so a block kept from the previous kernel
        // would be picked up here if the switch did not drop it.
        expect_scan(scanner, m, target, 200, 200);
        for (const std::string_view kernel : KERNEL_TEXTS) {
            SCOPED_TRACE(kernel);
            ASSERT_TRUE(scanner.select(kernel));
            EXPECT_EQ(scanner.kernel(), kernel);
            EXPECT_EQ(scanner.threads(), 64u);
            // Across 2^32: the low-word kernels stop there, the sha256 ones carry.
            expect_scan(scanner, m, target, 400, kernel.starts_with("sha256") ? 400 : 300);
        }
        // The word is a tuning choice and not a kernel, so it is refused like any unknown name.
        const auto unknown = scanner.select("fastest");
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().report(), "unknown SHA-256 kernel");
        ASSERT_TRUE(scanner.submit(m, target, 100));
        // A batch in flight was launched by the present kernel and may have to be launched again
        // by it if its hits overflow, so the switch has to wait.
        const auto busy = scanner.select("prepared");
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().report(), "kernel change with batches in flight");
        // The last kernel of the table is still selected: neither of the two refused switches may
        // have changed it halfway.
        EXPECT_EQ(scanner.kernel(), "specialized-aggressive");
        ASSERT_TRUE(scanner.discard());
    });
}

TEST(ScannerScan, LowWordKernelsStopAtTheNextMultipleOf2Pow32) {
    in_standin({}, [] {
        std::mt19937_64 rng(21);
        Message m = random_message(rng);
        // Leaves 256 nonces in this run of the low word.
        set_low_word(m, static_cast<std::uint32_t>(TWO_32 - 256));
        const Target target = target_with_lead(rng, 0x10);
        const Message next = with_offset(m, 256);
        // W12 is bytes 48 to 51 and W11 is bytes 44 to 47. 256 further on, W12 has wrapped to 0
        // and the carry has raised W11 by one, which changes its lowest byte, 47. The two checks
        // make sure the helper builds the message this test relies on.
        ASSERT_EQ(next[51], 0);
        ASSERT_NE(next[47], m[47]) << "the next run starts with W11 + 1";
        for (const char* kernel : KERNELS) {
            SCOPED_TRACE(kernel);
            Scanner scanner = open_or_fail(kernel);
            // True for the kernels built on the precomputed round state, which holds for one value
            // of W11 only.
            const bool low_word_only = std::string(kernel) != "sha256";
            // The sha256 kernel carries into W11 and covers everything.
            expect_scan(scanner, m, target, 1000, low_word_only ? 256 : 1000);
            // The next run has a new W11, so cached blocks must be computed afresh.
            expect_scan(scanner, next, target, 1000, 1000);
        }
    });
}

TEST(ScannerScan, NeverPassesTheLargestNonce) {
    in_standin({}, [] {
        struct Case {
            const char* name;
            bool upper_all_ones;
            std::uint32_t low_word;
            std::uint32_t count;
            std::uint32_t covered_sha256;  // the low-word kernels stop at 2^32 anyway
            std::uint32_t covered_low_word;
        };
        // From 2^32 - 16 to 2^32 - 1 there are 16 nonces, and with the upper part all ones the
        // carry has nowhere to go, so sha256 must stop as well. With low word 0 the distance to
        // the wrap is 2^32, which cut to 32 bits would read as 0 and cover nothing. In the last
        // case the carry fits into W11 and sha256 goes on.
        const Case cases[] = {
            {"16 nonces left", true, static_cast<std::uint32_t>(TWO_32 - 16), 1000, 16, 16},
            {"fewer asked than left", true, static_cast<std::uint32_t>(TWO_32 - 16), 10, 10, 10},
            {"the largest count is accepted", true, static_cast<std::uint32_t>(TWO_32 - 16),
             MAX_BATCH_COUNT, 16, 16},
            {"low word 0 leaves 2^32 - 1", true, 0, 1000, 1000, 1000},
            {"one upper byte below 0xFF", false, static_cast<std::uint32_t>(TWO_32 - 16), 1000,
             1000, 16},
        };
        std::mt19937_64 rng(31);
        Message base = random_message(rng);
        const Target target = target_with_lead(rng, 0x20);
        for (const char* kernel : KERNELS) {
            // One scanner takes all the cases in turn, so the limit has to be worked out afresh
            // from each message.
            Scanner scanner = open_or_fail(kernel);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(kernel) + ": " + c.name);
                // Each case starts from the untouched base, otherwise the byte changed in one case
                // would carry over to the next.
                Message m = base;
                set_upper_nonce_all_ones(m);
                if (!c.upper_all_ones) {
                    // Byte 47 is the lowest of W11. One below its maximum, it can take a single
                    // carry.
                    m[47] = 0xfe;
                }
                set_low_word(m, c.low_word);
                const bool low_word_only = std::string(kernel) != "sha256";
                expect_scan(scanner, m, target, c.count,
                            low_word_only ? c.covered_low_word : c.covered_sha256);
            }
        }
    });
}

TEST(ScannerScan, RefusesCountsOutsideTheLimits) {
    in_standin({}, [] {
        std::mt19937_64 rng(41);
        Message m = random_message(rng);
        // Caps would bring any count down to 16: the limits are checked before them.
        set_upper_nonce_all_ones(m);
        set_low_word(m, static_cast<std::uint32_t>(TWO_32 - 16));
        const Target target = target_with_lead(rng, 0x10);
        for (const char* kernel : KERNELS) {
            Scanner scanner = open_or_fail(kernel);
            // Zero, one above the largest count, and the largest value of the type. The same
            // scanner gets all three, so a refusal must not disturb the next call.
            for (const std::uint32_t count : {0u, MAX_BATCH_COUNT + 1, UINT32_MAX}) {
                SCOPED_TRACE(std::string(kernel) + " count " + std::to_string(count));
                const auto result = scanner.scan(m, target, count);
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().report(), "invalid batch count");
            }
        }
    });
}

TEST(ScannerScan, HalvesTheBatchWhileTheHitsOverflowTheSlots) {
    in_standin({}, [] {
        struct Case {
            const char* kernel;
            std::uint32_t threads;
            std::uint64_t seed;
            std::uint32_t count;
            std::uint8_t lead;
        };
        // With a target of all ones nearly every nonce hits: 600 is halved to 300 and then to 150.
        // 513 becomes 256 by integer division, and 256 hits just fill the slots, so it stops
        // there: only more than 256 is an overflow.
        const Case cases[] = {
            {"sha256", 128, 51, 1000, 0x80},     {"prepared", 64, 52, 1000, 0x80},
            {"specialized", 256, 53, 600, 0xff}, {"specialized", 128, 54, 4000, 0x40},
            {"sha256", 64, 55, 513, 0xff},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.kernel) + " seed " + std::to_string(c.seed));
            std::mt19937_64 rng(c.seed);
            Message m = random_message(rng);
            // The range ends before the low word wraps, so a shorter coverage can only come from
            // the overflow.
            set_low_word(m, static_cast<std::uint32_t>(rng() % (TWO_32 - c.count)));
            Target target = target_with_lead(rng, c.lead);
            if (c.lead == 0xff) {
                target.fill(0xff);  // every digest but the largest one hits
            }
            // Half the range again until a launch's hits fit the 256 slots.
            std::uint32_t covered = c.count;
            // Works out the same halving from the reference hits alone, without asking the
            // scanner, and rounds down as it does.
            while (reference_hits(m, target, covered).size() > 256) {
                covered /= 2;
            }
            // Without this a seed whose hits fit at once would let the test pass without a single
            // halving.
            ASSERT_LT(covered, c.count) << "the case must overflow at least once";
            Scanner scanner = open_or_fail(c.kernel, c.threads);
            expect_scan(scanner, m, target, c.count, covered);
        }
    });
}

TEST(ScannerScan, CachedBlocksFollowEveryChangeOfMessageAndTarget) {
    in_standin({}, [] {
        // The byte picks the word: 20 / 4 is W5, 52 / 4 is W13 and 83 / 4 is W20, which lies in
        // the second block. Together the changes reach the state before the nonce word, the rest
        // of block 1, block 2 and the target.
        struct Change {
            const char* name;
            int byte;  // message byte to change, or -1 for a new target
        };
        // A change within the low word keeps the cache; every other one must rebuild or refresh
        // what depends on it.
        const Change changes[] = {
            {"low nonce word", 50}, {"target", -1},           {"miner", 0},
            {"nonce W5", 20},       {"nonce W11", 44},        {"challenge in W13", 52},
            {"low nonce word", 51}, {"challenge in W15", 63}, {"challenge in W20", 83},
            {"target", -1},
        };
        for (const char* kernel : KERNELS) {
            // Seeded anew for each kernel, so all three go through the same messages, targets and
            // changes.
            std::mt19937_64 rng(61);
            Message m = random_message(rng);
            // The low word's bytes are 00 00 03 e8 and the changes touch only the last two, so it
            // stays at 65,535 or less and 500 nonces fit in every step.
            set_low_word(m, 1000);
            Target target = target_with_lead(rng, 0x10);
            Scanner scanner = open_or_fail(kernel);
            expect_scan(scanner, m, target, 500, 500);
            // The changes add up on one scanner. Each scan differs from the one before in a single
            // byte or in the target, so wrong hits point to the one cached part that was not
            // refreshed.
            for (const Change& change : changes) {
                SCOPED_TRACE(std::string(kernel) + ": " + change.name);
                if (change.byte < 0) {
                    target = target_with_lead(rng, 0x10);
                } else {
                    // Adds 1 to 255 modulo 256, so the byte is sure to change; adding 0 or 256
                    // would leave it as it was and test nothing.
                    m[change.byte] = static_cast<std::uint8_t>(m[change.byte] + 1 + rng() % 255);
                }
                expect_scan(scanner, m, target, 500, 500);
            }
        }
    });
}

TEST(ScannerScan, ReportsTheFabricatedHitThatFailsTheCpuRecheck) {
    in_standin({{"VELMORA_STANDIN_FAKE_HIT", "1"}}, [] {
        std::mt19937_64 rng(71);
        const Message m = random_message(rng);
        Target target{};  // 2^-24: no real hit in this batch
        target[3] = 0x01;
        // Makes sure the batch has no real hit, so that whatever the scanner returns below is the
        // fabricated one.
        ASSERT_TRUE(reference_hits(m, target, 1000).empty());
        for (const char* kernel : KERNELS) {
            SCOPED_TRACE(kernel);
            Scanner scanner = open_or_fail(kernel);
            const auto result = scanner.scan(m, target, 1000);
            ASSERT_TRUE(result) << result.error().report();
            // The scanner passes the device's hit on as it got it. Telling it from a real one is
            // up to the caller, who has to hash the nonce again as the next check does.
            EXPECT_EQ(result->hits, std::vector<std::uint32_t>{0});
            EXPECT_GE(digest(m), target);
        }
    });
}

// One batch the test queued: where it starts, what it asked, what the scanner said it covers.
struct Queued {
    // A copy, since the test moves its own message on to the next batch before this one is
    // collected.
    Message message;
    std::uint32_t covers;
};

TEST(ScannerPipeline, BatchesInFlightFindExactlyTheHitsOfACpuScan) {
    in_standin({}, [] {
        for (const char* kernel : KERNELS) {
            SCOPED_TRACE(kernel);
            std::mt19937_64 rng(111);
            Message m = random_message(rng);
            // Crosses a multiple of 2^32 on the way: the low-word kernels stop there and the
            // next batch needs fresh precomputed blocks while the previous one is in flight.
            set_low_word(m, static_cast<std::uint32_t>(TWO_32 - 2500));
            const Target target = target_with_lead(rng, 0x06);
            Scanner scanner = open_or_fail(kernel, 128, Launching::pipelined);
            // An untuned pipeline has two slots, which is why the loop below keeps at most two
            // batches queued.
            ASSERT_EQ(scanner.depth(), 2u);
            std::deque<Queued> queued;
            std::vector<std::uint32_t> covered;
            // The next batch starts after what the scanner said it covers and not after what was
            // asked. With the count instead, the nonces cut off at the end of the low word would
            // be skipped.
            const auto submit = [&](std::uint32_t count) {
                const auto covers = scanner.submit(m, target, count);
                ASSERT_TRUE(covers) << covers.error().report();
                queued.push_back({m, *covers});
                covered.push_back(*covers);
                m = with_offset(m, *covers);
            };
            const std::uint32_t counts[] = {700, 1000, 300, 1, 1200, 999, 64, 500};
            // One batch goes ahead so that each round of the loop can add a second before it
            // collects the first.
            submit(counts[0]);
            // Runs one round more than there are counts left to queue: the last round only
            // collects, and eight submits meet eight collects.
            for (std::size_t i = 1; i <= std::size(counts); ++i) {
                if (i < std::size(counts)) {
                    submit(counts[i]);
                    EXPECT_EQ(scanner.in_flight(), 2u);
                }
                const auto result = scanner.collect();
                ASSERT_TRUE(result) << result.error().report();
                // The oldest batch is the one collected, so the front of the queue belongs to this
                // result. It is copied because the entry is removed next.
                const Queued batch = queued.front();
                queued.pop_front();
                EXPECT_EQ(result->covered, batch.covers);
                EXPECT_EQ(result->hits, reference_hits(batch.message, target, batch.covers))
                    << "batch " << i - 1;
            }
            EXPECT_EQ(scanner.in_flight(), 0u);
            // 700 + 1000 + 300 + 1 leave 499 before 2^32: the low-word kernels stop there.
            const bool low_word_only = std::string(kernel) != "sha256";
            // After 700, 1000, 300 and 1 the low word has 2500 - 2001 = 499 nonces left, so a
            // request for 1200 is cut there by the low-word kernels and the next batch starts at
            // low word 0. The counts after it are unaffected.
            EXPECT_EQ(covered, (std::vector<std::uint32_t>{
                                   700, 1000, 300, 1, low_word_only ? 499u : 1200u, 999, 64, 500}));
        }
    });
}

TEST(ScannerPipeline, AnOverflowedBatchIsHalvedWhileTheNextOneKeepsItsHits) {
    in_standin({}, [] {
        std::mt19937_64 rng(121);
        Message first = random_message(rng);
        set_low_word(first, 1000);
        Target target{};
        target.fill(0xff);  // every digest but the largest one hits
        // Starts 1000 further on, where the first batch was meant to end. When that one is cut to
        // 250, the nonces from 250 to 999 belong to neither batch, so a caller has to go by the
        // covered count and queue them again.
        const Message second = with_offset(first, 1000);
        for (const char* kernel : KERNELS) {
            SCOPED_TRACE(kernel);
            Scanner scanner = open_or_fail(kernel, 128, Launching::pipelined);
            ASSERT_TRUE(scanner.submit(first, target, 1000));
            ASSERT_TRUE(scanner.submit(second, target, 200));
            // Halving launches the first batch again while the second is in flight, so the repeat
            // must write to the first batch's own slot.
            const auto halved = scanner.collect();
            ASSERT_TRUE(halved) << halved.error().report();
            EXPECT_EQ(halved->covered, 250u) << "1000, 500, 250: the first that fits 256 slots";
            EXPECT_EQ(halved->hits, reference_hits(first, target, 250));
            const auto next = scanner.collect();
            ASSERT_TRUE(next) << next.error().report();
            EXPECT_EQ(next->covered, 200u);
            // The 200 hits of the second batch fit into the slots and must have survived the
            // relaunches of the first.
            EXPECT_EQ(next->hits, reference_hits(second, target, 200));
        }
    });
}

TEST(ScannerPipeline, DiscardForgetsTheBatchesInFlightAndFreesTheirSlots) {
    in_standin({}, [] {
        std::mt19937_64 rng(131);
        Message m = random_message(rng);
        set_low_word(m, 5);
        const Target target = target_with_lead(rng, 0x20);
        for (const char* kernel : KERNELS) {
            SCOPED_TRACE(kernel);
            Scanner scanner = open_or_fail(kernel, 128, Launching::pipelined);
            ASSERT_TRUE(scanner.submit(m, target, 400));
            ASSERT_TRUE(scanner.submit(with_offset(m, 400), target, 400));
            // Both slots are taken, so a third batch is refused and not made to wait, and the two
            // in flight stay as they are.
            const auto full = scanner.submit(with_offset(m, 800), target, 400);
            ASSERT_FALSE(full);
            EXPECT_EQ(full.error().report(),
                      "no free hit buffer: every slot has a batch in flight");
            // A serial scan needs a slot too and would mix its result with the queued ones, so it
            // is refused until the queue is empty.
            const auto busy = scanner.scan(m, target, 10);
            ASSERT_FALSE(busy);
            EXPECT_EQ(busy.error().report(), "scan with batches in flight");
            ASSERT_TRUE(scanner.discard());
            EXPECT_EQ(scanner.in_flight(), 0u);
            // Nothing is left to collect after the discard: the dropped results must not turn up
            // later as those of another batch.
            const auto none = scanner.collect();
            ASSERT_FALSE(none);
            EXPECT_EQ(none.error().report(), "no batch in flight");
            // Both slots serve again, and a serial scan works between pipelined batches.
            expect_scan(scanner, m, target, 300, 300);
            ASSERT_TRUE(scanner.submit(with_offset(m, 300), target, 333));
            // Had the discarded batches or the serial scan left hits or a count in the slot, they
            // would appear in this result.
            const auto result = scanner.collect();
            ASSERT_TRUE(result);
            EXPECT_EQ(result->hits, reference_hits(with_offset(m, 300), target, 333));
        }
        expect_nothing_live();
    });
}

TEST(ScannerThreads, ScansAndClosesOnAThreadOtherThanTheOpener) {
    // Each scanner must make its own context current: the thread starts with none, and the two
    // scanners alternate on it.
    in_standin({{"VELMORA_STANDIN_DEVICES", "2"}, {"VELMORA_STANDIN_CC", "8.6,7.5"}}, [] {
        // Both are opened on the main thread. Their capabilities, 8.6 and 7.5, give them different
        // kernels, so a launch in the other one's context would not go unnoticed.
        auto first = Scanner::open(0);
        auto second = Scanner::open(1);
        ASSERT_TRUE(first && second);
        std::mt19937_64 rng(81);
        // The worker uses the scanners and the generator by reference without a lock, which holds
        // because the main thread does nothing but wait for it.
        std::thread worker([&] {
            // Three rounds make the context change hands again and again; with a single round, one
            // that was set only at the first use would pass.
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(round);
                Message m = random_message(rng);
                set_low_word(m, 5000);
                const Target target = target_with_lead(rng, 0x08);
                expect_scan(*first, m, target, 700, 700);
                expect_scan(*second, m, target, 700, 700);
            }
            // Moving into locals of the worker makes both destructors run on this thread when the
            // lambda ends. The emptied originals are destroyed on the main thread later and have
            // nothing left to release.
            auto closing = std::move(*first);
            auto also_closing = std::move(*second);
        });
        // The join comes before the check, since the scanners are closed at the very end of the
        // worker.
        worker.join();
        expect_nothing_live();
    });
}

}  // namespace
