// The configuration file, the merged settings with their origins, per-GPU values and the reload
// rule.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli.hpp"
#include "config/file.hpp"
#include "config/reload.hpp"
#include "config/settings.hpp"
#include "runner/lanes.hpp"

namespace velmora_algo_tamberline {
namespace {

using config::FileOptions;
using config::Settings;

// A std::string rather than a literal, so the tests can join it to literals with + when they build
// file texts.
const std::string WALLET = "0x00000000000000000000000000000000000000a1";

// Loads settings from a command line whose --config names "rig.toml" with this text.
velmora_runtime::Result<Settings> load(const std::string& file_text,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"ulminer-tamberline", "--config", "rig.toml"};
    // The extra arguments follow --config, as a user would type them, so a test can set a file
    // value and a command-line value for the same key.
    args.insert(args.end(), extra.begin(), extra.end());
    // The reader passed in here takes the place of the disk: it parses the given text but keeps
    // the path, which is why expected errors begin with "rig.toml:".
    auto loaded = config::load_settings(args, [&file_text](const std::string& path) {
        return config::parse_config_text(file_text, path);
    });
    if (!loaded) {
        // Hands the error on unchanged, so tests can check its message through this helper.
        return std::unexpected(loaded.error());
    }
    // The loader answers with a variant. Had it chosen another alternative than Settings, std::get
    // would throw and the test would fail.
    return std::get<Settings>(std::move(*loaded));
}

TEST(ConfigFile, BadFilesNameFileLineKeyAndWhatIsValid) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
        std::string hint_start;
    };
    // The values sit at the edges of the rules: 4294967296 is one more than 32 bits can hold, and
    // a batch of 0 is one below its range. For the duplicate key and for the alias, the line
    // reported is that of the second setting, not the first.
    const Case cases[] = {
        {"unknown key", "wallet = \"x\"\n\nbach = 5\n", "rig.toml:3: unknown key 'bach'",
         "keys are the long options without '--': algo, pool, wallet,"},
        {"wrong type", "batch = \"5\"\n",
         "rig.toml:1: key 'batch': must be an integer, not a string", "batch = 1..16777216"},
        {"flag of the wrong type", "debug = 1\n",
         "rig.toml:1: key 'debug': must be a boolean, not an integer", "debug = true or false"},
        {"out of range", "\n\ntemp-limit = 200\n",
         "rig.toml:3: key 'temp-limit': 200 is out of range", "temp-limit = 30..120 degrees C"},
        {"negative", "failover-after = -1\n",
         "rig.toml:1: key 'failover-after': -1 is out of range", "failover-after = 1 or more"},
        {"too large for 32 bits", "gpu-timeout = 4294967296\n",
         "rig.toml:1: key 'gpu-timeout': 4294967296 is out of range", "gpu-timeout = 1 or more"},
        {"threads not a block size", "threads = 100\n",
         "rig.toml:1: key 'threads': 100 is out of range", "threads = 64, 128 or 256"},
        {"unknown kernel", "kernel = \"fast\"\n", "rig.toml:1: key 'kernel': 'fast' is no kernel",
         "kernel = one of "},
        {"duplicate key", "batch = 5\nwallet = \"x\"\nbatch = 6\n",
         "rig.toml:3: Error while parsing key-value pair: cannot redefine existing integer 'batch'",
         "the file must be TOML"},
        {"alias and name", "wallet = \"a\"\naddress = \"b\"\n",
         "rig.toml:2: key 'address': sets wallet a second time (as 'wallet')", "give wallet once"},
        {"backup pools not an array", "backup-pool = \"ws://b/\"\n",
         "rig.toml:1: key 'backup-pool': must be an array of strings, not a string",
         "backup-pool = [\"wss://...\", ...]"},
        {"command-line action", "print-config = true\n", "rig.toml:1: unknown key 'print-config'",
         "keys are the long options"},
        {"unknown gpu key", "[gpu.1]\nkernl = \"sha256\"\n",
         "rig.toml:2: unknown key 'kernl' in [gpu.1]",
         "[gpu.1] may set kernel, threads, batch, temp-limit, enabled"},
        {"gpu number", "[gpu.one]\nenabled = false\n", "rig.toml:1: key 'gpu.one': no GPU number",
         "[gpu.N]: N is the GPU's number"},
        {"gpu value out of range", "[gpu.0]\nbatch = 0\n",
         "rig.toml:2: key 'batch': 0 is out of range", "batch = 1..16777216"},
        {"gpu enabled type", "[gpu.0]\nenabled = \"no\"\n",
         "rig.toml:2: key 'enabled': must be a boolean, not a string", "enabled = true or false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = config::parse_config_text(c.text, "rig.toml");
        // An ASSERT, since the lines below read an error that a successful parse does not have.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.message);
        // Compares just the beginning of the hint, because several hints go on with a longer list,
        // such as the remaining keys or the kernel names.
        EXPECT_TRUE(parsed.error().hint().starts_with(c.hint_start)) << parsed.error().hint();
    }
}

TEST(ConfigFile, AnUnreadableFileIsNamedWithTheReason) {
    // Two different failures: a path that does not exist, and a directory, which exists but cannot
    // be read as a file. The reason after the fixed prefix comes from the system and is left
    // unchecked.
    for (const std::string path : {"/nonexistent/rig.toml", "/"}) {
        SCOPED_TRACE(path);
        const auto read = config::read_config_file(path);
        ASSERT_FALSE(read);
        EXPECT_TRUE(
            read.error().message().starts_with(path + ": cannot read the configuration file: "))
            << read.error().message();
        EXPECT_EQ(read.error().hint(), "--config " + path + ": give a readable TOML file");
    }
}

// The TOML reader's character tables reached undefined behaviour for some characters outside
// ASCII outside strings (the sanitizer builds stop on it): each file is now answered, strings
// keep such text and anywhere else is an error with its line.
TEST(ConfigFile, TextOutsideAsciiIsKeptInStringsAndRefusedElsewhere) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> refused_line;
    };
    // The accepted file puts the character in a comment, a basic, a literal and a multi-line
    // string. In the case after a multi-line string, five quotes follow the x: TOML counts two of
    // them as content and three as the end, so the character behind them stands outside the
    // string.
    const Case cases[] = {
        {"comment and strings",
         "# Josés rig ϻ\nworker = \"rig-ϻ\"\npool = 'ϻ'\nwallet = \"\"\"\nok\\\n  ϻ\"\"\"\n",
         std::nullopt},
        {"bare", "worker = \"rig-1\"\nϻ = 1\n", 2},
        {"after a value", "batch = 1ϻ\n", 1},
        {"after a multi-line string", "a = \"\"\"x\"\"\"\"\" ϻ\n", 1},
        {"in a bad value", "worker = 0\"rig-ϻ\"\n", 1},
        {"as found by the fuzzer", "T=0bb*bbb\x10^^^[^^a^=\"-é\"rne\ndebug = false\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = config::parse_config_text(c.text, "rig.toml");
        // No line means the file must be accepted. The pool in that file is no URL, so this also
        // shows that parsing the text does not yet judge pool addresses.
        if (!c.refused_line) {
            EXPECT_TRUE(read) << read.error().message();
            continue;
        }
        ASSERT_FALSE(read);
        // Compares the file and line alone; the wording after them differs from case to case.
        EXPECT_TRUE(read.error().message().starts_with(
            "rig.toml:" + std::to_string(*c.refused_line) + ": "))
            << read.error().message();
    }
}

// Follows the translation of keys into command-line arguments, which is how file values reach the
// same option parser as typed ones. A change in the form of these arguments must still suit that
// parser.
TEST(ConfigFile, KeysBecomeTheOptionsTheyName) {
    const auto read = config::parse_config_text(
        "wallet = \"w\"\ndebug = true\nno-tune = false\nthreads = [64, 256]\n"
        "kernel = [\"sha256\", \"prepared\"]\nbackup-pool = [\"ws://b/\", \"ws://c/\"]\n"
        "[gpu.2]\nkernel = \"specialized\"\nenabled = false\ntemp-limit = 70\n",
        "rig.toml");
    ASSERT_TRUE(read) << read.error().report();
    // A true flag becomes a bare option, and a false one, here no-tune, yields no argument at all.
    // Arrays for threads and kernel are joined with commas, while each backup pool gets an option
    // of its own. The order is compared too.
    EXPECT_EQ(read->arguments,
              (std::vector<std::string>{"--wallet=w", "--debug", "--threads=64,256",
                                        "--kernel=sha256,prepared", "--backup-pool=ws://b/",
                                        "--backup-pool=ws://c/"}));
    // GPU tables stay out of the arguments and are kept by GPU number. A key the table does not
    // set remains nullopt, which differs from a set value such as enabled = false.
    EXPECT_EQ(read->gpu_tables,
              (std::map<std::uint64_t, GpuTable>{{2, GpuTable{.kernel = "specialized",
                                                              .threads = std::nullopt,
                                                              .batch = std::nullopt,
                                                              .temp_limit = 70,
                                                              .enabled = false}}}));
}

// The file sets batch to 4096 and the command line sets it to 2048, so 2048 must win and its
// origin must follow. Wallet, debug and backup pool come from the file alone, the worker from the
// command line alone, and threads from neither, which covers all three origins.
TEST(Settings, TheCommandLineOverridesTheFileAndEachValueKnowsItsOrigin) {
    const auto settings = load("wallet = \"" + WALLET +
                                   "\"\nbatch = 4096\ndebug = true\nbackup-pool = [\"ws://b/\"]\n"
                                   "[gpu.1]\nbatch = 1024\nkernel = \"prepared\"\n",
                               {"--batch", "2048", "--worker", "w1"});
    ASSERT_TRUE(settings) << settings.error().report();
    EXPECT_EQ(settings->cli.batch, 2048u);
    EXPECT_EQ(settings->cli.wallet, WALLET);
    EXPECT_TRUE(settings->cli.debug);
    EXPECT_EQ(settings->cli.backup_pools, std::vector<std::string>{"ws://b/"});
    EXPECT_EQ(settings->origins.at("batch"), Origin::command_line);
    EXPECT_EQ(settings->origins.at("worker"), Origin::command_line);
    EXPECT_EQ(settings->origins.at("wallet"), Origin::file);
    EXPECT_EQ(settings->origins.at("backup-pool"), Origin::file);
    EXPECT_EQ(settings->origins.at("threads"), Origin::default_value);
    // --batch on the command line is for every GPU: the table's batch gives way, its kernel not.
    EXPECT_EQ(settings->cli.gpu_tables.at(1).batch, std::nullopt);
    EXPECT_EQ(settings->cli.gpu_tables.at(1).kernel, "prepared");

    const auto list_replaces_list =
        load("wallet = \"" + WALLET +
                 "\"\nbackup-pool = [\"ws://b/\", \"ws://c/\"]\ntimestamps = true\n",
             {"--backup-pool", "ws://d/", "--no-timestamps"});
    ASSERT_TRUE(list_replaces_list) << list_replaces_list.error().report();
    EXPECT_EQ(list_replaces_list->cli.backup_pools, std::vector<std::string>{"ws://d/"});
    EXPECT_EQ(list_replaces_list->cli.timestamps, false);

    // The check for required options looks at the merged arguments: the loads above pass with the
    // wallet given in the file, and this one fails because neither source names it.
    const auto wallet_missing = load("debug = true\n");
    ASSERT_FALSE(wallet_missing);
    EXPECT_TRUE(wallet_missing.error().message().starts_with(
        "the following required arguments were not provided"));
}

// Loads settings, prints them, loads the printed text and compares. A new option that the printing
// leaves out is caught here once one of these files gives it a value other than its default.
TEST(Settings, PrintedSettingsReadBackToTheSameSettings) {
    // The first file is the smallest valid one. The second sets many keys, with batch at both ends
    // of its range, 1 and 16777216, and an empty worker that must survive printing. The third
    // needs escapes for a quote, a backslash and a control character, and names the wallet by its
    // alias.
    const std::vector<std::string> files = {
        "wallet = \"" + WALLET + "\"\n",
        "wallet = \"" + WALLET +
            "\"\npool = \"wss://p.example:443/m\"\nbackup-pool = [\"ws://b/\", \"ws://c/\"]\n"
            "worker = \"\"\nkernel = [\"sha256\", \"prepared\"]\nthreads = 64\n"
            "temp-limit = [70, 80]\nbatch = [1, 16777216]\nno-tune = true\ndebug = true\n"
            "api = \"127.0.0.1:4000\"\nfailover-after = 2\ngpu-timeout = 9\n"
            "no-timestamps = true\n[gpu.3]\nenabled = false\ntemp-limit = 60\n[gpu.0]\n"
            "kernel = \"specialized\"\nthreads = 256\nbatch = 77\n",
        "address = \"quote\\\" back\\\\slash \\u0001\"\nbenchmark = 5\ntimestamps = true\n",
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        // Both options are added to every file. In the second one, failover-after = 2 must lose to
        // the 3 given here, and the printed line must name the command line as its origin.
        const auto settings = load(file, {"--gpus", "0,3", "--failover-after", "3"});
        ASSERT_TRUE(settings) << settings.error().report();
        const std::string printed = config::render_settings(*settings);
        EXPECT_NE(printed.find("failover-after = 3  # command line\n"), std::string::npos)
            << printed;
        // Loads without the extra arguments, so the values that came from the command line have to
        // be in the printed text itself.
        const auto again = load(printed);
        ASSERT_TRUE(again) << again.error().report() << "\n" << printed;
        Cli expected = settings->cli;
        Cli read_back = again->cli;
        read_back.config = expected.config;  // the file names no file
        // Compares the option values and not the origins, which do change: a value first given on
        // the command line now comes from the file.
        EXPECT_EQ(read_back, expected) << printed;
    }
}

TEST(Settings, PrintedPoolUrlsHideTheirSecrets) {
    // This URL carries two secrets, a password in the user information and a token in the query,
    // and each must be gone from the printed text.
    const auto settings =
        load("wallet = \"" + WALLET + "\"\npool = \"wss://me:pw@p.example/m?token=s3cret\"\n");
    ASSERT_TRUE(settings) << settings.error().report();
    const std::string printed = config::render_settings(*settings);
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
    EXPECT_EQ(printed.find(":pw@"), std::string::npos) << printed;
    // The remark beside the value warns that it is not the one in use: a printed file with a
    // redacted URL does not read back to the same pool.
    EXPECT_NE(printed.find("# file; secret parts shown as REDACTED"), std::string::npos) << printed;
}

TEST(PerGpu, CommaListsGiveOneValuePerGpuInTheOrderOfGpus) {
    const std::vector<std::string> args{
        "m",         "--wallet", "w",       "--kernel", "sha256,prepared",
        "--threads", "64,256",   "--batch", "100,200",  "--temp-limit",
        "70,80",     "--gpus",   "3,1"};
    auto parsed = parse_cli(args);
    ASSERT_TRUE(parsed) << parsed.error().report();
    const Cli cli = std::get<Cli>(*parsed);
    // The single field holds the first value of a list, and the plural field holds the whole list.
    EXPECT_EQ(cli.kernel, "sha256");
    EXPECT_EQ(cli.kernels, (std::vector<std::string>{"sha256", "prepared"}));
    EXPECT_EQ(cli.threads_per_gpu, (std::vector<std::uint32_t>{64, 256}));
    // Lanes run in ascending GPU order; --gpus named 3 first, so GPU 3 takes the first values.
    const std::vector<std::uint64_t> gpus{1, 3};
    const auto lanes = runner::lane_settings(cli, gpus);
    ASSERT_TRUE(lanes) << lanes.error().report();
    // With --gpus 3,1, GPU 3 takes sha256, 64, 100 and 70, and GPU 1 takes prepared, 256, 200 and
    // 80. Lanes follow the ascending list {1, 3}, so the second value of each list comes out
    // first.
    EXPECT_EQ(
        *lanes,
        (std::vector<runner::LaneSettings>{
            {.kernel = "prepared", .threads = 256, .batch = 200, .temp_limit = 80, .enabled = true},
            {.kernel = "sha256", .threads = 64, .batch = 100, .temp_limit = 70, .enabled = true}}));

    // One value is for every GPU, exactly as without lists.
    auto single = parse_cli(std::vector<std::string>{"m", "--wallet", "w", "--threads", "64"});
    ASSERT_TRUE(single);
    // A single value leaves the per-GPU list empty and sets the plain field, so code that reads
    // the list must expect it to be empty.
    EXPECT_TRUE(std::get<Cli>(*single).threads_per_gpu.empty());
    EXPECT_EQ(std::get<Cli>(*single).threads, 64u);
}

TEST(PerGpu, ListsOfTheWrongLengthAndBadPiecesAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"too many",
         {"--threads", "64,128,256"},
         "threads needs one value, or one per selected GPU"},
        {"too few",
         {"--kernel", "sha256,prepared", "--gpus", "0"},
         "kernel needs one value, or one per selected GPU"},
        {"batch out of range in a list", {"--batch", "5,0"}, "batch must be 1..16777216"},
        {"temperature out of range in a list",
         {"--temp-limit", "70,20"},
         "temp-limit must be 30..120 degrees C"},
    };
    // Each command line must parse: list lengths and the ranges of listed values are judged later,
    // in lane_settings, where the number of GPUs is known.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"m", "--wallet", "w"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto parsed = parse_cli(args);
        ASSERT_TRUE(parsed) << parsed.error().report();
        const Cli& cli = std::get<Cli>(*parsed);
        std::vector<std::uint64_t> gpus{0, 1};
        // Plays the part of GPU selection. Three thread values meet two GPUs in the first case,
        // and two kernels meet one GPU in the second; neither count matches, so both are refused.
        if (cli.gpus == "0") {
            gpus = {0};
        }
        const auto lanes = runner::lane_settings(cli, gpus);
        ASSERT_FALSE(lanes);
        EXPECT_EQ(lanes.error().message(), c.message);
    }
    // A piece that is no number is refused earlier, while parsing. The message quotes the whole
    // list "5,x", and the cause says what was wrong with the piece.
    const auto bad_piece =
        parse_cli(std::vector<std::string>{"m", "--wallet", "w", "--batch", "5,x"});
    ASSERT_FALSE(bad_piece);
    EXPECT_TRUE(
        bad_piece.error().message().starts_with("invalid value '5,x' for '--batch <BATCH>'"));
    EXPECT_EQ(bad_piece.error().causes(),
              std::vector<std::string>{"invalid digit found in string"});
}

TEST(PerGpu, TablesOverrideTheValuesForEveryGpu) {
    // The table for GPU 7 names a GPU outside the list used below. It must neither cause an error
    // nor add a lane.
    const auto settings = load("wallet = \"" + WALLET +
                               "\"\nthreads = 128\ntemp-limit = 80\n[gpu.1]\nthreads = 64\n"
                               "enabled = false\n[gpu.7]\nenabled = false\n");
    ASSERT_TRUE(settings) << settings.error().report();
    const std::vector<std::uint64_t> gpus{0, 1};
    const auto lanes = runner::lane_settings(settings->cli, gpus);
    ASSERT_TRUE(lanes) << lanes.error().report();
    // An ASSERT, because the lines below index both lanes.
    ASSERT_EQ(lanes->size(), 2u);
    EXPECT_EQ((*lanes)[0].threads, 128u);
    EXPECT_TRUE((*lanes)[0].enabled);
    EXPECT_EQ((*lanes)[1].threads, 64u);
    // The table of GPU 1 sets threads but no temperature limit, so 64 replaces 128 while the limit
    // of 80 for every GPU still holds. Overriding works key by key, not table by table.
    EXPECT_EQ((*lanes)[1].temp_limit, 80u);
    EXPECT_FALSE((*lanes)[1].enabled);
}

TEST(Reload, TheRuleSplitsLiveChangesFromThoseThatNeedARestart) {
    // The text ends inside [gpu.1], so keys that a case appends directly to it belong to GPU 1
    // until another table header follows.
    const std::string base = "wallet = \"" + WALLET +
                             "\"\npool = \"ws://a/\"\nbackup-pool = [\"ws://b/\"]\n"
                             "temp-limit = 80\n[gpu.1]\nkernel = \"prepared\"\n";
    struct Case {
        const char* name;
        std::string file;
        config::LiveChange live;
        std::vector<std::string> restart;
        std::vector<std::string> lines;
    };
    // Each case gives the new file, the changes to apply at once, the keys that need a restart and
    // the lines to report. In the third, the appended text moves GPU 1 from 80 to 70 and GPU 0
    // from 80 to 75. The file names GPU 1 first, yet the lines come in GPU order. In the last,
    // debug applies at once while five other keys wait.
    const std::vector<Case> cases = {
        {"nothing", base, {}, {}, {"reload: no change"}},
        {"new primary",
         "wallet = \"" + WALLET +
             "\"\npool = \"ws://b/\"\nbackup-pool = [\"ws://a/\"]\nfailover-after = 2\n"
             "temp-limit = 80\n[gpu.1]\nkernel = \"prepared\"\n",
         {.pools = rig::PoolList{.urls = {"ws://b/", "ws://a/"}, .failover_after = 2},
          .debug = std::nullopt,
          .temp_limits = {},
          .enabled = {}},
         {},
         {"reload: pools now ws://b/, then ws://a/; failover after 2 attempts"}},
        {"debug, limits and enabled",
         base + "temp-limit = 70\nenabled = false\n[gpu.0]\ntemp-limit = 75\n",
         {.pools = std::nullopt,
          .debug = std::nullopt,
          .temp_limits = {{0, 75}, {1, 70}},
          .enabled = {{1, false}}},
         {},
         {"reload: GPU 0: temperature limit 75 C", "reload: GPU 1: temperature limit 70 C",
          "reload: GPU 1: disabled; paused"}},
        {"restart keys keep their running values",
         "wallet = \"0x00000000000000000000000000000000000000b2\"\npool = \"ws://a/\"\n"
         "backup-pool = [\"ws://b/\"]\ntemp-limit = 80\nbatch = 5\nworker = \"other\"\n"
         "api = \"127.0.0.1:1\"\ndebug = true\n[gpu.1]\nkernel = \"sha256\"\n",
         {.pools = std::nullopt, .debug = true, .temp_limits = {}, .enabled = {}},
         {"wallet", "worker", "batch", "api", "gpu.1.kernel"},
         {"reload: debug output on",
          "reload: wallet changed; needs a restart (the run keeps its value until then)",
          "reload: worker changed; needs a restart (the run keeps its value until then)",
          "reload: batch changed; needs a restart (the run keeps its value until then)",
          "reload: api changed; needs a restart (the run keeps its value until then)",
          "reload: gpu.1.kernel changed; needs a restart (the run keeps its value until then)"}},
    };
    const std::vector<std::uint64_t> gpus{0, 1};
    // Every case starts from these same settings and not from the result of the case before, so
    // the order of the cases does not matter.
    const auto running = load(base);
    ASSERT_TRUE(running) << running.error().report();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto next = load(c.file);
        ASSERT_TRUE(next) << next.error().report();
        const auto outcome = config::reload_rule(*running, *next, gpus);
        ASSERT_TRUE(outcome) << outcome.error().report();
        EXPECT_EQ(outcome->live, c.live);
        EXPECT_EQ(outcome->needs_restart, c.restart);
        EXPECT_EQ(outcome->lines, c.lines);
        // What needs a restart still runs as before; the live keys take the new values.
        EXPECT_EQ(outcome->running.cli.wallet, running->cli.wallet);
        EXPECT_EQ(outcome->running.cli.batch, running->cli.batch);
        EXPECT_EQ(outcome->running.cli.gpu_tables.at(1).kernel, "prepared");
        // Holds for every case: where the new file leaves the pool alone, the running and the new
        // value are equal anyway.
        EXPECT_EQ(outcome->running.cli.pool, next->cli.pool);
        EXPECT_EQ(outcome->running.cli.debug, next->cli.debug);
        // Reloading the same file again changes nothing more.
        const auto again = config::reload_rule(outcome->running, *next, gpus);
        ASSERT_TRUE(again);
        // Checks the live part alone. Keys that wait for a restart keep their old running values,
        // so they still differ from the file and may be reported again.
        EXPECT_EQ(again->live, config::LiveChange{});
    }
}

TEST(Reload, ABrokenFileOrNoFileChangesNothing) {
    const auto running = load("wallet = \"" + WALLET + "\"\n");
    ASSERT_TRUE(running);
    const std::vector<std::string> args{"m", "--config", "rig.toml"};
    const std::vector<std::uint64_t> gpus{0};
    const auto broken = config::reload_settings(*running, args, gpus, [](const std::string& path) {
        return config::parse_config_text("wallet = \"" + WALLET + "\"\n\npool = ws://b/\n", path);
    });
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("rig.toml:3: ")) << broken.error().message();

    // This text is valid TOML, so it gets past the parser and is refused for its scheme when the
    // settings are checked. That message names the option and carries no file or line.
    const auto bad_pool =
        config::reload_settings(*running, args, gpus, [](const std::string& path) {
            return config::parse_config_text("wallet = \"" + WALLET + "\"\npool = \"http://b/\"\n",
                                             path);
        });
    ASSERT_FALSE(bad_pool);
    EXPECT_EQ(bad_pool.error().message(), "pool must be a ws:// or wss:// URL");

    // Works on a copy whose config is cleared, while args still contains --config. The error
    // therefore shows that the running settings decide whether there is a file to reload, not the
    // arguments.
    Settings without_file = *running;
    without_file.cli.config.reset();
    const auto none = config::reload_settings(without_file, args, gpus);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no configuration file to reload");
}

TEST(ConfigFile, TheExampleFileIsAccepted) {
    // Reads the real file from the source tree, so the build must define VELMORA_SOURCE_DIR as a
    // string literal for this test to compile.
    const std::string path = std::string(VELMORA_SOURCE_DIR) + "/docs/ulminer.example.toml";
    const auto read = config::read_config_file(path);
    ASSERT_TRUE(read) << read.error().report();
    // Tied to the number of [gpu.N] tables in the example: adding or removing one there means
    // changing this count.
    EXPECT_EQ(read->gpu_tables.size(), 2u);
}

}  // namespace
}  // namespace velmora_algo_tamberline
