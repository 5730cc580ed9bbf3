#include "runner/reporter.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner_test_support.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using namespace std::chrono_literals;
using test::VirtualClock;

TEST(TotalLine, ThreeDigitsAfterThePoint) {
    struct Case {
        const char* name;
        std::uint64_t count;
        std::chrono::nanoseconds elapsed;
        std::string line;
    };
    const Case cases[] = {
        {"rounds half up at the third digit", 123456789, 10s, "total: 12.346 MH/s\n"},
        {"an empty window", 0, 10s, "total: 0.000 MH/s\n"},
        {"the fraction of a second counts", 25000000, 10100ms, "total: 2.475 MH/s\n"},
        {"large rates keep their digits", 123456789012345, 10s, "total: 12345678.901 MH/s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(total_line(c.count, c.elapsed), c.line);
    }
}

// Runs the reporter on the calling thread; `act` runs after every 100 ms poll with the time
// elapsed so far and may add hashes or set stop.
struct Reporter {
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> printed_at;
    std::atomic<bool> stop{false};
    VirtualClock clock;
    std::shared_ptr<rig::Hub> hub = rig::Hub::create({0, 1});
    bool refuse_output = false;

    ReporterEnd run(const std::function<void(std::chrono::milliseconds elapsed)>& act) {
        clock.on_sleep = [&](int) {
            act(std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()));
        };
        const velmora_runtime::Console console(
            [&](std::string_view line) {
                lines.emplace_back(line);
                printed_at.push_back(
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()));
                return !refuse_output;
            },
            [](std::string_view) { return true; });
        return report_total_rate(*hub, stop, clock, console);
    }
};

TEST(ReportTotalRate, OneLinePerWindowOfTenSeconds) {
    Reporter reporter;
    reporter.hub->hashes = 123456789;
    // 1000 hashes per poll from the second window on; stop in the middle of the fourth.
    const auto end = reporter.run([&](std::chrono::milliseconds elapsed) {
        if (elapsed > 10s && elapsed <= 20s) {
            reporter.hub->hashes += 1000;
        }
        if (elapsed >= 35s) {
            reporter.stop = true;
        }
    });
    EXPECT_EQ(end, ReporterEnd::stopped);
    // 100 polls of 1000 hashes in 10 s; the third window saw nothing.
    EXPECT_EQ(reporter.lines,
              (std::vector<std::string>{"total: 12.346 MH/s\n", "total: 0.010 MH/s\n",
                                        "total: 0.000 MH/s\n"}));
    EXPECT_EQ(reporter.printed_at, (std::vector<std::chrono::milliseconds>{10s, 20s, 30s}));
    EXPECT_EQ(reporter.hub->hashes.load(), 0u);
    EXPECT_EQ(reporter.clock.elapsed(), 35s) << "the stop flag is seen at the next poll";
}

TEST(ReportTotalRate, StopBeforeTheFirstWindowEndsPrintsNothing) {
    for (const auto stop_at : {0ms, 100ms, 9900ms}) {
        SCOPED_TRACE(stop_at.count());
        Reporter reporter;
        reporter.hub->hashes = 5000;
        reporter.stop = stop_at == 0ms;
        const auto end = reporter.run([&](std::chrono::milliseconds elapsed) {
            if (elapsed >= stop_at) {
                reporter.stop = true;
            }
        });
        EXPECT_EQ(end, ReporterEnd::stopped);
        EXPECT_TRUE(reporter.lines.empty());
        EXPECT_EQ(reporter.hub->hashes.load(), 5000u) << "no window was taken";
        EXPECT_EQ(reporter.clock.elapsed(), stop_at);
    }
}

TEST(ReportTotalRate, ARefusedLineEndsTheReporter) {
    Reporter reporter;
    reporter.refuse_output = true;
    const auto end = reporter.run([&](std::chrono::milliseconds elapsed) {
        if (elapsed >= 60s) {
            reporter.stop = true;  // only reached if the refusal were ignored
        }
    });
    EXPECT_EQ(end, ReporterEnd::output_failed);
    EXPECT_EQ(reporter.lines, (std::vector<std::string>{"total: 0.000 MH/s\n"}));
    EXPECT_EQ(reporter.clock.elapsed(), 10s);
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
