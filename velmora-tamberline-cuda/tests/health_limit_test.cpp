/*
 * Drives TemperatureLimit through scripted rounds and checks, after each one, the change it
 * reports and whether the GPU is left idled. The first test gives a temperature in every round and
 * pins down the band between idling and resuming. The second mixes in rounds without a temperature
 * and pins down how many of them in a row cause a change. The limit carries state from round to
 * round, so the steps of a case depend on their order and a new limit is made for each case.
 */
#include "health/temperature_limit.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_tamberline_cuda::health {
namespace {

// One round fed to the limit and what must come of it.
struct Step {
    // Empty stands for a round in which no temperature could be read.
    std::optional<unsigned> temperature_c;
    LimitChange change;
    bool idled_after;
    bool lost = false;  // the round says the temperature went missing
    bool back = false;  // the round says it came back
};

TEST(TemperatureLimit, IdlesAtTheLimitAndResumesFiveDegreesBelow) {
    constexpr auto none = LimitChange::none;
    constexpr auto idle = LimitChange::idle;
    constexpr auto resume = LimitChange::resume;
    struct Case {
        const char* name;
        unsigned limit_c;
        std::vector<Step> steps;
    };
    // With a limit of 80 the GPU idles at 80 and resumes at 75, while 76 to 79 keep the state it
    // is in. The edge rows guard the unsigned arithmetic. Computing 3 - 5 would wrap to a huge
    // resume point, and 0 would then resume a limit of 3. Adding 5 to 4294967295 would wrap to 4
    // and make the hottest reading look cool.
    const Case cases[] = {
        {"below the limit keeps mining", 80, {{0, none, false}, {79, none, false}}},
        {"at the limit idles once", 80, {{80, idle, true}, {80, none, true}, {85, none, true}}},
        {"above the limit idles", 80, {{95, idle, true}}},
        {"inside the band stays idled",
         80,
         {{80, idle, true}, {79, none, true}, {76, none, true}, {80, none, true}}},
        {"at limit - 5 resumes once",
         80,
         {{81, idle, true}, {75, resume, false}, {75, none, false}, {74, none, false}}},
        {"far below resumes", 80, {{90, idle, true}, {20, resume, false}}},
        {"inside the band after resuming keeps mining",
         80,
         {{80, idle, true}, {70, resume, false}, {79, none, false}, {80, idle, true}}},
        {"a limit of 5 resumes at 0", 5, {{5, idle, true}, {1, none, true}, {0, resume, false}}},
        {"a limit below the margin never resumes",
         3,
         {{3, idle, true}, {0, none, true}, {2, none, true}}},
        {"a limit of 0 idles at once", 0, {{0, idle, true}, {0, none, true}}},
        {"the highest temperatures do not wrap around",
         80,
         {{4294967295u, idle, true}, {4294967295u, none, true}, {4294967291u, none, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemperatureLimit limit(c.limit_c);
        EXPECT_FALSE(limit.idled());
        EXPECT_EQ(limit.limit_c(), c.limit_c);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "reading " << i);
            const LimitStep step = limit.observe(c.steps[i].temperature_c);
            // Both flags stay false because every step in this table has a temperature.
            EXPECT_EQ(step, (LimitStep{c.steps[i].change, false, false}));
            EXPECT_EQ(limit.idled(), c.steps[i].idled_after);
        }
    }
}

// Missing readings are said when they go and when they come back, change nothing for a few
// rounds, then idle a GPU that was near the limit (or never read), and never keep a GPU idle
// for ever: the limit does not fail open silently, nor stay latched on missing data.
TEST(TemperatureLimit, MissingReadingsAreSaidAndHandledByTheirRule) {
    constexpr auto none = LimitChange::none;
    constexpr auto idle = LimitChange::idle;
    constexpr auto resume = LimitChange::resume;
    constexpr std::optional<unsigned> missing;
    // Builds the later misses of a run, which report nothing. The first miss of a run is written
    // separately because it alone carries the lost flag.
    const auto misses = [&](unsigned count, bool idled) {
        return std::vector<Step>(count, Step{missing, none, idled});
    };
    const auto join = [](std::vector<std::vector<Step>> parts) {
        std::vector<Step> all;
        for (auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const Step first_miss_mining{missing, none, false, true};
    const Step first_miss_idled{missing, none, true, true};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Misses count in a row. With no reading yet, or a last one of 76, the third miss idles the
    // GPU; a last reading of 75, the resume point, lets it mine on. An idled GPU resumes at the
    // fifteenth miss, however it came to idle: 1 + 1 + 1 + 11 misses and then the resuming one, or
    // 1 + 13 and then that one. After such a resume, further misses do not idle it again. A
    // reading that returns is judged by the usual band, so 78 stays idled and 75 resumes.
    const Case cases[] = {
        {"a reading missing now and then changes nothing",
         {{60, none, false},
          first_miss_mining,
          {61, none, false, false, true},
          first_miss_mining,
          {missing, none, false},
          {62, none, false, false, true}}},
        {"never readable: idled after three rounds, mining again twelve later",
         join({{first_miss_mining},
               misses(1, false),
               {{missing, LimitChange::idle_unknown, true}},
               misses(11, true),
               {{missing, LimitChange::resume_unknown, false}},
               misses(3, false)})},
        {"unreadable just below the limit: idled",
         join({{{76, none, false}, first_miss_mining},
               misses(1, false),
               {{missing, LimitChange::idle_unknown, true}, {70, resume, false, false, true}}})},
        {"unreadable when cool: mines on", join({{{75, none, false}, first_miss_mining},
                                                 misses(20, false),
                                                 {{81, idle, true, false, true}}})},
        {"idled at the limit, then unreadable while it cools: mining again in bounded time",
         join({{{90, idle, true}, first_miss_idled},
               misses(13, true),
               {{missing, LimitChange::resume_unknown, false}},
               misses(5, false),
               {{40, none, false, false, true}}})},
        {"idled, unreadable, back while still hot: stays idled until cool",
         join({{{90, idle, true}, first_miss_idled},
               misses(4, true),
               {{78, none, true, false, true}, {75, resume, false}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is the same for the whole table, which puts the resume point at 75 and makes
        // 76 the lowest reading inside the band.
        TemperatureLimit limit(80);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "round " << i);
            const Step& expected = c.steps[i];
            // Compares the whole step, so a lost or back flag raised in the wrong round fails as
            // well as a wrong change.
            EXPECT_EQ(limit.observe(expected.temperature_c),
                      (LimitStep{expected.change, expected.lost, expected.back}));
            EXPECT_EQ(limit.idled(), expected.idled_after);
        }
    }
}

}  // namespace
}  // namespace velmora_tamberline_cuda::health
