// The reader against the stand-in management library. Every case runs in a child process that
// loads the stand-in build it needs (or none) and sees only its own settings.

#include "health/reader.hpp"

#include <dlfcn.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "health/temperature_limit.hpp"
#include "velmora_nvml_stand_in/child_test.hpp"
#include "velmora_nvml_stand_in/temperature_file.hpp"

namespace velmora_tamberline_cuda::health {

// GoogleTest finds this function by argument-dependent lookup, so a failed comparison shows named
// figures and not raw bytes. It has to stay outside the unnamed namespace below, where that lookup
// would not see it.
void PrintTo(const Reading& reading, std::ostream* out) {
    const auto figure = [out](const char* name, const auto& value) {
        *out << name << '=';
        // A dash marks a figure that is absent, which keeps it apart from one that was read as 0.
        if (value) {
            *out << *value;
        } else {
            *out << '-';
        }
        *out << ' ';
    };
    figure("temperature", reading.temperature_c);
    figure("power", reading.power_w);
    figure("fan", reading.fan_percent);
    figure("clock", reading.sm_clock_mhz);
    figure("clock reasons", reading.clock_reasons);
    figure("pcie replays", reading.pcie_replays);
}

namespace {

using velmora_nvml_stand_in::Environment;
using Readings = std::vector<std::optional<Reading>>;

// A reader for `bus_ids`, failing the test when it cannot be opened.
std::optional<Reader> open_reader(const std::vector<std::string>& bus_ids) {
    auto reader = Reader::open(bus_ids);
    // The streamed text is evaluated only when the check fails, so the error is not asked for on a
    // reader that opened.
    EXPECT_TRUE(reader) << reader.error().chain();
    if (!reader) {
        return std::nullopt;
    }
    // Moving hands the library start held by the reader to the caller; the local object left
    // behind has none to end.
    return std::move(*reader);
}

// The figures of a device of the stand-in that nothing was configured for.
const Reading STANDARD{60, 150.0, 40, 1800, 0, 0};

TEST(HealthReader, ReadsEveryFigureOfEveryGpuInLaneOrderWhateverTheBusIdForm) {
    // The lists go by the library's device index. Only two bus ids are given for three devices,
    // and the third device answers to 0000:03:00.0, which is the first lane below.
    const Environment settings{
        {"VELMORA_STANDIN_DEVICES", "3"},
        {"VELMORA_NVML_BUS_IDS", "00000000:AF:00.0,0000:3b:00.0"},
        {"VELMORA_NVML_TEMPERATURES", "61,72,83"},
        {"VELMORA_NVML_POWERS_MW", "215500,0,300250"},
        {"VELMORA_NVML_FANS", "30,none,100"},
        {"VELMORA_NVML_SM_CLOCKS_MHZ", "1410,1800,2100"},
        {"VELMORA_NVML_CLOCK_REASONS", "0x4,0,0x60"},
        {"VELMORA_NVML_PCIE_REPLAYS", "0,3,12345"},
    };
    velmora_nvml_stand_in::expect_in_child(VELMORA_NVML_STAND_IN, settings, [] {
        // Lanes in another order than the library's devices; the CUDA form, the library's
        // form, a GPU the library does not know, and text that is no bus id.
        auto reader = open_reader(
            {"0000:03:00.0", "0000:af:00.0", "00000000:3B:00.0", "0000:04:00.0", "GPU-1"});
        ASSERT_TRUE(reader);
        // A bus id that is unknown or malformed keeps its place, so lane numbers still match
        // positions in the result.
        EXPECT_EQ(reader->size(), 5u);
        // Lane 0 is the third device, so it gets 83 degrees, and its 300250 mW become 300.25 W.
        // Lane 1 is the first device, with 61 degrees and 215.5 W. Lane 2 is the second device,
        // whose power of 0 is a real figure of 0.0, while its fan setting of none leaves that
        // figure empty.
        const Readings expected{
            Reading{83, 300.25, 100, 2100, 0x60, 12345}, Reading{61, 215.5, 30, 1410, 0x4, 0},
            // The fanless GPU has every figure but the fan speed.
            Reading{72, 0.0, std::nullopt, 1800, 0, 3}, std::nullopt, std::nullopt};
        EXPECT_EQ(reader->read(), expected);
        // A second read must give the same lanes again: the two without a GPU stay empty and do
        // not disturb the others.
        EXPECT_EQ(reader->read(), expected);
    });
}

TEST(HealthReader, SeesTemperaturesChangeWhileRunning) {
    // Created before the child starts and kept until it has ended, since the child's library takes
    // its temperatures from this path.
    const velmora_nvml_stand_in::TemperatureFile file("70,60");
    const Environment settings{{"VELMORA_NVML_DEVICES", "2"},
                               {"VELMORA_NVML_TEMPERATURE_FILE", file.path()}};
    velmora_nvml_stand_in::expect_in_child(VELMORA_NVML_STAND_IN, settings, [&] {
        auto reader = open_reader({"0000:01:00.0", "0000:02:00.0"});
        ASSERT_TRUE(reader);
        // The first GPU goes over an 80 degree limit, stays in the band, and cools down.
        struct Round {
            const char* file;
            unsigned first_c;
            LimitChange change;
        };
        const Round rounds[] = {{"70,60", 70, LimitChange::none},
                                {"85,60", 85, LimitChange::idle},
                                {"78,60", 78, LimitChange::none},
                                {"75,60", 75, LimitChange::resume},
                                {"80,60", 80, LimitChange::idle}};
        // Lives across the rounds because the expected change depends on the state before it: 78
        // changes nothing as the GPU is already idled, and the final 80 idles it again after 75
        // resumed it.
        TemperatureLimit limit(80);
        for (const auto& round : rounds) {
            SCOPED_TRACE(round.file);
            // Written before the read, so a reader that kept an earlier temperature would fail in
            // the second round, where 70 becomes 85.
            file.write(round.file);
            const Readings readings = reader->read();
            // These two checks stop the body before the indexing and dereferencing below could go
            // wrong.
            ASSERT_EQ(readings.size(), 2u);
            ASSERT_TRUE(readings[0] && readings[1]);
            EXPECT_EQ(readings[0]->temperature_c, round.first_c);
            // The second GPU stays at 60 throughout, which shows that a change on one lane does
            // not leak into the other.
            EXPECT_EQ(readings[1]->temperature_c, 60u);
            EXPECT_EQ(limit.observe(readings[0]->temperature_c).change, round.change);
        }
    });
}

TEST(HealthReader, AFailedQueryLeavesOnlyItsFigureOutForThatRound) {
    struct Case {
        const char* failure;
        Reading first;   // the first round
        Reading second;  // the next round
    };
    // Failures are written as function:use:code, with "all" for every use and commas between
    // several. One GPU is read and its figures are queried once a round, so the use number is also
    // the round number. In the row with power use 2 and fan use all, the first round lacks the fan
    // speed and the second lacks both.
    const Case cases[] = {
        {"nvmlDeviceGetTemperature:1:NVML_ERROR_GPU_IS_LOST",
         {std::nullopt, 150.0, 40, 1800, 0, 0},
         STANDARD},
        {"nvmlDeviceGetPowerUsage:1:NVML_ERROR_UNKNOWN",
         {60, std::nullopt, 40, 1800, 0, 0},
         STANDARD},
        {"nvmlDeviceGetFanSpeed:1:NVML_ERROR_TIMEOUT",
         {60, 150.0, std::nullopt, 1800, 0, 0},
         STANDARD},
        {"nvmlDeviceGetClockInfo:1:NVML_ERROR_NO_PERMISSION",
         {60, 150.0, 40, std::nullopt, 0, 0},
         STANDARD},
        {"nvmlDeviceGetTemperature:all:15",
         {std::nullopt, 150.0, 40, 1800, 0, 0},
         {std::nullopt, 150.0, 40, 1800, 0, 0}},
        {"nvmlDeviceGetPowerUsage:2:15,nvmlDeviceGetFanSpeed:all:15",
         {60, 150.0, std::nullopt, 1800, 0, 0},
         {60, std::nullopt, std::nullopt, 1800, 0, 0}},
        // The older name is asked only when the library lacks the current one.
        {"nvmlDeviceGetCurrentClocksEventReasons:1:NVML_ERROR_NOT_SUPPORTED",
         {60, 150.0, 40, 1800, std::nullopt, 0},
         STANDARD},
        {"nvmlDeviceGetPcieReplayCounter:all:NVML_ERROR_NOT_SUPPORTED",
         {60, 150.0, 40, 1800, 0, std::nullopt},
         {60, 150.0, 40, 1800, 0, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        // Uses are counted within a process, so a child for each row lets the numbers start from 1
        // again.
        velmora_nvml_stand_in::expect_in_child(VELMORA_NVML_STAND_IN,
                                               {{"VELMORA_NVML_FAIL", c.failure}}, [&] {
                                                   auto reader = open_reader({"0000:01:00.0"});
                                                   ASSERT_TRUE(reader);
                                                   EXPECT_EQ(reader->read(), Readings{c.first});
                                                   // The same reader is used for the second round: a
                                                   // figure that failed once must return without
                                                   // opening again, and one that keeps failing must
                                                   // stay empty.
                                                   EXPECT_EQ(reader->read(), Readings{c.second});
                                               });
    }
}

TEST(HealthReader, LooksUpAGpuAgainWhenItsLookupFailed) {
    // Lookups: the first GPU's at open (use 1) and the second's (use 2), then the first's again
    // at each read until it is found.
    const Environment settings{{"VELMORA_NVML_DEVICES", "2"},
                               {"VELMORA_NVML_FAIL",
                                "nvmlDeviceGetHandleByPciBusId_v2:1:NVML_ERROR_GPU_IS_LOST,"
                                "nvmlDeviceGetHandleByPciBusId_v2:3:NVML_ERROR_GPU_IS_LOST"}};
    velmora_nvml_stand_in::expect_in_child(VELMORA_NVML_STAND_IN, settings, [] {
        // Opening succeeds although the first lookup fails, because a GPU that cannot be found yet
        // does not make the reader unusable.
        auto reader = open_reader({"0000:01:00.0", "0000:02:00.0"});
        ASSERT_TRUE(reader);
        // Use 3 is the retry made by this read and fails too, so the first lane is empty while the
        // second, found at use 2, already has its figures.
        EXPECT_EQ(reader->read(), (Readings{std::nullopt, STANDARD}));
        // Use 4 has no failure set, so the first GPU is found now and is read in the same round.
        EXPECT_EQ(reader->read(), (Readings{STANDARD, STANDARD}));
        EXPECT_EQ(reader->read(), (Readings{STANDARD, STANDARD}));
    });
}

TEST(HealthReader, ALibraryWithoutAFigureLeavesThatFigureOut) {
    // It knows the clock reasons only by their older name, which is asked instead.
    velmora_nvml_stand_in::expect_in_child(
        VELMORA_NVML_STAND_IN_PARTIAL, {{"VELMORA_NVML_CLOCK_REASONS", "0x20"}}, [] {
            auto reader = open_reader({"0000:01:00.0"});
            ASSERT_TRUE(reader);
            // The partial build gives no power and no replay count, which leaves those two empty.
            // The configured 0x20 still arrives, through the older function name.
            EXPECT_EQ(reader->read(),
                      (Readings{Reading{60, std::nullopt, 40, 1800, 0x20, std::nullopt}}));
        });
}

TEST(HealthReader, OpeningFailsWithAnErrorNamingTheLibrary) {
    struct Case {
        const char* name;
        const char* library;
        Environment settings;
        const char* message;
        std::vector<std::string> causes;
    };
    // The first two rows inject the same failure, once by name and once as 9. They differ in the
    // cause, which ends at the number when the library has no text for it. In the last row the
    // message already says what is wrong, so there is no cause.
    const Case cases[] = {
        {"a start that fails",
         VELMORA_NVML_STAND_IN,
         {{"VELMORA_NVML_FAIL", "nvmlInit_v2:1:NVML_ERROR_DRIVER_NOT_LOADED"}},
         "cannot start the NVIDIA management library libnvidia-ml.so.1",
         {"nvmlInit_v2 failed: NVML error 9: Driver Not Loaded"}},
        {"a start that fails, from a library that cannot describe it",
         VELMORA_NVML_STAND_IN_PARTIAL,
         {{"VELMORA_NVML_FAIL", "nvmlInit_v2:1:9"}},
         "cannot start the NVIDIA management library libnvidia-ml.so.1",
         {"nvmlInit_v2 failed: NVML error 9"}},
        {"a library without a function the reader needs",
         VELMORA_NVML_STAND_IN_NOLOOKUP,
         {},
         "the NVIDIA management library libnvidia-ml.so.1 has no function "
         "nvmlDeviceGetHandleByPciBusId_v2",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora_nvml_stand_in::expect_in_child(c.library, c.settings, [&] {
            // Calls open directly because open_reader would record the expected failure as a
            // failed test.
            const auto reader = Reader::open(std::vector<std::string>{"0000:01:00.0"});
            // Must hold before the error is read, since a reader that opened has no error to ask
            // for.
            ASSERT_FALSE(reader);
            EXPECT_EQ(reader.error().message(), c.message);
            EXPECT_EQ(reader.error().causes(), c.causes);
        });
    }
}

TEST(HealthReader, AStartThatFailedOnceCanBeRetried) {
    const Environment settings{{"VELMORA_NVML_FAIL", "nvmlInit_v2:1:NVML_ERROR_DRIVER_NOT_LOADED"}};
    velmora_nvml_stand_in::expect_in_child(VELMORA_NVML_STAND_IN, settings, [] {
        // This open takes use 1 of nvmlInit_v2, the one set to fail. The next open is use 2 and
        // works only if the failed start was not remembered.
        EXPECT_FALSE(Reader::open(std::vector<std::string>{"0000:01:00.0"}));
        auto reader = open_reader({"0000:01:00.0"});
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->read(), Readings{STANDARD});
    });
}

TEST(HealthReader, WithoutTheLibraryOpeningFailsNamingIt) {
    // An installed library could be loaded here, and then the expected load error would not come
    // up.
    if (velmora_nvml_stand_in::system_library_present()) {
        GTEST_SKIP() << "this machine has a management library installed";
    }
    velmora_nvml_stand_in::expect_in_child("", {}, [] {
        const auto reader = Reader::open(std::vector<std::string>{"0000:01:00.0"});
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().message(),
                  "cannot load the NVIDIA management library libnvidia-ml.so.1");
        // The loader's reason, without the library's name a second time.
        ASSERT_EQ(reader.error().causes().size(), 1u);
        EXPECT_EQ(reader.error().causes()[0],
                  "cannot open shared object file: No such file or directory");
    });
}

TEST(HealthReader, EachReaderHoldsOneStartUntilItIsDestroyed) {
    velmora_nvml_stand_in::expect_in_child(VELMORA_NVML_STAND_IN, {}, [] {
        // RTLD_NOLOAD gives a handle only for a library that is already in the process. The
        // function found is therefore the one the readers use, and it acts on the same count of
        // starts.
        const auto shutdown = reinterpret_cast<nvmlReturn_t (*)()>(
            ::dlsym(::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_NOLOAD), "nvmlShutdown"));
        ASSERT_NE(shutdown, nullptr);
        {
            auto first = open_reader({"0000:01:00.0"});
            ASSERT_TRUE(first);
            // Declared outside the inner block so that it outlives the reader it takes over, and
            // its end is set by the explicit reset.
            std::optional<Reader> moved;
            {
                auto second = open_reader({"0000:01:00.0"});
                ASSERT_TRUE(second);
                moved.emplace(std::move(*second));
                second.reset();  // a moved-from reader holds no start
                EXPECT_EQ(moved->read(), Readings{STANDARD});
                // Starts so far: first makes 1, second makes 2, and the move and the reset of the
                // emptied reader leave it at 2. This reset brings it to 1. Had the emptied reader
                // ended a start as well, the count would now be 0 and the first reader could not
                // read.
                moved.reset();
            }
            // The first reader's start is still there.
            EXPECT_EQ(first->read(), Readings{STANDARD});
        }
        // Both starts ended: there is none left to shut down.
        EXPECT_EQ(shutdown(), 1);
    });
}

}  // namespace
}  // namespace velmora_tamberline_cuda::health
