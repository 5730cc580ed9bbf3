#include "health/temperature_limit.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_tamberline_cuda::health {
namespace {

// One reading fed to the limit and what must come of it.
struct Step {
    std::optional<unsigned> temperature_c;
    LimitChange change;
    bool idled_after;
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
        {"a missing reading keeps mining", 80, {{std::nullopt, none, false}, {80, idle, true}}},
        {"a missing reading keeps the GPU idled",
         80,
         {{85, idle, true},
          {std::nullopt, none, true},
          {std::nullopt, none, true},
          {75, resume, false}}},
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
            EXPECT_EQ(limit.observe(c.steps[i].temperature_c), c.steps[i].change);
            EXPECT_EQ(limit.idled(), c.steps[i].idled_after);
        }
    }
}

}  // namespace
}  // namespace velmora_tamberline_cuda::health
