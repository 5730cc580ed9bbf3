// The process figures: the parsing of /proc/self/stat on fixed text, and a live reading of this
// test process.
#include "status/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_algo_tamberline::status {
namespace {

// A real line's shape: a command name with blanks and parentheses, then fields 3 to 52.
const std::string STAT =
    "4242 (ulminer (x) y) S 1 4242 4242 0 -1 4194560 2071 0 0 0 1234 567 0 0 20 0 9 0 "
    "98765 1073741824 3840 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0 0 "
    "0 0 0 0 0 0 0\n";

TEST(ProcessStat, CpuMemoryAndStartFromTheirFields) {
    const ProcessUnits units{
        .clock_ticks_per_second = 100.0, .page_bytes = 4096.0, .boot_time_seconds = 1.7e9};
    const ProcessStatus process = parse_process_stat(STAT, units);
    EXPECT_EQ(process.cpu_seconds, (1234.0 + 567.0) / 100.0);
    EXPECT_EQ(process.start_time_seconds, 1.7e9 + 987.65);
    EXPECT_EQ(process.virtual_memory_bytes, 1073741824.0);
    EXPECT_EQ(process.resident_memory_bytes, 3840.0 * 4096.0);
    // Descriptors are not in this file.
    EXPECT_EQ(process.open_fds, std::nullopt);
}

TEST(ProcessStat, TextThatIsNoStatLineGivesNothing) {
    const std::vector<std::string> texts = {"", "4242 ulminer S 1", "4242 (ulminer) S 1 2 3",
                                            STAT.substr(0, STAT.find(" 98765"))};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_process_stat(text, {}), ProcessStatus{});
    }
    // A field that is not a number leaves only its own figure out.
    std::string odd = STAT;
    odd.replace(odd.find(" 3840 "), 6, " many ");
    const ProcessStatus process = parse_process_stat(odd, {});
    EXPECT_EQ(process.resident_memory_bytes, std::nullopt);
    EXPECT_TRUE(process.virtual_memory_bytes);
    EXPECT_TRUE(process.cpu_seconds);
}

TEST(ProcessLive, ThisProcessHasPlausibleFiguresAndItsDescriptorsAreCounted) {
    const ProcessStatus before = read_process();
    ASSERT_TRUE(before.resident_memory_bytes && before.virtual_memory_bytes && before.cpu_seconds &&
                before.start_time_seconds && before.open_fds && before.max_fds);
    EXPECT_GT(*before.resident_memory_bytes, 0.0);
    EXPECT_GE(*before.virtual_memory_bytes, *before.resident_memory_bytes);
    EXPECT_GE(*before.cpu_seconds, 0.0);
    // Started before now and not long before (the test runs under ten minutes after start).
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(*before.start_time_seconds, now + 1.0);
    EXPECT_GT(*before.start_time_seconds, now - 600.0);
    EXPECT_GE(*before.open_fds, 3u);  // at least the standard streams
    EXPECT_GE(*before.max_fds, *before.open_fds);

    const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(read_process().open_fds, *before.open_fds + 1);
    ::close(extra);
    EXPECT_EQ(read_process().open_fds, before.open_fds);
}

}  // namespace
}  // namespace velmora_algo_tamberline::status
