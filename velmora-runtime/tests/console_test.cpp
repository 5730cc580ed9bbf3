/*
 * Checks the stamping helpers and the journal detection of the console. The stamp tests compare
 * shapes, suffixes and prefixes instead of whole strings, because the local time zone and the
 * current moment vary. The journal test rewrites JOURNAL_STREAM for the whole process and puts the
 * earlier state back at its end.
 */
#include "velmora_runtime/console.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora_runtime {
namespace {

TEST(ConsoleStamp, LocalTimeToTheMillisecond) {
    using namespace std::chrono;
    // The trailing space belongs to the pattern: regex_match must cover the whole prefix,
    // separator included.
    const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    const auto now = system_clock::now();
    const std::string prefix = timestamp_prefix(now);
    EXPECT_TRUE(std::regex_match(prefix, shape)) << prefix;

    // The millisecond field is the moment's own, not rounded into the next second.
    const auto whole_second = floor<seconds>(now);
    EXPECT_TRUE(timestamp_prefix(whole_second + milliseconds(999)).ends_with(".999 "));
    EXPECT_TRUE(timestamp_prefix(whole_second + milliseconds(7)).ends_with(".007 "));
    // The first 19 characters are the date and time down to the second, so 0 ms and 999 ms of one
    // second must agree there.
    EXPECT_EQ(timestamp_prefix(whole_second).substr(0, 19),
              timestamp_prefix(whole_second + milliseconds(999)).substr(0, 19));
}

TEST(ConsoleStamp, EveryLineOfATextGetsThePrefix) {
    struct Case {
        const char* text;
        const char* stamped;
    };
    const Case cases[] = {
        {"total: 1.000 MH/s\n", "T total: 1.000 MH/s\n"},
        {"a\nb\n", "T a\nT b\n"},
        {"no line feed", "T no line feed"},
        {"", ""},
        {"\n", "T \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(prefix_lines(c.text, "T "), c.stamped);
    }
}

TEST(ConsoleStamp, TheJournalIsRecognisedByItsStream) {
    struct stat status {};
    // The expected value is built from descriptor 2 itself, so the test holds wherever the runner
    // sends standard error.
    ASSERT_EQ(fstat(2, &status), 0);
    const std::string own = fmt::format("{}:{}", static_cast<unsigned long long>(status.st_dev),
                                        static_cast<unsigned long long>(status.st_ino));
    const char* saved = std::getenv("JOURNAL_STREAM");
    // Copied, because the pointer from getenv may no longer be valid once the variable is changed
    // below.
    const std::string kept = saved != nullptr ? saved : "";

    ASSERT_EQ(unsetenv("JOURNAL_STREAM"), 0);
    EXPECT_FALSE(writes_to_journal()) << "no variable: not the journal";
    ASSERT_EQ(setenv("JOURNAL_STREAM", own.c_str(), 1), 0);
    EXPECT_TRUE(writes_to_journal()) << "the variable names our standard error";
    // Inherited by a process whose streams were redirected since: no longer the journal.
    ASSERT_EQ(setenv("JOURNAL_STREAM", "0:0", 1), 0);
    EXPECT_FALSE(writes_to_journal());

    // An unset variable and an empty one are different states, so the unset case is restored with
    // unsetenv.
    if (saved != nullptr) {
        setenv("JOURNAL_STREAM", kept.c_str(), 1);
    } else {
        unsetenv("JOURNAL_STREAM");
    }
}

}  // namespace
}  // namespace velmora_runtime
