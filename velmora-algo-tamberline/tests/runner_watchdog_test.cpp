#include "runner/watchdog.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig/hub.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using namespace std::chrono_literals;
using velmora_runtime::Duration;
using velmora_runtime::Instant;

// One step of a case: the steady clock moves on by `after`, the lane's device wait begins (at
// `begins` before the look), goes on or ends, and the watchdog looks.
struct Step {
    Duration after;
    enum { goes_on, begins, ends } wait = goes_on;
    Duration begun_before{0};
};

// `count` steps of `every`, the wait going on.
std::vector<Step> repeat(int count, Duration every) {
    return std::vector<Step>(static_cast<std::size_t>(count), Step{every});
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Device waits are measured in the time the process ran: what a frozen process (SIGSTOP, a
// debugger, a cgroup freeze) did not run is no time the GPU kept its worker waiting.
TEST(Watchdog, AWaitIsOverdueOnlyAfterTheLimitOfTimeTheProcessRan) {
    const Step begin{0ms, Step::begins};
    const Step end{100ms, Step::ends};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::size_t> overdue_at;  // the step the lane is first found overdue at
        Duration running;                       // charged over the whole case
    };
    const Case cases[] = {
        {"a wait that lasts past the limit", std::vector{begin} + repeat(31, 100ms), 31, 3100ms},
        {"a wait that ends at the limit", std::vector{begin} + repeat(30, 100ms) + std::vector{end},
         std::nullopt, 3100ms},
        {"the process frozen for 32 s during a wait that then ends",
         std::vector{begin} + repeat(10, 100ms) + repeat(1, 32s) + std::vector{end}, std::nullopt,
         2100ms},
        {"a wait that goes on after the freeze",
         std::vector{begin} + repeat(10, 100ms) + repeat(1, 32s) + repeat(11, 100ms), 22, 3100ms},
        {"frozen between the start of the wait and the first look",
         std::vector{Step{32s, Step::begins, 32s}} + repeat(19, 100ms) + std::vector{end},
         std::nullopt, 3000ms},
        {"a wait begun since the last look counts from its start",
         std::vector{Step{100ms, Step::begins, 50ms}} + repeat(29, 100ms) + repeat(1, 40ms) +
             std::vector{end},
         std::nullopt, 3140ms},
        {"each wait counts on its own",
         std::vector{begin} + repeat(20, 100ms) + std::vector{end, begin} + repeat(20, 100ms),
         std::nullopt, 4100ms},
        {"a late look charges its real time up to the longest step",
         std::vector{begin} + repeat(1, 700ms) + repeat(1, 900ms) + repeat(1, 1500ms) +
             repeat(5, 100ms),
         8, 3100ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = rig::Hub::create({7});
        Instant now{1h};
        Watchdog watchdog(*hub, 3s, now);
        std::optional<std::size_t> found_at;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            now += step.after;
            if (step.wait == Step::begins) {
                hub->waiting_since[0].store((now - step.begun_before).time_since_epoch().count());
            } else if (step.wait == Step::ends) {
                hub->waiting_since[0].store(0);
            }
            const auto found = watchdog.look(now);
            if (!found.empty()) {
                EXPECT_EQ(found, std::vector<std::size_t>{0});
                EXPECT_FALSE(found_at) << "found again at step " << i;
                found_at = i;
            }
            EXPECT_EQ(watchdog.overdue(0), found_at.has_value() && step.wait != Step::ends);
        }
        EXPECT_EQ(found_at, c.overdue_at);
        EXPECT_EQ(watchdog.running(), c.running);
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
