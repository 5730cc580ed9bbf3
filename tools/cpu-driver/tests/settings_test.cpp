/*
 * Feeds lists of NAME=value strings to read_settings and checks the Settings that come back, or
 * the error text when a value is refused. The entries are passed in directly, so a case does not
 * depend on the environment the tests run in. Comma lists are written in configuration order,
 * while the accessors take an ordinal; the order member maps one to the other and is derived from
 * the rates or from the bus ids. A change to that mapping therefore shows up in the names of
 * several tests: those for rates, bus ids and identifiers all go through it.
 */
#include "settings.hpp"

#include <set>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace velmora_cpu_driver {
namespace {

// Takes a vector so that a braced list of literals can be passed straight in. The elements are
// views, so text built at run time has to be kept in a string that outlives the call.
std::expected<Settings, std::string> read(std::vector<std::string_view> environment) {
    return read_settings(environment);
}

TEST(StandinSettings, ReadsDevicesAndFailures) {
    struct Case {
        const char* name;
        std::vector<std::string_view> environment;
        std::uint32_t devices;
        std::vector<InjectedFailure> failures;
    };
    // A failure reads as call, use number, result. A result given by name is stored as its number,
    // so CUDA_ERROR_NOT_INITIALIZED becomes 3, while a plain number needs no table entry and 12345
    // is kept as it is. Unrelated variables such as HOME are passed over. The failure rows expect
    // a literal 1 where no device count is set, so they have to change along with DEFAULT_DEVICES.
    const Case cases[] = {
        {"nothing set", {"HOME=/root", "PATH=/bin"}, DEFAULT_DEVICES, {}},
        {"four devices", {"VELMORA_STANDIN_DEVICES=4"}, 4, {}},
        {"no device", {"VELMORA_STANDIN_DEVICES=0"}, 0, {}},
        {"largest count", {"VELMORA_STANDIN_DEVICES=1024"}, 1024, {}},
        {"failure by code", {"VELMORA_STANDIN_FAIL=cuInit:1:100"}, 1, {{"cuInit", 1, 100}}},
        {"failure by name",
         {"VELMORA_STANDIN_FAIL=cuDeviceGetCount:3:CUDA_ERROR_NOT_INITIALIZED"},
         1,
         {{"cuDeviceGetCount", 3, 3}}},
        {"code outside the table",
         {"VELMORA_STANDIN_FAIL=cuInit:2:12345"},
         1,
         {{"cuInit", 2, 12345}}},
        {"list",
         {"VELMORA_STANDIN_FAIL=cuInit:1:100,cuGetErrorName:1:1", "VELMORA_STANDIN_DEVICES=2"},
         2,
         {{"cuInit", 1, 100}, {"cuGetErrorName", 1, 1}}},
        {"any exported call",
         {"VELMORA_STANDIN_FAIL=cuLaunchKernel:7:719"},
         1,
         {{"cuLaunchKernel", 7, 719}}},
        {"empty failure list", {"VELMORA_STANDIN_FAIL="}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = read(c.environment);
        // The streamed error() is evaluated only when the assertion fails, which is the only time
        // the result holds an error.
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->devices, c.devices);
        EXPECT_EQ(settings->failures, c.failures);
    }
}

TEST(StandinSettings, PerDeviceListsRepeatTheirLastValue) {
    struct Case {
        const char* name;
        std::vector<std::string_view> environment;
        // Expected for ordinals 0, 1 and 2.
        std::vector<std::string> names;
        std::vector<ComputeCapability> compute;
        std::vector<bool> pools;
    };
    const std::string standin(DEFAULT_DEVICE_NAME);
    // No row sets a device count, so a list may be longer than the number of devices, and the
    // accessors also answer for ordinals past the last device. With names A,B ordinal 2 gets B,
    // and with 9.0,7.0 it gets 7.0. A setting left out behaves like a list holding just its
    // default.
    const Case cases[] = {
        {"defaults", {}, {standin, standin, standin}, {{8, 6}, {8, 6}, {8, 6}}, {1, 1, 1}},
        {"one value for all",
         {"VELMORA_STANDIN_NAMES=Card", "VELMORA_STANDIN_CC=7.5", "VELMORA_STANDIN_MEMORY_POOLS=0"},
         {"Card", "Card", "Card"},
         {{7, 5}, {7, 5}, {7, 5}},
         {0, 0, 0}},
        {"one per device",
         {"VELMORA_STANDIN_NAMES=A,B b,C", "VELMORA_STANDIN_CC=8.6,8.9,12.0",
          "VELMORA_STANDIN_MEMORY_POOLS=1,0,1"},
         {"A", "B b", "C"},
         {{8, 6}, {8, 9}, {12, 0}},
         {1, 0, 1}},
        {"shorter lists",
         {"VELMORA_STANDIN_NAMES=A,B", "VELMORA_STANDIN_CC=9.0,7.0"},
         {"A", "B", "B"},
         {{9, 0}, {7, 0}, {7, 0}},
         {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = read(c.environment);
        ASSERT_TRUE(settings) << settings.error();
        for (std::uint32_t ordinal = 0; ordinal < 3; ++ordinal) {
            SCOPED_TRACE(ordinal);
            EXPECT_EQ(settings->name(ordinal), c.names[ordinal]);
            EXPECT_EQ(settings->compute_capability(ordinal), c.compute[ordinal]);
            EXPECT_EQ(settings->has_memory_pools(ordinal), c.pools[ordinal]);
        }
    }
}

TEST(StandinSettings, ReadsTheNthCallFailureAndTheFabricatedHit) {
    const auto none = read({});
    ASSERT_TRUE(none);
    // Unset is an empty optional rather than a call number of zero; a written 0 is refused as
    // malformed.
    EXPECT_FALSE(none->nth_failure);
    EXPECT_FALSE(none->fake_hit);

    const auto set = read({"VELMORA_STANDIN_FAIL_NTH=12:CUDA_ERROR_DEVICE_UNAVAILABLE",
                           "VELMORA_STANDIN_FAKE_HIT=1"});
    ASSERT_TRUE(set) << set.error();
    // The first field is the call number and the second the result, here looked up by name and
    // stored as 46.
    EXPECT_EQ(set->nth_failure, (NthCallFailure{12, 46}));
    EXPECT_TRUE(set->fake_hit);

    // Writing 0 for the fabricated hit is valid and means the same as leaving the setting out. The
    // result 999 shows that this setting takes plain numbers as well as names.
    const auto off = read({"VELMORA_STANDIN_FAIL_NTH=3:999", "VELMORA_STANDIN_FAKE_HIT=0"});
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(off->nth_failure, (NthCallFailure{3, 999}));
    EXPECT_FALSE(off->fake_hit);
}

TEST(StandinSettings, ReadsTheTimedModeAndItsDeviceProperties) {
    const auto defaults = read({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->mode, Mode::functional);
    EXPECT_EQ(defaults->timed_hits, TimedHits::none);
    EXPECT_FALSE(defaults->stats_path);
    EXPECT_FALSE(defaults->hang_launch);
    // With no rates configured, all entries share one default rate, so none of them is the
    // fastest.
    EXPECT_EQ(defaults->entry_rates(0), EntryRates::every(6.5e9));
    EXPECT_EQ(defaults->multiprocessor_count(0), 82u);
    EXPECT_EQ(defaults->threads_per_multiprocessor_of(0), 1536u);

    // Device 0 has rate 1.5e10, 128 multiprocessors and bus 0x65. Device 1 has the three-part
    // rate, 82 multiprocessors and bus 0x17. Device 2 has only its bus id of its own and takes the
    // last rate and the last multiprocessor count, the same as device 1. The single thread count
    // serves all three.
    const auto set =
        read({"VELMORA_STANDIN_DEVICES=3", "VELMORA_STANDIN_MODE=timed",
              "VELMORA_STANDIN_RATES=1.5e10,5e9/6e9/6.5e9", "VELMORA_STANDIN_TIMED_HITS=7,300",
              "VELMORA_STANDIN_STATS=/tmp/s.json", "VELMORA_STANDIN_HANG=12",
              "VELMORA_STANDIN_SMS=128,82", "VELMORA_STANDIN_THREADS_PER_SM=1024",
              "VELMORA_STANDIN_PCI_BUS_IDS=0000:65:00.0,0000:17:00.0,00000001:b3:1f.7",
              "CUDA_DEVICE_ORDER=PCI_BUS_ID"});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->mode, Mode::timed);
    EXPECT_EQ(set->timed_hits, TimedHits::planted);
    EXPECT_EQ(set->planted_hits, (std::vector<std::uint32_t>{7, 300}));
    EXPECT_EQ(set->stats_path, "/tmp/s.json");
    EXPECT_EQ(set->hang_launch, 12u);
    // Numbered by bus id: configured devices 1 (0x17), 0 (0x65), then 2 (domain 1).
    EXPECT_EQ(set->order, (std::vector<std::uint32_t>{1, 0, 2}));
    struct Expected {
        std::string bus_id;
        EntryRates rates;
        std::uint32_t multiprocessors;
    };
    // Three rates stand for scan, prepared and specialized. The nine slots run through these kinds
    // of work once per variant, so the triple appears three times.
    const EntryRates by_work = {{5e9, 6e9, 6.5e9, 5e9, 6e9, 6.5e9, 5e9, 6e9, 6.5e9}};
    // Rows are by ordinal, after sorting by bus id. Ordinal 0 is configured device 1, so it must
    // show the three-part rate and 82, not the first items of the lists. An accessor that used the
    // ordinal directly as a list index would fail here. The eight-digit domain is also returned as
    // it was written, not shortened to four digits.
    const Expected expected[] = {{"0000:17:00.0", by_work, 82},
                                 {"0000:65:00.0", EntryRates::every(1.5e10), 128},
                                 {"00000001:b3:1f.7", by_work, 82}};
    for (std::uint32_t ordinal = 0; ordinal < 3; ++ordinal) {
        SCOPED_TRACE(ordinal);
        EXPECT_EQ(set->pci_bus_id(ordinal), expected[ordinal].bus_id);
        EXPECT_EQ(set->entry_rates(ordinal), expected[ordinal].rates);
        EXPECT_EQ(set->multiprocessor_count(ordinal), expected[ordinal].multiprocessors);
        EXPECT_EQ(set->threads_per_multiprocessor_of(ordinal), 1024u);
    }

    const auto hash = read({"VELMORA_STANDIN_TIMED_HITS=hash", "VELMORA_STANDIN_MODE=functional"});
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->timed_hits, TimedHits::hash);
    EXPECT_EQ(hash->mode, Mode::functional);
    // When a setting appears twice the later entry wins, so none replaces the planted hit 7.
    const auto none = read({"VELMORA_STANDIN_TIMED_HITS=7", "VELMORA_STANDIN_TIMED_HITS=none"});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->timed_hits, TimedHits::none);
}

// A rate for every entry, one per kind of work, or for single entries by name, so that a test can
// make any entry of the image the fastest.
TEST(StandinSettings, ReadsRatesPerEntry) {
    using velmora_tamberline_cuda::Variant;
    using velmora_tamberline_cuda::Work;
    struct Case {
        const char* rates;
        std::vector<std::pair<Entry, double>> expected;  // entries not listed: `otherwise`
        // Zero switches the check off for unlisted entries; it does not mean that their rate is
        // expected to be zero.
        double otherwise;
    };
    const Entry scan{Work::scan, Variant::balanced};
    const Entry prepared_plain{Work::prepared, Variant::plain};
    const Entry specialized{Work::specialized, Variant::balanced};
    const Entry specialized_plain{Work::specialized, Variant::plain};
    const Entry specialized_aggressive{Work::specialized, Variant::aggressive};
    // Bare rates are spread first and named ones then replace single entries. In the third row
    // scan goes from 1e9 to 5e9 and specialized_plain from 3e9 to 4e9, while specialized keeps
    // 3e9, because a name without a suffix means the balanced variant alone. With named rates
    // only, the other entries stay at the default of 6.5e9.
    const Case cases[] = {
        {"2e9", {}, 2e9},
        {"1e9/2e9/3e9",
         {{scan, 1e9},
          {prepared_plain, 2e9},
          {specialized, 3e9},
          {specialized_plain, 3e9},
          {specialized_aggressive, 3e9}},
         0},
        {"1e9/2e9/3e9/specialized_plain=4e9/scan=5e9",
         {{scan, 5e9}, {prepared_plain, 2e9}, {specialized, 3e9}, {specialized_plain, 4e9}},
         0},
        {"specialized_aggressive=7e9",
         {{specialized_aggressive, 7e9}, {specialized, 6.5e9}, {scan, 6.5e9}},
         6.5e9},
        {"2e9/prepared_plain=1e9", {{prepared_plain, 1e9}}, 2e9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rates);
        // Kept in a named string because read receives only a view of it.
        const std::string setting = std::string("VELMORA_STANDIN_RATES=") + c.rates;
        const auto settings = read({setting});
        ASSERT_TRUE(settings) << settings.error();
        const EntryRates& rates = settings->entry_rates(0);
        // Goes through all entries, not just the listed ones, so that a named rate spilling over
        // to others is noticed: in the last row only prepared_plain may differ from 2e9.
        for (const Entry entry : velmora_tamberline_cuda::ALL_ENTRIES) {
            SCOPED_TRACE(velmora_tamberline_cuda::entry_name(entry));
            const auto listed =
                std::ranges::find(c.expected, entry, &std::pair<Entry, double>::first);
            if (listed != c.expected.end()) {
                EXPECT_EQ(rates.of(entry), listed->second);
            } else if (c.otherwise > 0) {
                EXPECT_EQ(rates.of(entry), c.otherwise);
            }
        }
    }
    const char* refused[] = {
        "1e9/2e9",                                      // neither one nor three bare rates
        "1e9/2e9/3e9/4e9",                              // more than three
        "specialized_plain=4e9/1e9",                    // a bare rate after a named one
        "specialized_plain=4e9/specialized_plain=5e9",  // an entry twice
        "velmora_tamberline_scan=1e9",                  // names go without the prefix
        "specialized-plain=1e9",                        // entry names, not option texts
        "specialized_fast=1e9",                         // no such entry
        "specialized_plain=0",                          // not a positive rate
        "specialized_plain=",
        "=1e9",
    };
    for (const char* rates : refused) {
        SCOPED_TRACE(rates);
        const std::string setting = std::string("VELMORA_STANDIN_RATES=") + rates;
        const auto settings = read({setting});
        ASSERT_FALSE(settings);
        // The message has to name the variable, so that a user who set several can tell which one
        // was refused.
        EXPECT_NE(settings.error().find("VELMORA_STANDIN_RATES"), std::string::npos);
    }
}

TEST(StandinSettings, NumbersDevicesFastestFirstOrByBusId) {
    struct Case {
        const char* name;
        std::vector<std::string_view> environment;
        std::vector<std::uint32_t> order;  // the configured device behind ordinals 0, 1, ...
        std::vector<std::string> bus_ids;  // by ordinal
    };
    const std::string_view four = "VELMORA_STANDIN_DEVICES=4";
    // A device is ranked by its fastest entry. In the second row the maxima are 6.5e9, 1.5e10,
    // 2e10 and 1.5e10, so device 2 leads, devices 1 and 3 tie and stay in configuration order, and
    // device 0 comes last. With rates 1e9,2e9 the last value repeats, so devices 1 to 3 tie ahead
    // of device 0. Sorting by bus id compares the function number too, which puts 0a:00.0 before
    // 0a:00.1.
    const Case cases[] = {
        {"no rates: configuration order",
         {four},
         {0, 1, 2, 3},
         {"0000:01:00.0", "0000:02:00.0", "0000:03:00.0", "0000:04:00.0"}},
        {"fastest first by default: the fastest entry counts, ties keep their order",
         {four, "VELMORA_STANDIN_RATES=6.5e9,1.5e10,1e9/1e9/2e10,1e9/scan_plain=1.5e10"},
         {2, 1, 3, 0},
         {"0000:03:00.0", "0000:02:00.0", "0000:04:00.0", "0000:01:00.0"}},
        {"FASTEST_FIRST named",
         {four, "VELMORA_STANDIN_RATES=1e9,2e9", "CUDA_DEVICE_ORDER=FASTEST_FIRST"},
         {1, 2, 3, 0},
         {"0000:02:00.0", "0000:03:00.0", "0000:04:00.0", "0000:01:00.0"}},
        {"by bus id, whatever the rates",
         {four, "VELMORA_STANDIN_RATES=1e9,2e9",
          "VELMORA_STANDIN_PCI_BUS_IDS=0000:0a:00.0,0000:02:00.0,0000:0a:00.1,0000:01:00.0",
          "CUDA_DEVICE_ORDER=PCI_BUS_ID"},
         {3, 1, 0, 2},
         {"0000:01:00.0", "0000:02:00.0", "0000:0a:00.0", "0000:0a:00.1"}},
        {"by bus id with the default ids",
         {four, "VELMORA_STANDIN_RATES=1e9,2e9", "CUDA_DEVICE_ORDER=PCI_BUS_ID"},
         {0, 1, 2, 3},
         {"0000:01:00.0", "0000:02:00.0", "0000:03:00.0", "0000:04:00.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = read(c.environment);
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->order, c.order);
        for (std::uint32_t ordinal = 0; ordinal < 4; ++ordinal) {
            EXPECT_EQ(settings->device_of(ordinal), c.order[ordinal]);
            // A bus id, even a default one, belongs to the configured device and moves with it
            // when rates reorder the ordinals.
            EXPECT_EQ(settings->pci_bus_id(ordinal), c.bus_ids[ordinal]);
        }
    }
    // The default bus number is the device index plus one, in hexadecimal: 15 gives 0x10. Index
    // 255 would need bus 0x100, which does not fit in two digits, so it carries into the domain
    // and gives 0001:00. Up to 1024 devices may be configured, so this carry can be reached.
    EXPECT_EQ(default_pci_bus_id(0), "0000:01:00.0");
    EXPECT_EQ(default_pci_bus_id(15), "0000:10:00.0");
    EXPECT_EQ(default_pci_bus_id(255), "0001:00:00.0");
}

TEST(StandinSettings, GivesEachDeviceAStableIdentifier) {
    const auto four = read({"VELMORA_STANDIN_DEVICES=4"});
    ASSERT_TRUE(four);
    std::set<Uuid> seen;
    for (std::uint32_t ordinal = 0; ordinal < 4; ++ordinal) {
        // The same bus id gives the same identifier in every run.
        EXPECT_EQ(four->uuid(ordinal), derived_uuid(four->pci_bus_id(ordinal)));
        seen.insert(four->uuid(ordinal));
    }
    // A set drops duplicates, so a size of four proves that the identifiers all differ.
    EXPECT_EQ(seen.size(), 4u);
    // Ids that differ only in the function number must still give different identifiers.
    EXPECT_NE(derived_uuid("0000:01:00.0"), derived_uuid("0000:01:00.1"));

    // A configured identifier stays with its device whatever its ordinal.
    const auto set = read({"VELMORA_STANDIN_DEVICES=2", "VELMORA_STANDIN_RATES=1e9,2e9",
                           "VELMORA_STANDIN_UUIDS=GPU-00000000-0000-0000-0000-000000000001,"
                           "GPU-ffffffff-ffff-ffff-ffff-fffffffffff2"});
    ASSERT_TRUE(set) << set.error();
    // Device 1 is the faster one, 2e9 against 1e9, so it becomes ordinal 0 and the second
    // identifier in the list is expected there. Its text is all f except for the final digit.
    Uuid second{};
    second.fill(0xff);
    // Bytes follow the order of the text, so the last two digits, f2, land in byte 15.
    second[15] = 0xf2;
    EXPECT_EQ(set->uuid(0), second);
    EXPECT_EQ(set->uuid(1), (Uuid{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(StandinSettings, RefusesMalformedSettings) {
    struct Case {
        const char* entry;
        const char* names;  // a part of the message
    };
    // Several rows sit just past an accepted value: 1025 devices against 1024, and PCI device 20
    // and function 8 against the 1f.7 read earlier. A capability may have a two-digit major
    // number, as in 12.0, but not a two-digit minor one, as in 8.10. An empty failure list is
    // fine, yet a trailing comma leaves an empty item without its three fields. Bus ids and
    // identifiers must match the device count exactly, since repeating the last one would give two
    // devices the same id.
    const Case cases[] = {
        {"VELMORA_STANDIN_DEVICES=", "VELMORA_STANDIN_DEVICES"},
        {"VELMORA_STANDIN_DEVICES=four", "VELMORA_STANDIN_DEVICES"},
        {"VELMORA_STANDIN_DEVICES=-1", "VELMORA_STANDIN_DEVICES"},
        {"VELMORA_STANDIN_DEVICES=+4", "VELMORA_STANDIN_DEVICES"},
        {"VELMORA_STANDIN_DEVICES=1025", "VELMORA_STANDIN_DEVICES"},
        {"VELMORA_STANDIN_FAIL=cuInt:1:100", "does not export"},
        {"VELMORA_STANDIN_FAIL=cuMemAlloc:1:2", "does not export"},
        {"VELMORA_STANDIN_FAIL=cuInit:0:100", "use number"},
        {"VELMORA_STANDIN_FAIL=cuInit:x:100", "use number"},
        {"VELMORA_STANDIN_FAIL=cuInit:1:CUDA_ERROR_BOGUS", "result"},
        {"VELMORA_STANDIN_FAIL=cuInit:1:-5", "result"},
        {"VELMORA_STANDIN_FAIL=cuInit:1", "three fields"},
        {"VELMORA_STANDIN_FAIL=cuInit:1:100:4", "three fields"},
        {"VELMORA_STANDIN_FAIL=cuInit:1:100,", "three fields"},
        {"VELMORA_STANDIN_NAME=RTX", "unknown setting VELMORA_STANDIN_NAME"},
        {"VELMORA_STANDIN_NAMES=", "VELMORA_STANDIN_NAMES"},
        {"VELMORA_STANDIN_NAMES=A,,B", "VELMORA_STANDIN_NAMES"},
        {"VELMORA_STANDIN_CC=8", "VELMORA_STANDIN_CC"},
        {"VELMORA_STANDIN_CC=8.6.1", "VELMORA_STANDIN_CC"},
        {"VELMORA_STANDIN_CC=8.10", "VELMORA_STANDIN_CC"},
        {"VELMORA_STANDIN_CC=0.5", "VELMORA_STANDIN_CC"},
        {"VELMORA_STANDIN_CC=8.6,", "VELMORA_STANDIN_CC"},
        {"VELMORA_STANDIN_MEMORY_POOLS=yes", "VELMORA_STANDIN_MEMORY_POOLS"},
        {"VELMORA_STANDIN_MEMORY_POOLS=1,2", "VELMORA_STANDIN_MEMORY_POOLS"},
        {"VELMORA_STANDIN_FAIL_NTH=0:100", "VELMORA_STANDIN_FAIL_NTH"},
        {"VELMORA_STANDIN_FAIL_NTH=3", "VELMORA_STANDIN_FAIL_NTH"},
        {"VELMORA_STANDIN_FAIL_NTH=3:CUDA_ERROR_BOGUS", "VELMORA_STANDIN_FAIL_NTH"},
        {"VELMORA_STANDIN_FAKE_HIT=true", "VELMORA_STANDIN_FAKE_HIT"},
        {"VELMORA_STANDIN_FAKE_HIT=", "VELMORA_STANDIN_FAKE_HIT"},
        {"VELMORA_STANDIN_MODE=fast", "VELMORA_STANDIN_MODE"},
        {"VELMORA_STANDIN_RATES=0", "VELMORA_STANDIN_RATES"},
        {"VELMORA_STANDIN_RATES=-6.5e9", "VELMORA_STANDIN_RATES"},
        {"VELMORA_STANDIN_RATES=6.5e9/1e9", "VELMORA_STANDIN_RATES"},
        {"VELMORA_STANDIN_RATES=fast", "VELMORA_STANDIN_RATES"},
        {"VELMORA_STANDIN_RATES=inf", "VELMORA_STANDIN_RATES"},
        {"VELMORA_STANDIN_TIMED_HITS=some", "VELMORA_STANDIN_TIMED_HITS"},
        {"VELMORA_STANDIN_TIMED_HITS=1,,2", "VELMORA_STANDIN_TIMED_HITS"},
        {"VELMORA_STANDIN_STATS=", "VELMORA_STANDIN_STATS"},
        {"VELMORA_STANDIN_HANG=0", "VELMORA_STANDIN_HANG"},
        {"VELMORA_STANDIN_HANG=first", "VELMORA_STANDIN_HANG"},
        {"VELMORA_STANDIN_PCI_BUS_IDS=0000:1:00.0", "VELMORA_STANDIN_PCI_BUS_IDS"},
        {"VELMORA_STANDIN_PCI_BUS_IDS=000:01:00.0", "VELMORA_STANDIN_PCI_BUS_IDS"},
        {"VELMORA_STANDIN_PCI_BUS_IDS=0000:01:00.8", "VELMORA_STANDIN_PCI_BUS_IDS"},
        {"VELMORA_STANDIN_PCI_BUS_IDS=0000:01:20.0", "VELMORA_STANDIN_PCI_BUS_IDS"},
        {"VELMORA_STANDIN_PCI_BUS_IDS=0000:0g:00.0", "VELMORA_STANDIN_PCI_BUS_IDS"},
        {"VELMORA_STANDIN_PCI_BUS_IDS=0000:01:00", "VELMORA_STANDIN_PCI_BUS_IDS"},
        {"VELMORA_STANDIN_PCI_BUS_IDS=0000:01:00.0,0000:02:00.0", "one id per device (1)"},
        {"VELMORA_STANDIN_UUIDS=GPU-0badc0de-0001-2003-abcd-00000000004", "VELMORA_STANDIN_UUIDS"},
        {"VELMORA_STANDIN_UUIDS=GPU-0BADC0DE-0001-2003-abcd-000000000042", "VELMORA_STANDIN_UUIDS"},
        {"VELMORA_STANDIN_UUIDS=0badc0de-0001-2003-abcd-000000000042", "VELMORA_STANDIN_UUIDS"},
        {"VELMORA_STANDIN_UUIDS=GPU-0badc0de00012003abcd000000000042", "VELMORA_STANDIN_UUIDS"},
        {"VELMORA_STANDIN_UUIDS=GPU-0badc0de-0001-2003-abcd-000000000042-",
         "VELMORA_STANDIN_UUIDS"},
        {"VELMORA_STANDIN_UUIDS=GPU-0badc0de-0001-2003-abcd-000000000042,"
         "GPU-0badc0de-0001-2003-abcd-000000000043",
         "one identifier per device (1)"},
        {"VELMORA_STANDIN_SMS=0", "VELMORA_STANDIN_SMS"},
        {"VELMORA_STANDIN_SMS=1025", "VELMORA_STANDIN_SMS"},
        {"VELMORA_STANDIN_THREADS_PER_SM=32", "VELMORA_STANDIN_THREADS_PER_SM"},
        {"CUDA_DEVICE_ORDER=SLOWEST_FIRST", "CUDA_DEVICE_ORDER"},
        {"CUDA_DEVICE_ORDER=", "CUDA_DEVICE_ORDER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto settings = read({c.entry});
        ASSERT_FALSE(settings);
        // The table holds only a fragment of the message, so the full text is printed when the
        // fragment is missing.
        EXPECT_NE(settings.error().find(c.names), std::string::npos) << settings.error();
    }
    // A repeat can be tested only with two devices configured; with the default count, two
    // identifiers would already be refused for their number. That takes two entries, and a table
    // row holds one.
    const auto same_uuid = read({"VELMORA_STANDIN_DEVICES=2",
                                 "VELMORA_STANDIN_UUIDS=GPU-0badc0de-0001-2003-abcd-000000000042,"
                                 "GPU-0badc0de-0001-2003-abcd-000000000042"});
    ASSERT_FALSE(same_uuid);
    EXPECT_NE(same_uuid.error().find("twice"), std::string::npos) << same_uuid.error();
    const auto repeated = read(
        {"VELMORA_STANDIN_DEVICES=2", "VELMORA_STANDIN_PCI_BUS_IDS=0000:01:00.0,0000:01:00.0"});
    ASSERT_FALSE(repeated);
    // The message must quote the repeated id itself, not just report that there is a repeat.
    EXPECT_NE(repeated.error().find("0000:01:00.0 twice"), std::string::npos) << repeated.error();
}

}  // namespace
}  // namespace velmora_cpu_driver
