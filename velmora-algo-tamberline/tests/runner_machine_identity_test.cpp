#include "runner/machine_identity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_algo_tamberline::runner {
namespace {

using Source = std::optional<std::string>;

// Three sources with fixed contents, recording which were read.
struct Sources {
    Source kernel_file;
    Source environment;
    Source etc_file;
    std::vector<std::string> reads;

    HostNameSources readers() {
        const auto reader = [this](const char* name, const Source& content) {
            return [this, name, &content] {
                reads.emplace_back(name);
                return content;
            };
        };
        return {.kernel_file = reader("kernel", kernel_file),
                .environment = reader("environment", environment),
                .etc_file = reader("etc", etc_file)};
    }
};

TEST(MachineIdentity, FirstReadableSourceThenFiltered) {
    struct Case {
        const char* name;
        Source kernel_file;
        Source environment;
        Source etc_file;
        std::string identity;
        std::vector<std::string> reads;
    };
    const std::vector<std::string> kernel_only{"kernel"};
    const std::vector<std::string> all_three{"kernel", "environment", "etc"};
    const Case cases[] = {
        {"kernel file", "box-1\n", "env", "etc", "box-1", kernel_only},
        {"blanks, refused character and line feed", "  My-Host!\n", {}, {}, "My-Host", kernel_only},
        {"empty file still counts", "", "env", "etc", "", kernel_only},
        {"only refused characters", "!? #\n", {}, {}, "", kernel_only},
        {"missing file: variable", {}, "from-env", "etc", "from-env", {"kernel", "environment"}},
        {"invalid UTF-8 file: variable",
         "bad\xff",
         "from-env",
         {},
         "from-env",
         {"kernel", "environment"}},
        {"invalid variable: etc file", {}, "\xc0\x80", "etc.host\n", "etc.host", all_three},
        {"nothing readable", {}, {}, {}, "rig01", all_three},
        {"nothing valid", "\xff", "\xfe", "\xed\xa0\x80", "rig01", all_three},
        {"Unicode white space around",
         "\xe3\x80\x80host\xe2\x80\xa8\n",
         {},
         {},
         "host",
         kernel_only},
        {"inner characters dropped, not replaced",
         "a b\xc3\xa4_c.d-e",
         {},
         {},
         "ab_c.d-e",
         kernel_only},
        {"non-ASCII letters dropped",
         "\xe6\x97\xa5\xe6\x9c\xac.host",
         {},
         {},
         ".host",
         kernel_only},
        {"100 accepted characters",
         std::string(100, 'a'),
         {},
         {},
         std::string(64, 'a'),
         kernel_only},
        {"64 kept, counted after dropping",
         std::string(63, 'a') + "!!b" + "cd",
         {},
         {},
         std::string(63, 'a') + "b",
         kernel_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sources sources{c.kernel_file, c.environment, c.etc_file, {}};
        EXPECT_EQ(machine_identity(sources.readers()), c.identity);
        EXPECT_EQ(sources.reads, c.reads);
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
