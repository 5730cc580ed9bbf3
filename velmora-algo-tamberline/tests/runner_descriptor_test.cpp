#include <gtest/gtest.h>

#include "tamberline.hpp"

namespace velmora_algo_tamberline {
namespace {

TEST(Descriptor, MatchesNameAndAliasUnderAsciiFolding) {
    struct Case {
        std::string candidate;
        bool matches;
    };
    const Case cases[] = {
        {"tamberline", true},
        {"Tamberline", true},
        {"TAMBERLINE", true},
        {"tamberline-sha256", true},
        {"TAMBERLINE-SHA256", true},
        {"tamberline_sha256", false},
        {"tamberline ", false},
        {" tamberline", false},
        {"tamberlin", false},
        {"tamberline-sha256x", false},
        {"", false},
        // Only ASCII letters fold: bytes of other characters must be equal as they are.
        {"TAMBERL\xc4\xb0NE", false},  // capital I with dot above
        {"tamberl\xc4\xb1ne", false},  // dotless i
        {"\xef\xbd\x94"
         "amberline",
         false},  // full-width t
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidate);
        EXPECT_EQ(DESCRIPTOR.matches(c.candidate), c.matches);
    }
}

TEST(Descriptor, CreatesTheTamberlineRunner) {
    const auto runner = DESCRIPTOR.create();
    EXPECT_NE(dynamic_cast<Tamberline*>(runner.get()), nullptr);
}

}  // namespace
}  // namespace velmora_algo_tamberline
