/*
 * Checks how environment entries and the text of a temperature file become settings, or an error
 * message. Tables of cases go through read_settings or parse_temperature_file, and the result is
 * compared value by value or, for a refusal, by a part of its message. No case touches the real
 * environment or a file: the entries are passed in as text. Lists of figures repeat their last
 * value for further devices, whereas a short list of bus ids leaves the remaining devices on their
 * defaults.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

namespace velmora_nvml_stand_in {
namespace {

// Lets a case be written as a brace list of NAME=value entries. The views point at string
// literals, so they outlive the call.
std::expected<Settings, std::string> read(std::vector<std::string_view> environment) {
    return read_settings(environment);
}

// By default device i sits on bus i + 1, in domain 0. The library's own count wins over the
// driver's wherever the two stand in the environment, even when it is 0.
TEST(StandInSettings, CountsDevicesAndGivesThemBusIds) {
    struct Case {
        const char* name;
        std::vector<std::string_view> environment;
        std::uint32_t devices;
        std::vector<PciAddress> bus_ids;  // of every device
    };
    // Names outside the library's own prefix, such as HOME, are passed over. An unknown name with
    // the prefix is refused, as RefusesMalformedOrContradictorySettings shows.
    const Case cases[] = {
        {"nothing set", {"HOME=/root", "VELMORA_STANDIN_NAMES=A"}, 1, {{0, 1, 0, 0}}},
        {"own count", {"VELMORA_NVML_DEVICES=3"}, 3, {{0, 1, 0, 0}, {0, 2, 0, 0}, {0, 3, 0, 0}}},
        {"the driver's count", {"VELMORA_STANDIN_DEVICES=2"}, 2, {{0, 1, 0, 0}, {0, 2, 0, 0}}},
        {"own count before the driver's, in either order",
         {"VELMORA_NVML_DEVICES=1", "VELMORA_STANDIN_DEVICES=4"},
         1,
         {{0, 1, 0, 0}}},
        {"no device", {"VELMORA_STANDIN_DEVICES=4", "VELMORA_NVML_DEVICES=0"}, 0, {}},
        {"bus ids in either form",
         {"VELMORA_NVML_DEVICES=2", "VELMORA_NVML_BUS_IDS=00000000:AF:00.0,0001:3b:00.0"},
         2,
         {{0, 0xaf, 0, 0}, {1, 0x3b, 0, 0}}},
        {"devices past the list keep their default id",
         {"VELMORA_NVML_DEVICES=3", "VELMORA_NVML_BUS_IDS=0000:81:00.0"},
         3,
         {{0, 0x81, 0, 0}, {0, 2, 0, 0}, {0, 3, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = read(c.environment);
        ASSERT_TRUE(settings) << settings.error();
        // Has to stop the test on a mismatch, since the loop below uses the count as an index into
        // the expected ids.
        ASSERT_EQ(settings->devices, c.devices);
        for (std::uint32_t index = 0; index < c.devices; ++index) {
            EXPECT_EQ(settings->bus_id(index), c.bus_ids[index]) << "device " << index;
        }
    }
}

// Every case is checked for three devices, so lists of one, two and three values show both the
// direct and the repeated use of a value.
TEST(StandInSettings, PerDeviceFiguresRepeatTheirLastValue) {
    // Clock reasons and replays default to 0, so a row that gives four figures also expects these
    // two to be 0.
    struct Figures {
        unsigned temperature;
        unsigned power_mw;
        std::optional<unsigned> fan;
        unsigned clock;
        std::uint64_t clock_reasons = 0;
        unsigned pcie_replays = 0;
    };
    struct Case {
        const char* name;
        std::vector<std::string_view> environment;
        Figures expected[3];  // devices 0, 1 and 2
    };
    // The figures of a device for which nothing is set, taken from the constants so that the cases
    // follow a changed default.
    const Figures standard{DEFAULT_TEMPERATURE_C, DEFAULT_POWER_MW, DEFAULT_FAN_PERCENT,
                           DEFAULT_SM_CLOCK_MHZ};
    // With temperatures "50,90", devices 0 to 2 read 50, 90, 90; with fans "none,30" the last
    // device gets 30, so "none" is repeated only when it comes last. The largest accepted values
    // appear as well: 200 degrees, 100 percent, 4294967295 for 32-bit figures and sixteen hex
    // digits F for the mask.
    const Case cases[] = {
        {"defaults", {}, {standard, standard, standard}},
        {"one value for all",
         {"VELMORA_NVML_TEMPERATURES=71", "VELMORA_NVML_POWERS_MW=215500", "VELMORA_NVML_FANS=none",
          "VELMORA_NVML_SM_CLOCKS_MHZ=1410"},
         {{71, 215500, std::nullopt, 1410},
          {71, 215500, std::nullopt, 1410},
          {71, 215500, std::nullopt, 1410}}},
        {"one per device",
         {"VELMORA_NVML_TEMPERATURES=0,85,200", "VELMORA_NVML_POWERS_MW=1,0,4294967295",
          "VELMORA_NVML_FANS=0,none,100", "VELMORA_NVML_SM_CLOCKS_MHZ=210,2100,0"},
         {{0, 1, 0, 210}, {85, 0, std::nullopt, 2100}, {200, 4294967295, 100, 0}}},
        {"clock reasons and replays",
         {"VELMORA_NVML_CLOCK_REASONS=0x24,4,0xFFFFFFFFFFFFFFFF",
          "VELMORA_NVML_PCIE_REPLAYS=0,4294967295"},
         {{DEFAULT_TEMPERATURE_C, DEFAULT_POWER_MW, DEFAULT_FAN_PERCENT, DEFAULT_SM_CLOCK_MHZ, 0x24,
           0},
          {DEFAULT_TEMPERATURE_C, DEFAULT_POWER_MW, DEFAULT_FAN_PERCENT, DEFAULT_SM_CLOCK_MHZ, 4,
           4294967295},
          {DEFAULT_TEMPERATURE_C, DEFAULT_POWER_MW, DEFAULT_FAN_PERCENT, DEFAULT_SM_CLOCK_MHZ,
           0xFFFFFFFFFFFFFFFF, 4294967295}}},
        {"shorter lists",
         {"VELMORA_NVML_TEMPERATURES=50,90", "VELMORA_NVML_FANS=none,30"},
         {{50, DEFAULT_POWER_MW, std::nullopt, DEFAULT_SM_CLOCK_MHZ},
          {90, DEFAULT_POWER_MW, 30, DEFAULT_SM_CLOCK_MHZ},
          {90, DEFAULT_POWER_MW, 30, DEFAULT_SM_CLOCK_MHZ}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = read(c.environment);
        ASSERT_TRUE(settings) << settings.error();
        // Without its setting the file must be absent, not an empty path, because its presence
        // decides where temperatures come from.
        EXPECT_FALSE(settings->temperature_file);
        for (std::uint32_t index = 0; index < 3; ++index) {
            SCOPED_TRACE(index);
            EXPECT_EQ(settings->temperature(index), c.expected[index].temperature);
            EXPECT_EQ(settings->power_mw(index), c.expected[index].power_mw);
            EXPECT_EQ(settings->fan_percent(index), c.expected[index].fan);
            EXPECT_EQ(settings->sm_clock_mhz(index), c.expected[index].clock);
            EXPECT_EQ(settings->clock_reason_mask(index), c.expected[index].clock_reasons);
            EXPECT_EQ(settings->pcie_replay_count(index), c.expected[index].pcie_replays);
        }
    }
}

// A failure is a function, a use and a result; an empty use stands for every use.
TEST(StandInSettings, ReadsInjectedFailuresAndTheTemperatureFile) {
    struct Case {
        const char* name;
        std::vector<std::string_view> environment;
        std::vector<InjectedFailure> failures;
    };
    // An empty list of failures is allowed and means none, unlike an empty bus id list, which is
    // refused. A result given as a number need not be a known code: 12345 is kept as it is.
    const Case cases[] = {
        {"none", {}, {}},
        {"empty list", {"VELMORA_NVML_FAIL="}, {}},
        {"start failing once, by name",
         {"VELMORA_NVML_FAIL=nvmlInit_v2:1:NVML_ERROR_DRIVER_NOT_LOADED"},
         {{"nvmlInit_v2", 1, 9}}},
        {"every use, by code",
         {"VELMORA_NVML_FAIL=nvmlDeviceGetFanSpeed:all:15"},
         {{"nvmlDeviceGetFanSpeed", std::nullopt, 15}}},
        {"a list, with a code outside the table",
         {"VELMORA_NVML_FAIL=nvmlDeviceGetTemperature:3:12345,nvmlShutdown:all:999"},
         {{"nvmlDeviceGetTemperature", 3, 12345}, {"nvmlShutdown", std::nullopt, 999}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = read(c.environment);
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->failures, c.failures);
    }

    // The path is taken whole, including its space.
    const auto with_file = read({"VELMORA_NVML_TEMPERATURE_FILE=/tmp/gpu temperatures"});
    ASSERT_TRUE(with_file) << with_file.error();
    EXPECT_EQ(with_file->temperature_file, "/tmp/gpu temperatures");
}

// A refusal must also say what is wrong, so each case names a piece of text that the message has
// to contain.
TEST(StandInSettings, RefusesMalformedOrContradictorySettings) {
    struct Case {
        std::vector<std::string_view> environment;
        const char* names;  // a part of the message
    };
    // Several cases sit just past a limit: 201 degrees, 101 percent, 4294967296 (two to the 32nd)
    // and 0x10000000000000000 (two to the 64th). Bus ids are compared after parsing, so the short
    // and the long spelling of one address clash. A trailing comma counts as one more, empty
    // entry. nvmlErrorString is refused because it returns a text and so has no result to inject.
    const Case cases[] = {
        {{"VELMORA_NVML_DEVICES="}, "VELMORA_NVML_DEVICES"},
        {{"VELMORA_NVML_DEVICES=two"}, "VELMORA_NVML_DEVICES"},
        {{"VELMORA_NVML_DEVICES=+2"}, "VELMORA_NVML_DEVICES"},
        {{"VELMORA_NVML_DEVICES=1025"}, "VELMORA_NVML_DEVICES"},
        {{"VELMORA_STANDIN_DEVICES=-1"}, "VELMORA_STANDIN_DEVICES"},
        {{"VELMORA_NVML_DEVICE=2"}, "unknown setting VELMORA_NVML_DEVICE"},
        {{"VELMORA_NVML_BUS_IDS="}, "VELMORA_NVML_BUS_IDS"},
        {{"VELMORA_NVML_BUS_IDS=0000:01"}, "VELMORA_NVML_BUS_IDS"},
        {{"VELMORA_NVML_BUS_IDS=0000:01:00.0,"}, "VELMORA_NVML_BUS_IDS"},
        {{"VELMORA_NVML_BUS_IDS=0000:01:00.0,0000:02:00.0"}, "names 2 devices, but there are 1"},
        {{"VELMORA_NVML_DEVICES=2", "VELMORA_NVML_BUS_IDS=0000:01:00.0,00000000:01:00.0"},
         "device 1"},
        // Device 1 keeps its default id, bus 2, which device 0 already has.
        {{"VELMORA_NVML_DEVICES=2", "VELMORA_NVML_BUS_IDS=0000:02:00.0"}, "device 1"},
        {{"VELMORA_NVML_TEMPERATURES=201"}, "VELMORA_NVML_TEMPERATURES"},
        {{"VELMORA_NVML_TEMPERATURES=60,,70"}, "VELMORA_NVML_TEMPERATURES"},
        {{"VELMORA_NVML_TEMPERATURES=-5"}, "VELMORA_NVML_TEMPERATURES"},
        {{"VELMORA_NVML_TEMPERATURE_FILE="}, "VELMORA_NVML_TEMPERATURE_FILE"},
        {{"VELMORA_NVML_POWERS_MW=4294967296"}, "VELMORA_NVML_POWERS_MW"},
        {{"VELMORA_NVML_POWERS_MW=150.5"}, "VELMORA_NVML_POWERS_MW"},
        {{"VELMORA_NVML_FANS=101"}, "VELMORA_NVML_FANS"},
        {{"VELMORA_NVML_FANS=None"}, "VELMORA_NVML_FANS"},
        {{"VELMORA_NVML_SM_CLOCKS_MHZ=fast"}, "VELMORA_NVML_SM_CLOCKS_MHZ"},
        {{"VELMORA_NVML_CLOCK_REASONS=0x"}, "VELMORA_NVML_CLOCK_REASONS"},
        {{"VELMORA_NVML_CLOCK_REASONS=0x1g"}, "VELMORA_NVML_CLOCK_REASONS"},
        {{"VELMORA_NVML_CLOCK_REASONS=-1"}, "VELMORA_NVML_CLOCK_REASONS"},
        {{"VELMORA_NVML_CLOCK_REASONS=0x10000000000000000"}, "VELMORA_NVML_CLOCK_REASONS"},
        {{"VELMORA_NVML_PCIE_REPLAYS=4294967296"}, "VELMORA_NVML_PCIE_REPLAYS"},
        {{"VELMORA_NVML_PCIE_REPLAYS=many"}, "VELMORA_NVML_PCIE_REPLAYS"},
        {{"VELMORA_NVML_FAIL=nvmlInit:1:9"}, "does not export"},
        {{"VELMORA_NVML_FAIL=nvmlErrorString:1:9"}, "does not export"},
        {{"VELMORA_NVML_FAIL=nvmlInit_v2:0:9"}, "use"},
        {{"VELMORA_NVML_FAIL=nvmlInit_v2:every:9"}, "use"},
        {{"VELMORA_NVML_FAIL=nvmlInit_v2:1:NVML_ERROR_BOGUS"}, "result"},
        {{"VELMORA_NVML_FAIL=nvmlInit_v2:1:-9"}, "result"},
        {{"VELMORA_NVML_FAIL=nvmlInit_v2:1"}, "three fields"},
        {{"VELMORA_NVML_FAIL=nvmlInit_v2:1:9,"}, "three fields"},
    };
    for (const auto& c : cases) {
        // The last entry is the setting under test; entries before it only prepare the device
        // count.
        SCOPED_TRACE(c.environment.back());
        const auto settings = read(c.environment);
        // Stops here if the settings were accepted, as there would be no error to read below.
        ASSERT_FALSE(settings);
        EXPECT_NE(settings.error().find(c.names), std::string::npos) << settings.error();
    }
}

// A file holds one line of comma-separated entries, each a temperature or the name of a failure.
TEST(StandInSettings, ReadsTemperatureFiles) {
    using T = FileTemperature;
    constexpr nvmlReturn_t GPU_IS_LOST = 15;
    constexpr nvmlReturn_t UNKNOWN = 999;
    struct Case {
        const char* text;
        std::optional<std::vector<T>> temperatures;  // none: refused
    };
    // White space around the whole line is dropped, so " \t0,200\r\n\n" gives 0 and 200, but a
    // space after a comma or a second line is refused. Names must match exactly, including case,
    // and NVML_SUCCESS is refused because it is not a failure.
    const Case cases[] = {
        {"70", std::vector<T>{{70}}},
        {"95,71\n", std::vector<T>{{95}, {71}}},
        {" \t0,200\r\n\n", std::vector<T>{{0}, {200}}},
        {"NVML_ERROR_GPU_IS_LOST,60", std::vector<T>{{.failure = GPU_IS_LOST}, {.celsius = 60}}},
        {"95,NVML_ERROR_UNKNOWN", std::vector<T>{{95}, {.failure = UNKNOWN}}},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"95, 71", std::nullopt},
        {"95\n71", std::nullopt},
        {"201", std::nullopt},
        {"hot", std::nullopt},
        {"NVML_SUCCESS", std::nullopt},
        {"nvml_error_unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        // Printed in escaped form, so that cases made of line breaks and tabs can be told apart in
        // the output.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const auto temperatures = parse_temperature_file(c.text);
        if (c.temperatures) {
            ASSERT_TRUE(temperatures) << temperatures.error();
            EXPECT_EQ(*temperatures, *c.temperatures);
        } else {
            EXPECT_FALSE(temperatures);
        }
    }
}

}  // namespace
}  // namespace velmora_nvml_stand_in
