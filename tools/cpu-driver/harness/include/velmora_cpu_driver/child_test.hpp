#pragma once

// GoogleTest bodies run in a child process (see `in_child`): for tests whose driver settings
// must be fresh, which means a process of their own. Header-only, for test executables.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_cpu_driver/harness.hpp"

namespace velmora_cpu_driver {

// Runs `body` in a child process that sees exactly `settings` as its VELMORA_STANDIN_* and
// VELMORA_NVML_* variables (plus any other variables named there). The child prints its failed
// expectations itself; a failure there, or a child killed by a signal, fails the calling test.
inline void expect_in_child(const std::vector<std::pair<std::string, std::string>>& settings,
                            const std::function<void()>& body) {
    const auto outcome = in_child(settings, [&] {
        const auto* result = testing::UnitTest::GetInstance()->current_test_info()->result();
        const int first = result->total_part_count();
        body();
        for (int i = first; i < result->total_part_count(); ++i) {
            if (result->GetTestPartResult(i).failed()) {
                return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(outcome.signal, 0) << "the child process was killed by a signal";
    EXPECT_EQ(outcome.exit_status, 0) << "the child process failed (its output is above)";
}

}  // namespace velmora_cpu_driver
