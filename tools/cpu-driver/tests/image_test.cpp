/*
 * Checks two questions asked of a kernel image's bytes: whether it starts with the fatbin magic,
 * and which known kernel entries it names. Both tests write their images as strings, turn them
 * into bytes with image_of and compare one answer per table row. The images hold little more than
 * the magic and some text, so neither answer may depend on a well-formed container.
 */
#include "image.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_cpu_driver {
namespace {

std::vector<std::byte> image_of(const std::string& text) {
    std::vector<std::byte> bytes;
    for (const char c : text) {
        bytes.push_back(static_cast<std::byte>(c));
    }
    return bytes;
}

// Stored in little-endian byte order, which is why the same four bytes reversed are refused below.
const std::string MAGIC("\x50\xed\x55\xba", 4);

TEST(StandinImage, RecognisesTheFatbinMagic) {
    struct Case {
        const char* name;
        std::string text;
        bool fatbin;
    };
    // The ELF literal is split because a hex escape swallows every hex digit after it, and E is
    // one.
    const Case cases[] = {
        {"magic alone", MAGIC, true},
        {"magic and more", MAGIC + std::string(20, '\0'), true},
        {"big-endian magic", std::string("\xba\x55\xed\x50", 4), false},
        {"too short", MAGIC.substr(0, 3), false},
        {"empty", "", false},
        {"an ELF file",
         "\x7f"
         "ELF",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_fatbin_magic(image_of(c.text)), c.fatbin);
    }
}

TEST(StandinImage, FindsEntryNamesOnlyAsWholeIdentifiers) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Entry> entries;
    };
    using velmora_tamberline_cuda::Variant;
    using velmora_tamberline_cuda::Work;
    // Built with a count, since a plain "\0" literal would convert to an empty string.
    const std::string nul(1, '\0');
    const Entry scan{Work::scan, Variant::balanced};
    const Entry prepared{Work::prepared, Variant::balanced};
    const Entry specialized{Work::specialized, Variant::balanced};
    const Entry scan_plain{Work::scan, Variant::plain};
    const Entry specialized_aggressive{Work::specialized, Variant::aggressive};
    std::string every_name = MAGIC + nul;
    for (const Entry entry : velmora_tamberline_cuda::ALL_ENTRIES) {
        every_name += std::string(velmora_tamberline_cuda::entry_name(entry)) + nul;
    }
    // Entries are expected in a fixed order, not in image order: the variant-only row has
    // specialized_aggressive first in its bytes but scan_plain first in its result. A letter or
    // underscore touching a name spoils the match, and a spoiled match must not end the search, as
    // "prefixed, then whole" shows.
    const Case cases[] = {
        {"the balanced three in a string table",
         MAGIC + nul + "velmora_tamberline_scan" + nul + "velmora_tamberline_prepared" + nul +
             "velmora_tamberline_specialized" + nul,
         {scan, prepared, specialized}},
        {"all nine",
         every_name,
         {velmora_tamberline_cuda::ALL_ENTRIES.begin(),
          velmora_tamberline_cuda::ALL_ENTRIES.end()}},
        {"PTX text", MAGIC + ".visible .entry velmora_tamberline_prepared(\n", {prepared}},
        {"at the very end", MAGIC + nul + "velmora_tamberline_specialized", {specialized}},
        {"a variant only: its balanced entry's name is a prefix of it",
         MAGIC + nul + "velmora_tamberline_specialized_aggressive" + nul +
             "velmora_tamberline_scan_plain",
         {scan_plain, specialized_aggressive}},
        {"a longer name only", MAGIC + nul + "velmora_tamberline_scanner" + nul, {}},
        {"a prefixed name only", MAGIC + nul + "_velmora_tamberline_scan" + nul, {}},
        {"prefixed, then whole",
         MAGIC + "xvelmora_tamberline_scan velmora_tamberline_scan",
         {scan}},
        {"none", MAGIC, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entries_in(image_of(c.text)), c.entries);
    }
}

}  // namespace
}  // namespace velmora_cpu_driver
