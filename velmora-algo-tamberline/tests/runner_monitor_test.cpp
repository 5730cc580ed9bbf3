#include "runner/monitor.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "printed.hpp"
#include "runner_test_support.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using namespace std::chrono_literals;
using test::VirtualClock;
using testing::ElementsAre;
using velmora_tamberline_cuda::health::Reading;

// Two GPUs (ordinals 3 and 5) whose temperatures follow a script, one round of readings per
// HEALTH_PERIOD; the monitor runs on the calling thread with a virtual clock and stops after
// the script.
struct Watch : velmora_test::Printed {
    std::shared_ptr<rig::Hub> hub = rig::Hub::create({3, 5});
    status::Board board{{.miner_version = "test"},
                        velmora_runtime::Instant{},
                        hub->gpus,
                        hub->accepted,
                        hub->dropped};
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::vector<std::vector<std::optional<unsigned>>> temperatures;  // per round, per lane
    std::size_t rounds = 0;
    std::vector<std::string> opened_for;
    std::optional<velmora_runtime::Error> no_library;
    // What the hub said at each round, before the round's reading: lane 1 held or not.
    std::vector<bool> held_before_round;
    std::atomic<bool> stop{false};

    MonitorSeams seams() {
        return MonitorSeams{
            .open_health = [this](std::span<const std::string> bus_ids)
                -> velmora_runtime::Result<ReadHealth> {
                opened_for.assign(bus_ids.begin(), bus_ids.end());
                if (no_library) {
                    return std::unexpected(*no_library);
                }
                return ReadHealth([this] {
                    held_before_round.push_back(hub->held(1));
                    std::vector<std::optional<Reading>> readings;
                    for (const auto temperature : temperatures.at(rounds)) {
                        readings.push_back(Reading{.temperature_c = temperature,
                                                   .power_w = 250.5,
                                                   .fan_percent = std::nullopt,
                                                   .sm_clock_mhz = 1900,
                                                   .clock_reasons = 0x24,
                                                   .pcie_replays = static_cast<unsigned>(rounds)});
                    }
                    if (++rounds == temperatures.size()) {
                        stop = true;
                    }
                    return readings;
                });
            },
            .clock = clock,
            .console = console,
        };
    }

    // `opened`: which lanes' devices were opened (the others' workers ended before).
    void run(MonitorSettings settings, std::vector<bool> opened = {true, true}) {
        if (opened[0]) {
            board.set_identity(0, {.name = "A", .pci_bus_id = "0000:01:00.0", .kernel = "k"});
        } else {
            hub->hold(0, rig::Hold::retired);
        }
        if (opened[1]) {
            board.set_identity(1, {.name = "B", .pci_bus_id = "0000:02:00.0", .kernel = "k"});
        } else {
            hub->hold(1, rig::Hold::retired);
        }
        // Without a library nothing ends the script: stop after a minute, or after the time
        // the script's rounds need.
        clock->on_sleep = [this](int sleeps) {
            const auto rounds_need = static_cast<int>((temperatures.size() + 1) * 60);
            if (sleeps > std::max(600, rounds_need)) {
                stop = true;
            }
        };
        const auto with_seams = seams();
        monitor(board, *hub, settings, stop, with_seams);
    }
};

TEST(Monitor, TheTemperatureLimitHoldsAGpuUntilItIsFiveDegreesCooler) {
    Watch watch;
    watch.temperatures = {{60, 79}, {61, 80}, {61, 84}, {60, 76}, {60, 75}, {60, 74}};
    watch.run({.debug = false, .temp_limit = 80});
    EXPECT_THAT(watch.opened_for, ElementsAre("0000:01:00.0", "0000:02:00.0"));
    EXPECT_THAT(watch.err,
                ElementsAre("GPU 5: 80 C reached the temperature limit of 80 C; idling\n"));
    EXPECT_THAT(watch.out, ElementsAre("GPU 5: cooled to 75 C; mining again\n"));
    // Held from the reading at 80 C until the one at 75 C.
    EXPECT_THAT(watch.held_before_round, ElementsAre(false, false, true, true, true, false));
    EXPECT_FALSE(watch.hub->held(0));
    const auto figures = watch.board.snapshot(watch.clock->now());
    EXPECT_FALSE(figures.gpus[1].thermal_idle);
    EXPECT_EQ(figures.gpus[1].health.temperature_celsius, 74.0);
    EXPECT_EQ(figures.gpus[1].health.power_watts, 250.5);
    EXPECT_EQ(figures.gpus[1].health.fan_percent, std::nullopt);
    EXPECT_EQ(figures.gpus[1].health.clock_reasons, 0x24u);
    EXPECT_EQ(figures.gpus[1].health.pcie_replays, 5u);  // the last of rounds 0 to 5
    // The rate windows were sampled along the way, off any mining thread.
    EXPECT_TRUE(figures.gpus[0].hash_rates[0].has_value());
}

TEST(Monitor, DebugShowsAHealthLinePerGpuEveryTenSeconds) {
    Watch watch;
    watch.temperatures.assign(5, {64, std::nullopt});  // rounds at 0, 5, 10, 15 and 20 s
    watch.run({.debug = true, .temp_limit = std::nullopt});
    const std::string first =
        "GPU 3: temperature 64 C, power 250.5 W, fan n/a, SM clock 1900 MHz\n";
    const std::string second =
        "GPU 5: temperature n/a, power 250.5 W, fan n/a, SM clock 1900 MHz\n";
    EXPECT_THAT(watch.out, ElementsAre(first, second, first, second, first, second));
    EXPECT_TRUE(watch.err.empty());
}

TEST(Monitor, WithoutTheLibraryTheMinerRunsOnAndSaysWhy) {
    for (const bool limit : {false, true}) {
        SCOPED_TRACE(limit ? "with a limit" : "debug only");
        Watch watch;
        watch.no_library = velmora_runtime::Error(
            "cannot load the NVIDIA management library libnvidia-ml.so.1", {"not found"});
        watch.run(
            {.debug = true, .temp_limit = limit ? std::optional<std::uint32_t>(80) : std::nullopt});
        const std::string why =
            "cannot load the NVIDIA management library libnvidia-ml.so.1: not found\n";
        if (limit) {
            EXPECT_THAT(watch.err, ElementsAre("GPU health: not available, so the temperature "
                                               "limit cannot be applied: " +
                                               why));
            EXPECT_TRUE(watch.out.empty());
        } else {
            EXPECT_THAT(watch.out, ElementsAre("GPU health: not available: " + why));
            EXPECT_TRUE(watch.err.empty());
        }
        EXPECT_FALSE(watch.hub->held(1));
    }
}

// Readings without a temperature are said, when they go and when they come back, and handled by
// the limit's rule: a GPU never read, or last read near the limit, is idled after 10 s without
// a reading; an idled GPU whose temperature stays unknown mines again 60 s later.
TEST(Monitor, TemperatureTable) {
    constexpr std::optional<unsigned> missing;
    const auto rounds = [&](std::vector<std::optional<unsigned>> lane_1) {
        std::vector<std::vector<std::optional<unsigned>>> all;
        for (const auto temperature : lane_1) {
            all.push_back({60, temperature});
        }
        return all;
    };
    const auto times = [](std::size_t count, std::optional<unsigned> temperature) {
        return std::vector<std::optional<unsigned>>(count, temperature);
    };
    const auto join = [](std::vector<std::optional<unsigned>> a,
                         const std::vector<std::optional<unsigned>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // `before` rounds not held, `held` held, `after` not held.
    const auto held_for = [](std::size_t before, std::size_t held, std::size_t after) {
        std::vector<bool> all(before, false);
        all.insert(all.end(), held, true);
        all.insert(all.end(), after, false);
        return all;
    };
    struct Case {
        const char* name;
        std::vector<std::optional<unsigned>> lane_1;  // one temperature per round
        std::vector<std::string> err;
        std::vector<std::string> out;
        std::vector<bool> held_before_round;
    };
    const Case cases[] = {
        {"unreadable from the start",
         times(4, missing),
         {"GPU 5: temperature cannot be read\n",
          "GPU 5: temperature unknown for 10 s near the limit of 80 C; idling\n"},
         {},
         held_for(3, 1, 0)},
        {"idled, unreadable, back cool",
         {85, missing, missing, 40},
         {"GPU 5: 85 C reached the temperature limit of 80 C; idling\n",
          "GPU 5: temperature cannot be read (last 85 C)\n"},
         {"GPU 5: temperature readable again: 40 C\n", "GPU 5: cooled to 40 C; mining again\n"},
         held_for(1, 3, 0)},
        {"idled, then unreadable for good",
         join({85}, times(16, missing)),
         {"GPU 5: 85 C reached the temperature limit of 80 C; idling\n",
          "GPU 5: temperature cannot be read (last 85 C)\n",
          "GPU 5: temperature unknown for 70 s; mining again without the limit\n"},
         {},
         held_for(1, 15, 1)},
        {"unreadable while cool: mines on, said once",
         join({70}, times(5, missing)),
         {"GPU 5: temperature cannot be read (last 70 C)\n"},
         {},
         std::vector<bool>(6, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch;
        watch.temperatures = rounds(c.lane_1);
        watch.run({.debug = false, .temp_limit = 80});
        EXPECT_EQ(watch.err, c.err);
        EXPECT_EQ(watch.out, c.out);
        EXPECT_EQ(watch.held_before_round, c.held_before_round);
        EXPECT_FALSE(watch.hub->held(0));
        const auto figures = watch.board.snapshot(watch.clock->now());
        EXPECT_EQ(figures.gpus[1].thermal_idle, watch.hub->held(1));
    }
}

// A worker that ended before it opened its device (its lane retired) must not leave the other
// GPUs without health readings and their temperature limit.
TEST(Monitor, AGpuWhoseWorkerEndedEarlyLeavesTheOthersWatched) {
    Watch watch;
    watch.temperatures = {{std::nullopt, 70}, {std::nullopt, 85}};
    watch.run({.debug = false, .temp_limit = 80}, {false, true});
    EXPECT_THAT(watch.opened_for, ElementsAre("", "0000:02:00.0"));
    EXPECT_THAT(watch.err,
                ElementsAre("GPU 5: 85 C reached the temperature limit of 80 C; idling\n"));
    EXPECT_TRUE(watch.hub->held(1, rig::Hold::temperature));
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
