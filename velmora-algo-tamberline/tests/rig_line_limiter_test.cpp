/*
 * Checks how repeated console lines are rationed: a limiter prints a burst, then earns one line a
 * second, and counts what it holds back until a later print or flush can report it. The tests pass
 * in each instant by hand and compare what reached the captured out and err streams, so no real
 * time has to go by.
 */
#include "rig/line_limiter.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "printed.hpp"

namespace velmora_algo_tamberline::rig {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

using velmora_test::Printed;

TEST(LineLimiter, ABurstThenOneASecondWithTheRestCounted) {
    Printed printed;
    LineLimiter limiter("pause", LineLimiter::Stream::out);
    const velmora_runtime::Instant t0{std::chrono::hours(1)};
    for (int i = 0; i < 30; ++i) {
        limiter.print(printed.console, "line " + std::to_string(i) + "\n", t0);
    }
    ASSERT_EQ(printed.out.size(), LineLimiter::LINE_BURST);
    EXPECT_EQ(printed.out.back(), "line 9\n");

    limiter.flush(printed.console, t0 + 999ms);  // no line earned yet
    EXPECT_EQ(printed.out.size(), LineLimiter::LINE_BURST);
    // The burst let 10 of the 30 lines out, so 20 were held back. The report itself spends the
    // line earned in the first second, leaving nothing over for the prints at 5 s.
    limiter.flush(printed.console, t0 + 1s);
    EXPECT_EQ(printed.out.back(), "pool: 20 more pause lines suppressed\n");
    limiter.flush(printed.console, t0 + 5s);  // nothing held back: nothing printed
    EXPECT_EQ(printed.out.size(), LineLimiter::LINE_BURST + 1);

    // Four seconds earned four lines; the fifth waits.
    for (int i = 0; i < 5; ++i) {
        limiter.print(printed.console, "late " + std::to_string(i) + "\n", t0 + 5s);
    }
    EXPECT_EQ(printed.out.back(), "late 3\n");
    // A quiet spell refills the whole burst, and the held-back line is reported first.
    limiter.print(printed.console, "after\n", t0 + 60s);
    EXPECT_THAT(std::vector(printed.out.end() - 2, printed.out.end()),
                ElementsAre("pool: 1 more pause lines suppressed\n", "after\n"));
    EXPECT_TRUE(printed.err.empty());
}

TEST(LineLimiter, KindsAreLimitedApartOnTheirOwnStreams) {
    Printed printed;
    PoolLines lines;
    const velmora_runtime::Instant t0{std::chrono::hours(1)};
    for (int i = 0; i < 12; ++i) {
        lines.rejections.print(printed.console, "GPU 0: rejected \"stale\"\n", t0);
    }
    lines.pauses.print(printed.console, "pool: paused null\n", t0);
    // Twelve rejections less the burst of 10 leave 2 to report on err. The single pause line was
    // not held back, so the same flush adds nothing to out.
    lines.flush(printed.console, t0 + 2s);
    EXPECT_EQ(printed.out, std::vector<std::string>{"pool: paused null\n"});
    ASSERT_EQ(printed.err.size(), LineLimiter::LINE_BURST + 1);
    EXPECT_EQ(printed.err.back(), "pool: 2 more rejection lines suppressed\n");
}

}  // namespace
}  // namespace velmora_algo_tamberline::rig
