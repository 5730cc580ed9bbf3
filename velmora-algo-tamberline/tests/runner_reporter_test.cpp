/*
 * Checks the text and the timing of the miner's status output. The formatting tests pass fixed
 * figures to the line functions and compare whole lines, including that a printed total equals the
 * sum of the printed GPU lines. The `ReportStatus` tests run the reporting loop on the calling
 * thread through `Reporter`, whose virtual clock calls the test back after each poll, so minutes
 * of reporting need no real waiting. The callback changes the board or sets `stop`, and the
 * console sink records each line with its virtual time. The exit summary is checked from a
 * snapshot filled in by hand.
 */
#include "runner/reporter.hpp"

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/status_lines.hpp"
#include "runner_test_support.hpp"
#include "status_test_support.hpp"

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
    // 123456789 hashes in 10 s are 12.3456789 MH/s, printed as 12.346. In the third case 25000000
    // hashes over 10.1 s give 2.475; dropping the tenth of a second would give 2.500.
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

// The figure a line prints, in thousandths of a MH/s.
std::uint64_t printed_milli(const std::string& line) {
    // Takes the first rate after a colon. A line without one fails the expectation, and the
    // conversion of the empty group then throws, which ends the test.
    static const std::regex rate(R"(: (\d+)\.(\d{3}) MH/s)");
    std::smatch found;
    EXPECT_TRUE(std::regex_search(line, found, rate)) << line;
    // Whole thousandths, so 1.305 becomes 1305 and sums can be compared exactly, without
    // floating-point error.
    return std::stoull(found[1]) * 1000 + std::stoull(found[2]);
}

TEST(WindowLines, GpusInOrderThenATotalThatAddsUp) {
    struct Case {
        const char* name;
        std::vector<WindowFigures> gpus;
        // Both switches are off by default. With `debug` on, a GPU that dropped nothing still gets
        // no line about it, as GPU 2 shows.
        ReporterSettings settings;
        std::vector<std::string> lines;
    };
    // In the first case the rates are 1.3045 and 1.4125 MH/s, printed as 1.305 and 1.413. The
    // total must be their sum, 2.718; worked out from the 27170000 hashes it would be 2.717.
    const Case cases[] = {
        {"two GPUs whose rates each round up",
         {{.ordinal = 0, .hashes = 13045000, .accepted = 6},
          {.ordinal = 3, .hashes = 14125000, .accepted = 14}},
         {},
         {"GPU 0: 1.305 MH/s; accepted 6\n", "GPU 3: 1.413 MH/s; accepted 14\n",
          "total: 2.718 MH/s\n"}},
        {"dropped shares follow their GPU's line with --debug",
         {{.ordinal = 1, .hashes = 0, .accepted = 0, .dropped = 3},
          {.ordinal = 2, .hashes = 0, .accepted = 2, .dropped = 0}},
         {.debug = true},
         {"GPU 1: 0.000 MH/s; accepted 0\n",
          "GPU 1: ordinary shares dropped under backpressure 3\n",
          "GPU 2: 0.000 MH/s; accepted 2\n", "total: 0.000 MH/s\n"}},
        {"dropped shares stay quiet without --debug",
         {{.ordinal = 1, .hashes = 0, .accepted = 0, .dropped = 3}},
         {},
         {"GPU 1: 0.000 MH/s; accepted 0\n", "total: 0.000 MH/s\n"}},
        {"a benchmark has no pool to count accepted shares",
         {{.ordinal = 0, .hashes = 10000000}},
         {.benchmark = true},
         {"GPU 0: 1.000 MH/s\n", "total: 1.000 MH/s\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window_lines(c.gpus, 10s, c.settings), c.lines);
    }
}

TEST(WindowLines, TheTotalIsTheSumOfTheLinesAboveItForAnyRates) {
    // Rates whose thousandths round both ways: a total computed on its own would differ.
    std::vector<WindowFigures> gpus;
    // Over 10 s, ordinal 0 has 1.0004999 MH/s and rounds down to 1.000, while ordinal 1 has
    // 1.1239566 and rounds up to 1.124.
    for (std::uint64_t ordinal = 0; ordinal < 8; ++ordinal) {
        gpus.push_back({.ordinal = ordinal, .hashes = 10004999 + ordinal * 1234567});
    }
    // Windows a little longer than 10 s must add up too, since the rates are divided by the time
    // that really passed.
    for (const std::chrono::milliseconds elapsed : {10000ms, 10037ms, 10099ms}) {
        const auto lines = window_lines(gpus, elapsed, {});
        // Debug is off, so there is one line per GPU and the total; the loop below indexes by that
        // layout.
        ASSERT_EQ(lines.size(), gpus.size() + 1);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < gpus.size(); ++i) {
            sum += printed_milli(lines[i]);
        }
        EXPECT_EQ(printed_milli(lines.back()), sum) << lines.back();
    }
}

// Runs the reporter on the calling thread over a board; `act` runs after every 100 ms poll with
// the time elapsed so far and may add hashes or set stop.
struct Reporter {
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> printed_at;
    std::atomic<bool> stop{false};
    VirtualClock clock;
    // Must stay below `clock`: members are initialized in the order of declaration, and this one
    // reads the clock.
    status::test::BoardFixture rig{{0, 1}, clock.now()};
    bool refuse_output = false;
    ReporterSettings settings;

    // Returns once `act` has set `stop` or the sink has refused a line; if neither happens the
    // loop has no end. The sleep hook refers to `act`, so it is valid only during this call.
    ReporterEnd run(const std::function<void(std::chrono::milliseconds elapsed)>& act) {
        clock.on_sleep = [&](int) {
            act(std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()));
        };
        const velmora_runtime::Console console(
            [&](std::string_view line) {
                // Recorded before the refusal is returned, so a test can see which line was
                // refused.
                lines.emplace_back(line);
                printed_at.push_back(
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()));
                return !refuse_output;
            },
            [](std::string_view) { return true; });
        return report_status(rig.board, stop, clock, console, settings);
    }
};

// A window's rate comes from the hashes added since the last block: GPU 0's are all in the first
// window and then read as zero. Accepted shares are a running count, so GPU 1 keeps showing 4.
TEST(ReportStatus, OneBlockPerWindowOfTenSecondsFromOneCount) {
    Reporter reporter;
    reporter.rig.board.add_hashes(0, 123456789);
    reporter.rig.accepted[1] = 4;
    // 1000 hashes per poll on GPU 1 in the second window; stop in the middle of the fourth.
    const auto end = reporter.run([&](std::chrono::milliseconds elapsed) {
        // The callback at 10 s runs before the first block is printed, so hashes added then would
        // fall into the first window. The polls from 10.1 s to 20 s are 100, giving 100000 hashes
        // in 10 s, or 0.010 MH/s.
        if (elapsed > 10s && elapsed <= 20s) {
            reporter.rig.board.add_hashes(1, 1000);
        }
        if (elapsed >= 35s) {
            reporter.stop = true;
        }
    });
    EXPECT_EQ(end, ReporterEnd::stopped);
    EXPECT_EQ(reporter.lines,
              (std::vector<std::string>{
                  "GPU 0: 12.346 MH/s; accepted 0\n", "GPU 1: 0.000 MH/s; accepted 4\n",
                  "total: 12.346 MH/s\n",  //
                  "GPU 0: 0.000 MH/s; accepted 0\n", "GPU 1: 0.010 MH/s; accepted 4\n",
                  "total: 0.010 MH/s\n",  //
                  "GPU 0: 0.000 MH/s; accepted 0\n", "GPU 1: 0.000 MH/s; accepted 4\n",
                  "total: 0.000 MH/s\n"}));
    EXPECT_EQ(reporter.printed_at.front(), 10s);
    // The fourth window is cut off at 35 s and prints nothing, not even a partial block.
    EXPECT_EQ(reporter.printed_at.back(), 30s);
    EXPECT_EQ(reporter.clock.elapsed(), 35s) << "the stop flag is seen at the next poll";
}

TEST(ReportStatus, StopBeforeTheFirstWindowEndsPrintsNothing) {
    for (const auto stop_at : {0ms, 100ms, 9900ms}) {
        SCOPED_TRACE(stop_at.count());
        Reporter reporter;
        reporter.rig.board.add_hashes(0, 5000);
        // For 0 ms the flag must be set before the run: the callback first runs after a sleep,
        // when 100 ms have already passed.
        reporter.stop = stop_at == 0ms;
        const auto end = reporter.run([&](std::chrono::milliseconds elapsed) {
            if (elapsed >= stop_at) {
                reporter.stop = true;
            }
        });
        EXPECT_EQ(end, ReporterEnd::stopped);
        EXPECT_TRUE(reporter.lines.empty());
        EXPECT_EQ(reporter.clock.elapsed(), stop_at);
    }
}

TEST(ReportStatus, ARefusedLineEndsTheReporter) {
    Reporter reporter;
    reporter.refuse_output = true;
    const auto end = reporter.run([&](std::chrono::milliseconds elapsed) {
        if (elapsed >= 60s) {
            reporter.stop = true;  // only reached if the refusal were ignored
        }
    });
    EXPECT_EQ(end, ReporterEnd::output_failed);
    // The first line of the block is refused, so GPU 1 and the total are not even tried.
    EXPECT_EQ(reporter.lines, (std::vector<std::string>{"GPU 0: 0.000 MH/s; accepted 0\n"}));
    EXPECT_EQ(reporter.clock.elapsed(), 10s);
}

TEST(ReportStatus, EverySixthWindowAddsADetailLinePerGpu) {
    Reporter reporter;
    const auto end = reporter.run([&](std::chrono::milliseconds elapsed) {
        // 2 MH/s on GPU 0, and an accepted share every 10 s; samples for the rate windows.
        reporter.rig.board.add_hashes(0, 200000);
        // The share due at 60 s is counted before that window's block is printed, hence `accepted
        // 6` there and 12 at 120 s.
        if (elapsed.count() % 10000 == 0) {
            ++reporter.rig.accepted[0];
        }
        // The 60 s and 15 min rates come from samples of the board, which the test has to take
        // here itself.
        reporter.rig.board.sample(reporter.clock.now());
        if (elapsed >= 125s) {
            reporter.stop = true;
        }
    });
    EXPECT_EQ(end, ReporterEnd::stopped);
    std::vector<std::string> details;
    for (const auto& line : reporter.lines) {
        // Only the detail lines name the 60 s window, so this picks them out from the ordinary
        // blocks.
        if (line.find("60s") != std::string::npos) {
            details.push_back(line);
        }
    }
    ASSERT_EQ(details.size(), 4u) << "two GPUs at 60 s and at 120 s";
    // `rfind` from position 0 tests for a prefix, so the rest of the line is left open. After one
    // minute the 15 min rate already shows 2.00 MH/s: it covers the time there is, not a full 15
    // minutes.
    EXPECT_EQ(details[0].rfind("GPU 0: 60s 2.00 MH/s, 15m 2.00 MH/s; accepted 6, rejected 0 "
                               "(0.0 %); 6.0 shares/min",
                               0),
              0u)
        << details[0];
    EXPECT_EQ(details[1].rfind("GPU 1: 60s 0 H/s", 0), 0u) << details[1];
    EXPECT_NE(details[2].find("accepted 12, rejected 0 (0.0 %); 6.0 shares/min"), std::string::npos)
        << details[2];
}

TEST(StatusText, ScaledRatesAndDurations) {
    EXPECT_EQ(scaled_rate(0), "0 H/s");
    EXPECT_EQ(scaled_rate(850), "850 H/s");
    EXPECT_EQ(scaled_rate(999.6), "1.00 kH/s");
    EXPECT_EQ(scaled_rate(1.32e6), "1.32 MH/s");
    EXPECT_EQ(scaled_rate(13.24e6), "13.2 MH/s");
    EXPECT_EQ(scaled_rate(132.4e6), "132 MH/s");
    EXPECT_EQ(scaled_rate(6.512e9), "6.51 GH/s");
    EXPECT_EQ(duration_text(7.9), "7s");
    EXPECT_EQ(duration_text(125), "2m 05s");
    EXPECT_EQ(duration_text(3723), "1h 02m 03s");
}

TEST(ExitSummary, CountsAddUpPerGpuAndForThePool) {
    status::Snapshot figures;
    figures.uptime_seconds = 62.5;
    figures.pool.urls = {"ws://pool.example/"};
    figures.pool.jobs = 3;
    figures.pool.reconnects = 1;
    status::GpuStatus first;
    first.ordinal = 0;
    // Over the 62.5 s of uptime this makes exactly 2.00 MH/s.
    first.hashes = 125000000;
    first.shares_found = 20;
    first.accepted = 17;
    first.rejected = 2;
    first.candidates_accepted = 1;
    // The summary adds these to 3 stale or unanswered. The lost candidate is already among them,
    // so adding it again would wrongly give 4.
    first.shares_lost = {1, 2, 0};  // candidates included
    first.candidates_lost = {1, 0, 0};
    first.dropped = 4;
    // A copy, so only the fields changed below tell the GPUs apart: the pool line then has 17 + 5
    // = 22 accepted and 1 + 0 = 1 candidate lost.
    status::GpuStatus second = first;
    second.ordinal = 1;
    second.accepted = 5;
    second.candidates_lost = {};
    figures.gpus = {first, second};
    EXPECT_EQ(exit_summary(figures),
              (std::vector<std::string>{
                  "summary: ran 1m 02s\n",
                  "summary: GPU 0: 125000000 hashes, 2.00 MH/s on average; found 20, accepted 17, "
                  "rejected 2, stale or unanswered 3, candidates accepted 1, candidates lost 1, dropped 4, re-check "
                  "failures 0\n",
                  "summary: GPU 1: 125000000 hashes, 2.00 MH/s on average; found 20, accepted 5, "
                  "rejected 2, stale or unanswered 3, candidates accepted 1, candidates lost 0, dropped 4, re-check "
                  "failures 0\n",
                  "summary: pool: accepted 22, rejected 4, candidates accepted 2, candidates lost "
                  "1; 3 jobs, 1 reconnect\n"}));

    figures.pool.urls.clear();  // a benchmark
    // Without pool URLs the pool line goes, and so do the GPU figures that depend on a pool's
    // answers. The uptime line and one line per GPU remain.
    const auto benchmark = exit_summary(figures);
    ASSERT_EQ(benchmark.size(), 3u) << "no pool line";
    EXPECT_EQ(benchmark[1],
              "summary: GPU 0: 125000000 hashes, 2.00 MH/s on average; found 20, re-check "
              "failures 0\n");
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
