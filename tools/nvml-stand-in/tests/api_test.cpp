// The stand-in's exported functions called as a program calls the real library: loaded with
// dlopen, each test in a child process with its own settings.

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_nvml_stand_in/child_test.hpp"
#include "velmora_nvml_stand_in/temperature_file.hpp"

namespace {

using nvmlReturn_t = int;
using nvmlDevice_t = struct nvmlDevice_st*;

constexpr nvmlReturn_t SUCCESS = 0;
constexpr nvmlReturn_t UNINITIALIZED = 1;
constexpr nvmlReturn_t INVALID_ARGUMENT = 2;
constexpr nvmlReturn_t NOT_SUPPORTED = 3;
constexpr nvmlReturn_t NOT_FOUND = 6;
constexpr nvmlReturn_t GPU_IS_LOST = 15;
constexpr int TEMPERATURE_GPU = 0;
constexpr int CLOCK_GRAPHICS = 0;
constexpr int CLOCK_SM = 1;
// One past the last clock type, so it doubles as the smallest argument that must be refused as
// invalid.
constexpr int CLOCK_COUNT = 4;

// The library's functions with their real signatures, looked up by name.
struct Api {
    // Declared first because members are initialised in declaration order, and each pointer below
    // is looked up through this handle.
    void* library = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);

    // A missing name gives a null pointer, not an error. ExportsEveryFunction is the test that
    // checks for this; the others call the pointers directly.
    template <typename Function>
    Function find(const char* name) const {
        return reinterpret_cast<Function>(::dlsym(library, name));
    }

    // Inside its own initialiser the member's name is already in scope, so decltype takes the
    // signature from the declaration. The type and the cast therefore cannot drift apart; only the
    // name in the string has to be kept in step by hand.
    nvmlReturn_t (*nvmlInit_v2)() = find<decltype(nvmlInit_v2)>("nvmlInit_v2");
    nvmlReturn_t (*nvmlShutdown)() = find<decltype(nvmlShutdown)>("nvmlShutdown");
    const char* (*nvmlErrorString)(nvmlReturn_t) =
        find<decltype(nvmlErrorString)>("nvmlErrorString");
    nvmlReturn_t (*nvmlDeviceGetCount_v2)(unsigned*) =
        find<decltype(nvmlDeviceGetCount_v2)>("nvmlDeviceGetCount_v2");
    nvmlReturn_t (*nvmlDeviceGetHandleByPciBusId_v2)(const char*, nvmlDevice_t*) =
        find<decltype(nvmlDeviceGetHandleByPciBusId_v2)>("nvmlDeviceGetHandleByPciBusId_v2");
    nvmlReturn_t (*nvmlDeviceGetTemperature)(nvmlDevice_t, int, unsigned*) =
        find<decltype(nvmlDeviceGetTemperature)>("nvmlDeviceGetTemperature");
    nvmlReturn_t (*nvmlDeviceGetPowerUsage)(nvmlDevice_t, unsigned*) =
        find<decltype(nvmlDeviceGetPowerUsage)>("nvmlDeviceGetPowerUsage");
    nvmlReturn_t (*nvmlDeviceGetFanSpeed)(nvmlDevice_t, unsigned*) =
        find<decltype(nvmlDeviceGetFanSpeed)>("nvmlDeviceGetFanSpeed");
    nvmlReturn_t (*nvmlDeviceGetClockInfo)(nvmlDevice_t, int, unsigned*) =
        find<decltype(nvmlDeviceGetClockInfo)>("nvmlDeviceGetClockInfo");
    nvmlReturn_t (*nvmlDeviceGetCurrentClocksEventReasons)(nvmlDevice_t, unsigned long long*) =
        find<decltype(nvmlDeviceGetCurrentClocksEventReasons)>(
            "nvmlDeviceGetCurrentClocksEventReasons");
    nvmlReturn_t (*nvmlDeviceGetCurrentClocksThrottleReasons)(nvmlDevice_t, unsigned long long*) =
        find<decltype(nvmlDeviceGetCurrentClocksThrottleReasons)>(
            "nvmlDeviceGetCurrentClocksThrottleReasons");
    nvmlReturn_t (*nvmlDeviceGetPcieReplayCounter)(nvmlDevice_t, unsigned*) =
        find<decltype(nvmlDeviceGetPcieReplayCounter)>("nvmlDeviceGetPcieReplayCounter");

    // Uses EXPECT because ASSERT cannot appear in a function that returns a value. A failed lookup
    // is recorded with its bus id, and the caller goes on with a null handle.
    nvmlDevice_t handle(const char* bus_id) const {
        nvmlDevice_t device = nullptr;
        EXPECT_EQ(nvmlDeviceGetHandleByPciBusId_v2(bus_id, &device), SUCCESS) << bus_id;
        return device;
    }
};

// Runs `body` in a child with a freshly looked-up Api. A process reads its settings once and keeps
// its start count, so each combination of settings needs a process of its own.
void in_child(const velmora_nvml_stand_in::Environment& settings,
              const std::function<void(const Api&)>& body) {
    velmora_nvml_stand_in::expect_in_child(VELMORA_NVML_STAND_IN_LIBRARY, settings, [&] {
        const Api api;
        // Leaves the lambda before `body` could call a function through a null pointer.
        ASSERT_NE(api.library, nullptr) << ::dlerror();
        body(api);
    });
}

// How a child process ends that loads the stand-in with `settings`, starts it and reads the
// first device's temperature: exit status 0 when all went well.
velmora_cpu_driver::Outcome first_temperature_query(
    const velmora_nvml_stand_in::Environment& settings) {
    // The child reports by exit status alone: 2 when the library does not load, 3 when a call is
    // refused. A caller can so tell a refused call from a process ended by a signal.
    return velmora_cpu_driver::in_child(settings, [] {
        // Loaded through the build's own name first. Api then asks for plain libnvidia-ml.so.1,
        // and the dynamic linker returns an object already loaded under that soname without
        // searching for another.
        if (::dlopen(VELMORA_NVML_STAND_IN_LIBRARY, RTLD_NOW | RTLD_LOCAL) == nullptr) {
            return 2;
        }
        const Api api;
        nvmlDevice_t device = nullptr;
        unsigned value = 0;
        // The order matters and && keeps it: the lookup needs a started library and the query
        // needs the handle. The first refusal skips the rest and leads to status 3.
        const bool read =
            api.nvmlInit_v2() == SUCCESS &&
            api.nvmlDeviceGetHandleByPciBusId_v2("0000:01:00.0", &device) == SUCCESS &&
            api.nvmlDeviceGetTemperature(device, TEMPERATURE_GPU, &value) == SUCCESS;
        return read ? 0 : 3;
    });
}

// Only looks at the pointers and calls none of them, so a name missing from the exports shows up
// here as a plain failure and not as a crash.
TEST(StandInApi, ExportsEveryFunction) {
    in_child({}, [](const Api& api) {
        EXPECT_TRUE(api.nvmlInit_v2 && api.nvmlShutdown && api.nvmlErrorString &&
                    api.nvmlDeviceGetCount_v2 && api.nvmlDeviceGetHandleByPciBusId_v2 &&
                    api.nvmlDeviceGetTemperature && api.nvmlDeviceGetPowerUsage &&
                    api.nvmlDeviceGetFanSpeed && api.nvmlDeviceGetClockInfo &&
                    api.nvmlDeviceGetCurrentClocksEventReasons &&
                    api.nvmlDeviceGetCurrentClocksThrottleReasons &&
                    api.nvmlDeviceGetPcieReplayCounter);
    });
}

// Follows the start count through 0, 2, 1 and back to 0, with a call at each stage to show whether
// work is accepted.
TEST(StandInApi, CountsStartsAndRefusesWorkWhenNotStarted) {
    in_child({{"VELMORA_NVML_DEVICES", "2"}}, [](const Api& api) {
        unsigned count = 0;
        // A shutdown refused at zero must leave the count alone. If it went below zero, the two
        // starts that follow would no longer be matched by exactly two shutdowns.
        EXPECT_EQ(api.nvmlShutdown(), UNINITIALIZED);
        EXPECT_EQ(api.nvmlDeviceGetCount_v2(&count), UNINITIALIZED);

        ASSERT_EQ(api.nvmlInit_v2(), SUCCESS);
        ASSERT_EQ(api.nvmlInit_v2(), SUCCESS);
        // Fetched while the library is started, so that the query after the last shutdown fails
        // for the missing start and not for a bad handle.
        const nvmlDevice_t device = api.handle("0000:02:00.0");
        EXPECT_EQ(api.nvmlShutdown(), SUCCESS);
        // Still started once.
        EXPECT_EQ(api.nvmlDeviceGetCount_v2(&count), SUCCESS);
        EXPECT_EQ(count, 2u);
        // The second shutdown matches the second start and brings the count to zero, so from here
        // on queries are refused again.
        EXPECT_EQ(api.nvmlShutdown(), SUCCESS);

        unsigned value = 0;
        EXPECT_EQ(api.nvmlDeviceGetTemperature(device, TEMPERATURE_GPU, &value), UNINITIALIZED);
        EXPECT_EQ(api.nvmlShutdown(), UNINITIALIZED);
        // The texts need no start.
        EXPECT_STREQ(api.nvmlErrorString(UNINITIALIZED), "Uninitialized");
        EXPECT_STREQ(api.nvmlErrorString(NOT_SUPPORTED), "Not Supported");
        // A code outside the table still gets a text, so a caller can print any result without
        // checking it first.
        EXPECT_STREQ(api.nvmlErrorString(123456), "Unknown Error");
    });
}

// The device count comes from VELMORA_STANDIN_DEVICES, as no count of the library's own is set.
// The list names two of the three devices: device 0 is on bus 01, device 1 on bus af, and device 2
// keeps its default, bus 03.
TEST(StandInApi, FindsDevicesByAnyFormOfTheirBusId) {
    const velmora_nvml_stand_in::Environment settings{
        {"VELMORA_STANDIN_DEVICES", "3"},
        {"VELMORA_NVML_BUS_IDS", "0000:01:00.0,00000000:AF:00.0"}};
    in_child(settings, [](const Api& api) {
        ASSERT_EQ(api.nvmlInit_v2(), SUCCESS);
        nvmlDevice_t devices[3] = {api.handle("0000:01:00.0"), api.handle("0000:af:00.0"),
                                   api.handle("00000000:03:00.0")};
        // Handles are compared as pointers: each device has one handle object, so every spelling
        // of an address must lead to the same pointer. A left-out domain or function counts as 0,
        // and the case of hex digits does not matter.
        EXPECT_EQ(api.handle("00000000:01:00.0"), devices[0]);
        EXPECT_EQ(api.handle("01:00.0"), devices[0]);
        EXPECT_EQ(api.handle("0:af:0"), devices[1]);
        EXPECT_EQ(api.handle("03:00.0"), devices[2]);
        EXPECT_NE(devices[0], devices[1]);
        EXPECT_NE(devices[1], devices[2]);

        nvmlDevice_t device = nullptr;
        // Bus 02 would be device 1's default, but the list moved that device to bus af, so the
        // default must no longer be found.
        EXPECT_EQ(api.nvmlDeviceGetHandleByPciBusId_v2("0000:02:00.0", &device), NOT_FOUND);
        // This and the next lookup differ from device 0 in the function or the domain only, which
        // shows that the whole address is compared and not just the bus.
        EXPECT_EQ(api.nvmlDeviceGetHandleByPciBusId_v2("0000:01:00.1", &device), NOT_FOUND);
        EXPECT_EQ(api.nvmlDeviceGetHandleByPciBusId_v2("0001:01:00.0", &device), NOT_FOUND);
        // Text that is no bus id is an invalid argument, while a well-formed id that matches no
        // device is not found.
        EXPECT_EQ(api.nvmlDeviceGetHandleByPciBusId_v2("GPU-0", &device), INVALID_ARGUMENT);
        EXPECT_EQ(api.nvmlDeviceGetHandleByPciBusId_v2(nullptr, &device), INVALID_ARGUMENT);
        EXPECT_EQ(api.nvmlDeviceGetHandleByPciBusId_v2("0000:01:00.0", nullptr), INVALID_ARGUMENT);
        // None of the refused lookups may have written to the output.
        EXPECT_EQ(device, nullptr);
    });
}

// Covers what a query refuses: a wrong sensor or clock type, a null output, and a null or foreign
// handle. Values set beforehand show that a refusal leaves the output alone.
TEST(StandInApi, ChecksTheArgumentsOfEveryQuery) {
    in_child({{"VELMORA_NVML_DEVICES", "2"}, {"VELMORA_NVML_FANS", "55,none"}}, [](const Api& api) {
        ASSERT_EQ(api.nvmlInit_v2(), SUCCESS);
        const nvmlDevice_t first = api.handle("0000:01:00.0");
        const nvmlDevice_t fanless = api.handle("0000:02:00.0");
        // A pointer that is not null but was never given out as a handle. The library has to
        // recognise it by comparing it with its own devices, without reading what it points to.
        int other = 0;
        const auto stranger = reinterpret_cast<nvmlDevice_t>(&other);
        unsigned value = 0;
        EXPECT_EQ(api.nvmlDeviceGetFanSpeed(first, &value), SUCCESS);
        EXPECT_EQ(value, 55u);
        // An arbitrary value that must survive the refused call.
        value = 7;
        EXPECT_EQ(api.nvmlDeviceGetFanSpeed(fanless, &value), NOT_SUPPORTED);
        EXPECT_EQ(value, 7u);

        EXPECT_EQ(api.nvmlDeviceGetTemperature(first, 1, &value), INVALID_ARGUMENT);
        // Three outcomes for the clock type: graphics (0) is a known type without a figure here, 4
        // lies outside the range, and SM (1) is answered.
        EXPECT_EQ(api.nvmlDeviceGetClockInfo(first, CLOCK_GRAPHICS, &value), NOT_SUPPORTED);
        EXPECT_EQ(api.nvmlDeviceGetClockInfo(first, CLOCK_COUNT, &value), INVALID_ARGUMENT);
        EXPECT_EQ(api.nvmlDeviceGetClockInfo(first, CLOCK_SM, &value), SUCCESS);

        EXPECT_EQ(api.nvmlDeviceGetTemperature(first, TEMPERATURE_GPU, nullptr), INVALID_ARGUMENT);
        EXPECT_EQ(api.nvmlDeviceGetPowerUsage(nullptr, &value), INVALID_ARGUMENT);
        EXPECT_EQ(api.nvmlDeviceGetPowerUsage(stranger, &value), INVALID_ARGUMENT);
        EXPECT_EQ(api.nvmlDeviceGetClockInfo(stranger, CLOCK_SM, &value), INVALID_ARGUMENT);
        unsigned long long mask = 7;
        EXPECT_EQ(api.nvmlDeviceGetCurrentClocksEventReasons(stranger, &mask), INVALID_ARGUMENT);
        EXPECT_EQ(api.nvmlDeviceGetCurrentClocksThrottleReasons(first, nullptr), INVALID_ARGUMENT);
        EXPECT_EQ(api.nvmlDeviceGetPcieReplayCounter(stranger, &value), INVALID_ARGUMENT);
        EXPECT_EQ(mask, 7u);
    });
}

// Both lists hold a zero, but at different devices: the mask is 0x44 then 0, the replay count 0
// then 31. Mixing up the devices or the two settings therefore gives a wrong figure.
TEST(StandInApi, GivesClockReasonsUnderBothNamesAndTheReplayCounter) {
    const velmora_nvml_stand_in::Environment settings{{"VELMORA_NVML_DEVICES", "2"},
                                                      {"VELMORA_NVML_CLOCK_REASONS", "0x44,0"},
                                                      {"VELMORA_NVML_PCIE_REPLAYS", "0,31"}};
    in_child(settings, [](const Api& api) {
        ASSERT_EQ(api.nvmlInit_v2(), SUCCESS);
        const nvmlDevice_t devices[] = {api.handle("0000:01:00.0"), api.handle("0000:02:00.0")};
        const unsigned long long masks[] = {0x44, 0};
        const unsigned replays[] = {0, 31};
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            // 99 is not an expected value for any device, so a call that reports success without
            // writing is noticed even where the right answer is 0.
            unsigned long long current = 99;
            unsigned long long older = 99;
            unsigned count = 99;
            EXPECT_EQ(api.nvmlDeviceGetCurrentClocksEventReasons(devices[i], &current), SUCCESS);
            EXPECT_EQ(api.nvmlDeviceGetCurrentClocksThrottleReasons(devices[i], &older), SUCCESS);
            EXPECT_EQ(api.nvmlDeviceGetPcieReplayCounter(devices[i], &count), SUCCESS);
            EXPECT_EQ(current, masks[i]);
            EXPECT_EQ(older, masks[i]);
            EXPECT_EQ(count, replays[i]);
        }
    });
}

// Each entry reads function:use:result, where the use is a number counted from 1 or "all", and the
// result a name or a number.
TEST(StandInApi, InjectedFailuresHitTheChosenUsesBeforeAnyWork) {
    const velmora_nvml_stand_in::Environment settings{
        {"VELMORA_NVML_FAIL",
         "nvmlInit_v2:1:NVML_ERROR_DRIVER_NOT_LOADED,nvmlDeviceGetPowerUsage:2:15,"
         "nvmlDeviceGetClockInfo:all:15"}};
    in_child(settings, [](const Api& api) {
        unsigned count = 0;
        // 9 is the code of NVML_ERROR_DRIVER_NOT_LOADED, the name given in the settings.
        EXPECT_EQ(api.nvmlInit_v2(), 9);
        // The failed start started nothing.
        EXPECT_EQ(api.nvmlDeviceGetCount_v2(&count), UNINITIALIZED);
        // The second use of the same function: the entry names use 1 only, so this start succeeds.
        ASSERT_EQ(api.nvmlInit_v2(), SUCCESS);
        const nvmlDevice_t device = api.handle("0000:01:00.0");
        // Power usage succeeds, fails and succeeds again, while the clock query fails every time.
        // Uses are counted per function, so the clock calls in between do not shift which power
        // call is number two.
        for (int use = 1; use <= 3; ++use) {
            SCOPED_TRACE(use);
            unsigned power = 0;
            EXPECT_EQ(api.nvmlDeviceGetPowerUsage(device, &power),
                      use == 2 ? GPU_IS_LOST : SUCCESS);
            unsigned clock = 0;
            EXPECT_EQ(api.nvmlDeviceGetClockInfo(device, CLOCK_SM, &clock), GPU_IS_LOST);
        }
    });
}

// The file is held in an optional so that the test can destroy it before its last check. The
// setting of 20 degrees must never show up, because the file takes precedence.
TEST(StandInApi, ReadsTheTemperatureFileAtEveryQuery) {
    std::optional<velmora_nvml_stand_in::TemperatureFile> file("70,80\n");
    const velmora_nvml_stand_in::Environment settings{
        {"VELMORA_NVML_DEVICES", "3"},
        {"VELMORA_NVML_TEMPERATURES", "20"},
        {"VELMORA_NVML_TEMPERATURE_FILE", file->path()}};
    in_child(settings, [&](const Api& api) {
        ASSERT_EQ(api.nvmlInit_v2(), SUCCESS);
        // Reads all three devices anew at each call, so a value remembered from an earlier query
        // would be noticed after the file is rewritten.
        const auto temperatures = [&] {
            std::vector<unsigned> values;
            for (const char* bus_id : {"0000:01:00.0", "0000:02:00.0", "0000:03:00.0"}) {
                unsigned value = 0;
                EXPECT_EQ(api.nvmlDeviceGetTemperature(api.handle(bus_id), TEMPERATURE_GPU, &value),
                          SUCCESS);
                values.push_back(value);
            }
            return values;
        };
        // Two values for three devices: the last one repeats, giving 70, 80, 80. A single value,
        // as in the next step, applies to all.
        EXPECT_EQ(temperatures(), (std::vector<unsigned>{70, 80, 80}));
        file->write("91");
        EXPECT_EQ(temperatures(), (std::vector<unsigned>{91, 91, 91}));
        file->write("60,61,62");
        EXPECT_EQ(temperatures(), (std::vector<unsigned>{60, 61, 62}));
        // A failure named in the file is what the query returns, until the file changes.
        file->write("NVML_ERROR_GPU_IS_LOST,45");
        // The failure comes back as the result only; the output keeps its 7.
        unsigned untouched = 7;
        EXPECT_EQ(
            api.nvmlDeviceGetTemperature(api.handle("0000:01:00.0"), TEMPERATURE_GPU, &untouched),
            GPU_IS_LOST);
        EXPECT_EQ(untouched, 7u);
        file->write("40,45");
        // The library recovers with the file alone, without a new start.
        EXPECT_EQ(temperatures(), (std::vector<unsigned>{40, 45, 45}));
    });

    // A test whose file goes missing or holds garbage must not pass by accident.
    for (const char* text : {"", "warm"}) {
        SCOPED_TRACE(text);
        file->write(text);
        // The signal is checked, not the exit status: statuses 2 and 3 would mean that the library
        // failed to load or returned an error, and neither is the required end.
        EXPECT_EQ(first_temperature_query(settings).signal, SIGABRT);
    }
    // Comes last because the checks above still write through this object.
    file.reset();
    EXPECT_EQ(first_temperature_query(settings).signal, SIGABRT);
}

// The empty settings are the control: the same query ends with status 0, so the abort is due to
// "loud". The query never asks for a fan speed, which shows that all settings are checked at first
// use and not when needed.
TEST(StandInApi, MalformedSettingsEndTheProcessAtTheFirstCall) {
    EXPECT_EQ(first_temperature_query({}).exit_status, 0);
    EXPECT_EQ(first_temperature_query({{"VELMORA_NVML_FANS", "loud"}}).signal, SIGABRT);
}

}  // namespace
