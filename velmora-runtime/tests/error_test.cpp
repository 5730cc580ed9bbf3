/*
 * Checks how an Error prints, compares and travels inside a Result. The formatting tests pin the
 * exact text, since indentation and separators are part of what the operator sees; the others
 * cover building a failure with fail and attaching a hint with with_hint.
 */
#include "velmora_runtime/error.hpp"

#include <gtest/gtest.h>

namespace velmora_runtime {
namespace {

TEST(ErrorReport, FormatsCausesByCount) {
    struct Case {
        const char* name;
        Error error;
        const char* report;
        const char* chain;
    };
    // One cause is indented without a number; from two on, each gets an index. The multi-line
    // causes show that report indents their later lines while chain leaves the line feed as it is.
    const Case cases[] = {
        {"no cause", Error("wrong algorithm"), "wrong algorithm", "wrong algorithm"},
        {"one cause", Error("bad batch", {"invalid digit found in string"}),
         "bad batch\n\nCaused by:\n    invalid digit found in string",
         "bad batch: invalid digit found in string"},
        {"one multi-line cause", Error("top", {"line one\nline two"}),
         "top\n\nCaused by:\n    line one\n    line two", "top: line one\nline two"},
        {"two causes", Error("top", {"first", "second\nmore"}),
         "top\n\nCaused by:\n    0: first\n    1: second\n       more", "top: first: second\nmore"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.report(), c.report);
        // The "#" form of the formatter gives the chain, the plain form the message alone.
        EXPECT_EQ(fmt::format("{:#}", c.error), c.chain);
        EXPECT_EQ(fmt::format("{}", c.error), c.error.message());
    }
}

TEST(ErrorReport, IndexFieldIsFiveWideForManyCauses) {
    std::vector<std::string> causes;
    // Eleven causes take the index to 10, the first with two digits.
    for (int i = 0; i < 11; ++i) {
        causes.push_back("c");
    }
    const std::string report = Error("top", causes).report();
    // Four spaces before 9 and three before 10 keep the colons in one column.
    EXPECT_NE(report.find("\n    9: c\n   10: c"), std::string::npos) << report;
}

TEST(ErrorResult, FailBuildsUnexpected) {
    // The value returned by fail converts to a Result of whatever type is expected, here int.
    Result<int> r = fail("zero payout address");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "zero payout address");
    EXPECT_TRUE(r.error().causes().empty());
}

TEST(ErrorHint, StaysOutOfTheReportAndPassesSuccessThrough) {
    const Result<int> failed = with_hint(Result<int>(fail("select 1..32 valid GPUs")),
                                         "--gpus 7: this machine has 2 GPUs");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().hint(), "--gpus 7: this machine has 2 GPUs");
    EXPECT_EQ(failed.error().report(), "select 1..32 valid GPUs") << "the report is unchanged";
    // Equality ignores the hint: the right-hand side has none and still compares equal.
    EXPECT_EQ(failed.error(), Error("select 1..32 valid GPUs"))
        << "a hint is advice, not the fault";

    // On success with_hint hands back the value and the hint is dropped.
    const Result<int> passed = with_hint(Result<int>(3), "never shown");
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, 3);
}

}  // namespace
}  // namespace velmora_runtime
