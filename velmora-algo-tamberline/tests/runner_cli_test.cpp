/*
 * Pins down how command line arguments become a settings record, a help or version request, or an
 * error whose exact text the user sees. The tests mostly go through a helper that puts a fixed
 * program path in front of the arguments and calls the parser; a second helper then unwraps the
 * settings record or fails the test. Tables of rows cover accepted spellings, rejected input and
 * the places where help wins over other problems. Message texts, the help page and default values
 * are compared literally, so changing any of them in the parser means changing the expectations
 * here too.
 */
#include "cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_algo_tamberline {
namespace {

// Parsing keeps the wallet as plain text and does not check its form: other tests get through with
// 0xAB or just w.
constexpr const char* WALLET = "0x00000000000000000000000000000000000000a1";

// Takes the vector by value, so putting the program path in front changes only this copy and
// callers can pass a table row's arguments repeatedly.
velmora_runtime::Result<std::variant<Cli, HelpRequest, VersionRequest>> parse(
    std::vector<std::string> args) {
    // The parser expects the program path as the first element and takes the name in its usage
    // line from it. The last component here is the ulminer-tamberline that the expected messages
    // and the help page spell out.
    args.insert(args.begin(), "/opt/miner/ulminer-tamberline");
    return parse_cli(args);
}

// The parsed record, or a test failure naming the error.
Cli parsed(const velmora_runtime::Result<std::variant<Cli, HelpRequest, VersionRequest>>& result) {
    // ADD_FAILURE records the failure without leaving the function; the ASSERT macros cannot be
    // used here because they return void. The caller goes on with a default record, so further
    // mismatches may follow the real error in the output.
    if (!result) {
        ADD_FAILURE() << result.error().report();
        return {};
    }
    // A version request ends up here as well as a help request. Without this check std::get would
    // throw std::bad_variant_access.
    if (!std::holds_alternative<Cli>(*result)) {
        ADD_FAILURE() << "help page instead of options";
        return {};
    }
    return std::get<Cli>(*result);
}

// Both spellings must fill the same wallet field. Options without a default stay nullopt, which
// keeps "not given" apart from every value a user could type.
TEST(CommandLine, OnlyTheWalletGivesTheDefaults) {
    for (const char* wallet_option : {"--wallet", "--address"}) {
        SCOPED_TRACE(wallet_option);
        const Cli cli = parsed(parse({wallet_option, WALLET}));
        EXPECT_EQ(cli.algo, "tamberline");
        EXPECT_EQ(cli.pool, "ws://127.0.0.1:3453/mining");
        EXPECT_EQ(cli.wallet, WALLET);
        EXPECT_EQ(cli.gpus, "all");
        EXPECT_EQ(cli.worker, std::nullopt);
        EXPECT_EQ(cli.batch, 16777216u);
        EXPECT_FALSE(cli.no_tune);
        EXPECT_EQ(cli.kernel, std::nullopt);
        EXPECT_EQ(cli.threads, 128u);
        EXPECT_FALSE(cli.debug);
        EXPECT_EQ(cli.api, std::nullopt);
        EXPECT_EQ(cli.benchmark, std::nullopt);
        EXPECT_EQ(cli.temp_limit, std::nullopt);
        EXPECT_TRUE(cli.backup_pools.empty());
        EXPECT_EQ(cli.failover_after, 6u);
        EXPECT_EQ(cli.gpu_timeout, 30u);
    }
}

// The backup pools are given with b before a, and with another option between them, so sorting
// them or keeping only the last one would fail. The two spellings, with a blank and with an equals
// sign, feed the same list.
TEST(CommandLine, RigOptionsReachTheirFieldsAndBackupPoolsKeepTheirOrder) {
    const Cli cli =
        parsed(parse({"--wallet", WALLET, "--backup-pool", "wss://b:1/", "--api", "127.0.0.1:4000",
                      "--backup-pool=ws://a", "--temp-limit", "83", "--failover-after", "2",
                      "--benchmark=12", "--gpu-timeout", "5"}));
    EXPECT_EQ(cli.api, "127.0.0.1:4000");
    // Comparing an optional with a plain value also proves it is set, since an empty optional
    // equals no value.
    EXPECT_EQ(cli.benchmark, 12u);
    EXPECT_EQ(cli.temp_limit, 83u);
    // The parentheses keep the preprocessor from splitting the macro argument at the comma inside
    // the braces.
    EXPECT_EQ(cli.backup_pools, (std::vector<std::string>{"wss://b:1/", "ws://a"}));
    EXPECT_EQ(cli.failover_after, 2u);
    EXPECT_EQ(cli.gpu_timeout, 5u);
}

// A benchmark lifts the wallet requirement and leaves the field empty. The second half is the
// counterpart: another option on its own does not lift it.
TEST(CommandLine, ABenchmarkNeedsNoWallet) {
    const Cli cli = parsed(parse({"--benchmark", "5"}));
    EXPECT_EQ(cli.benchmark, 5u);
    EXPECT_EQ(cli.wallet, "");
    const auto without = parse({"--debug"});
    ASSERT_FALSE(without);
    EXPECT_NE(without.error().message().find("--wallet <WALLET>"), std::string::npos);
}

// Values arrive as typed, without the ranges from the help page being applied. The GPU list keeps
// its blanks and the duplicate 1, batch 0 passes although the page says 1..16777216, and threads
// takes 4294967295, the largest 32-bit unsigned value. Code that uses the record cannot assume
// these were checked during parsing.
TEST(CommandLine, EveryOptionReachesItsField) {
    const Cli cli =
        parsed(parse({"-a", "tamberline-sha256", "--pool", "wss://pool:443/p", "--address=0xAB",
                      "--gpus", " 3, 1,1", "--worker", "rig-01", "--batch", "0", "--no-tune",
                      "--kernel=prepared", "--threads=4294967295", "--debug"}));
    EXPECT_EQ(cli.algo, "tamberline-sha256");
    EXPECT_EQ(cli.pool, "wss://pool:443/p");
    EXPECT_EQ(cli.wallet, "0xAB");
    EXPECT_EQ(cli.gpus, " 3, 1,1");
    EXPECT_EQ(cli.worker, "rig-01");
    EXPECT_EQ(cli.batch, 0u);
    EXPECT_TRUE(cli.no_tune);
    EXPECT_EQ(cli.kernel, "prepared");
    EXPECT_EQ(cli.threads, 4294967295u);
    EXPECT_TRUE(cli.debug);
}

TEST(CommandLine, ValueSpellingsAndEdgeValues) {
    // Each row states all four fields, so fields its arguments do not touch must still hold their
    // defaults.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string algo;
        std::uint32_t batch;
        std::uint32_t threads;
        // Separates an empty worker name, which counts as given, from no worker option at all.
        std::optional<std::string> worker;
    };
    // Only the first equals sign separates name and value, so --algo=X=Y gives X=Y, and -a=X gives
    // X without the sign. Digits are read as decimal whatever leads them: 007 is 7.
    const Case cases[] = {
        {"short with blank", {"-a", "X"}, "X", 16777216, 128, std::nullopt},
        {"short attached", {"-aX"}, "X", 16777216, 128, std::nullopt},
        {"short with equals", {"-a=X"}, "X", 16777216, 128, std::nullopt},
        {"long with equals", {"--algo=X=Y"}, "X=Y", 16777216, 128, std::nullopt},
        {"a lone dash is a value", {"--algo", "-"}, "-", 16777216, 128, std::nullopt},
        {"batch 0", {"--batch", "0"}, "tamberline", 0, 128, std::nullopt},
        {"batch 4294967295", {"--batch=4294967295"}, "tamberline", 4294967295u, 128, std::nullopt},
        {"leading zeros", {"--batch", "007"}, "tamberline", 7, 128, std::nullopt},
        {"threads 0", {"--threads", "0"}, "tamberline", 16777216, 0, std::nullopt},
        {"empty worker after blank", {"--worker", ""}, "tamberline", 16777216, 128, ""},
        {"empty worker after equals", {"--worker="}, "tamberline", 16777216, 128, ""},
        {"texts kept as given", {"--worker", " Rig 01 "}, "tamberline", 16777216, 128, " Rig 01 "},
        {"end of options with nothing after", {"--"}, "tamberline", 16777216, 128, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        // The wallet goes in front so the row's own arguments stay last. Behind the row with "--"
        // it would count as positional and be rejected.
        args.insert(args.begin(), {"--wallet", WALLET});
        const Cli cli = parsed(parse(args));
        EXPECT_EQ(cli.algo, c.algo);
        EXPECT_EQ(cli.batch, c.batch);
        EXPECT_EQ(cli.threads, c.threads);
        EXPECT_EQ(cli.worker, c.worker);
    }
}

TEST(CommandLine, ParseErrorsNameTheProblemAndShowUsage) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Only the first part of the message; the loop adds the usage text that is the same for
        // every row.
        std::string problem;
        // Underlying reasons are kept apart from the message and compared as a list; an empty list
        // means the error must carry none.
        std::vector<std::string> causes;
    };
    // Doubles as a marker: the loop leaves the wallet out for rows that expect this text.
    const std::string no_wallet =
        "the following required arguments were not provided:\n  --wallet <WALLET>";
    // Number limits sit at the edge: 4294967296 is one above the largest 32-bit value. The form
    // matters for a leading dash: --batch=-1 reaches the number check and fails on the digit,
    // while -1 after a blank is not taken as a value, so the value counts as missing. Repeats are
    // refused even when both values agree, and aliases or short forms count as the same option,
    // reported under its long name. Names must match in full, so --deb does not stand for --debug.
    const Case cases[] = {
        {"missing wallet", {}, no_wallet, {}},
        {"missing wallet with options", {"--debug", "--batch", "5"}, no_wallet, {}},
        {"batch too large",
         {"--batch", "4294967296"},
         "invalid value '4294967296' for '--batch <BATCH>'",
         {"number too large to fit in target type"}},
        {"negative batch",
         {"--batch=-1"},
         "invalid value '-1' for '--batch <BATCH>'",
         {"invalid digit found in string"}},
        {"batch in exponent form",
         {"--batch", "1e6"},
         "invalid value '1e6' for '--batch <BATCH>'",
         {"invalid digit found in string"}},
        {"batch with plus sign",
         {"--batch", "+5"},
         "invalid value '+5' for '--batch <BATCH>'",
         {"invalid digit found in string"}},
        {"batch with blank",
         {"--batch", " 5"},
         "invalid value ' 5' for '--batch <BATCH>'",
         {"invalid digit found in string"}},
        {"empty threads",
         {"--threads="},
         "invalid value '' for '--threads <THREADS>'",
         {"cannot parse integer from empty string"}},
        {"negative batch after blank",
         {"--batch", "-1"},
         "a value is required for '--batch <BATCH>' but none was supplied",
         {}},
        {"value missing at the end",
         {"--pool"},
         "a value is required for '--pool <POOL>' but none was supplied",
         {}},
        {"option instead of value",
         {"--worker", "--debug"},
         "a value is required for '--worker <WORKER>' but none was supplied",
         {}},
        {"flag with value",
         {"--no-tune=x"},
         "unexpected value 'x' for '--no-tune' found; no more were expected",
         {}},
        {"flag with empty value",
         {"--debug="},
         "unexpected value '' for '--debug' found; no more were expected",
         {}},
        {"help with value",
         {"--help=1"},
         "unexpected value '1' for '--help' found; no more were expected",
         {}},
        {"repeated option",
         {"--batch", "5", "--batch", "5"},
         "the argument '--batch <BATCH>' cannot be used multiple times",
         {}},
        {"repeated flag",
         {"--debug", "--debug"},
         "the argument '--debug' cannot be used multiple times",
         {}},
        {"repeated api",
         {"--api", "127.0.0.1:1", "--api", "127.0.0.1:2"},
         "the argument '--api <ADDRESS>' cannot be used multiple times",
         {}},
        {"benchmark not a number",
         {"--benchmark", "ten"},
         "invalid value 'ten' for '--benchmark <SECONDS>'",
         {"invalid digit found in string"}},
        {"backup pool without value",
         {"--backup-pool"},
         "a value is required for '--backup-pool <POOL>' but none was supplied",
         {}},
        {"wallet and address",
         {"--address", "0x01"},
         "the argument '--wallet <WALLET>' cannot be used multiple times",
         {}},
        {"short and long algo",
         {"-a", "x", "--algo", "y"},
         "the argument '--algo <ALGO>' cannot be used multiple times",
         {}},
        {"positional", {"extra"}, "unexpected argument 'extra' found", {}},
        {"lone dash", {"-"}, "unexpected argument '-' found", {}},
        {"positional after end of options",
         {"--", "--debug"},
         "unexpected argument '--debug' found",
         {}},
        {"version", {"--version"}, "unexpected argument '--version' found", {}},
        {"unknown with value", {"--colour=never"}, "unexpected argument '--colour' found", {}},
        {"unknown short", {"-x"}, "unexpected argument '-x' found", {}},
        {"prefix of a name", {"--deb"}, "unexpected argument '--deb' found", {}},
        {"long name with one dash", {"-debug"}, "unexpected argument '-debug' found", {}},
        {"invalid UTF-8 value",
         {"--worker", "rig\xff"},
         "invalid UTF-8 was detected in one or more arguments",
         {}},
        {"invalid UTF-8 attached",
         {"--gpus=\xc0\x80"},
         "invalid UTF-8 was detected in one or more arguments",
         {}},
        {"invalid UTF-8 positional",
         {"\xed\xa0\x80"},
         "invalid UTF-8 was detected in one or more arguments",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        // With the wallet present, a missing one cannot hide the error a row is about. The "wallet
        // and address" row depends on it: the inserted --wallet is the first use and the row's
        // --address the second.
        if (c.problem != no_wallet) {
            args.insert(args.begin(), {"--wallet", WALLET});
        }
        const auto result = parse(args);
        // Reading the error needs a failed result. ASSERT leaves the whole test, so rows after an
        // unexpected success do not run.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  c.problem +
                      "\n\nUsage: ulminer-tamberline [OPTIONS] --wallet <WALLET>\n\n"
                      "For more information, try '--help'.");
        EXPECT_EQ(result.error().causes(), c.causes);
    }
}

// Arguments are handled from left to right and help ends the parse at once: in --debug -h --debug
// the repeat is never reached, while --bogus --help fails before help is seen. No wallet is added
// here, so help must also work without one.
TEST(CommandLine, HelpStopsParsingWhereItAppears) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool help;
    };
    const Case cases[] = {
        {"short alone", {"-h"}, true},
        {"long alone", {"--help"}, true},
        {"before a bad option", {"--help", "--bogus"}, true},
        {"before a repeated option", {"--debug", "-h", "--debug"}, true},
        {"after a bad option", {"--bogus", "--help"}, false},
        {"as a value", {"--wallet", "-h"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = parse(c.args);
        // The left operand guards the dereference. False covers errors and ordinary options alike,
        // so those rows only show that no help page was requested.
        const bool got_help = result && std::holds_alternative<HelpRequest>(*result);
        EXPECT_EQ(got_help, c.help);
    }
}

TEST(CommandLine, VersionAndTimestampFlags) {
    const auto version = parse({"-V"});
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(version) << version.error().report();
    EXPECT_TRUE(std::holds_alternative<VersionRequest>(*version));
    const auto no_long_form = parse({"--version"});
    ASSERT_FALSE(no_long_form);
    // The hint is a separate part of the error; the message for --version is checked in the table
    // of parse errors.
    EXPECT_EQ(no_long_form.error().hint(), "ulminer-tamberline -V prints the version");

    struct Case {
        std::vector<std::string> args;
        // Three states: neither flag given, switched on, switched off.
        std::optional<bool> timestamps;
    };
    const Case cases[] = {
        {{"--wallet", "w"}, std::nullopt},
        {{"--wallet", "w", "--timestamps"}, true},
        {{"--wallet", "w", "--no-timestamps"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(parsed(parse(c.args)).timestamps, c.timestamps);
    }
    // The two flags exclude each other instead of the later one winning.
    const auto both = parse({"--wallet", "w", "--timestamps", "--no-timestamps"});
    ASSERT_FALSE(both);
    // Only the beginning is compared because the usage text follows the problem.
    EXPECT_TRUE(both.error().message().starts_with(
        "the argument '--timestamps' cannot be used with '--no-timestamps'"))
        << both.error().message();
}

TEST(CommandLine, HelpPageListsTheTableInOrder) {
    const auto result = parse({"-h"});
    ASSERT_TRUE(result) << result.error().report();
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(*result));
    // Adjacent literals join, so an option is one output line however it is broken up here.
    // Descriptions start in one column, two blanks after the longest entry, --failover-after
    // <ATTEMPTS>; a longer option would shift every line. The bracketed defaults repeat values
    // that the test of defaults checks in the record, so a changed default touches both places.
    EXPECT_EQ(std::get<HelpRequest>(*result).text,
              "Usage: ulminer-tamberline [OPTIONS] --wallet <WALLET>\n"
              "\n"
              "Options:\n"
              "  -a, --algo <ALGO>                Algorithm: tamberline or tamberline-sha256, "
              "in any letter case [default: tamberline]\n"
              "      --pool <POOL>                Pool URL, ws:// or wss:// (TLS); the default "
              "is a test pool on this machine [default: ws://127.0.0.1:3453/mining]\n"
              "      --wallet <WALLET>            Payout address: 0x and 40 hex digits, not "
              "all zero [aliases: --address]\n"
              "      --gpus <GPUS>                GPU numbers as nvidia-smi shows them, "
              "comma-separated (0,2,3), or all [default: all]\n"
              "      --worker <WORKER>            Worker name (Linux: hostname; other "
              "platforms: rig01). 1..64 letters, digits, '.', '-', '_'; without it the host "
              "name's such characters, or rig01\n"
              "      --batch <BATCH>              Maximum launch size; capped by the selected "
              "kernel. 1..16777216; tuning sizes launches to about 4 ms below it; or one per "
              "GPU, comma-separated [default: 16777216]\n"
              "      --no-tune                    Keep the compiled batch cap; Tamberline does "
              "not benchmark at startup. Without it each GPU times its kernels at start, keeps "
              "the fastest and sizes its launches\n"
              "      --kernel <KERNEL>            Select sha256, prepared or specialized. "
              "Default is architecture-specific with --no-tune, else the fastest on the device; "
              "or one per GPU, comma-separated\n"
              "      --threads <THREADS>          Threads per block when --kernel is "
              "specified: 64, 128 or 256; or one per GPU, comma-separated [default: 128]\n"
              "      --debug                      More lines: connects, every share sent and "
              "accepted, kernel choice, GPU health\n"
              "      --api <ADDRESS>              Serve /status and /metrics over HTTP on "
              "HOST:PORT (keep it on loopback)\n"
              "      --api-token-file <PATH>      Allow the control routes (pause, resume, "
              "pool, reload) on the --api address with the token in this file (mode 600); or "
              "set ULMINER_API_TOKEN\n"
              "      --benchmark <SECONDS>        Self-test each GPU, then mine a synthetic "
              "job; no wallet or pool\n"
              "      --temp-limit <CELSIUS>       Idle a GPU at this temperature until it is 5 "
              "degrees cooler (30..120); or one per GPU, comma-separated\n"
              "      --backup-pool <POOL>         Pool to move to when the current one is "
              "unreachable; repeatable\n"
              "      --failover-after <ATTEMPTS>  Failed connection attempts before moving to "
              "the next pool [default: 6]\n"
              "      --gpu-timeout <SECONDS>      End the run when a GPU leaves its worker "
              "waiting this long [default: 30]\n"
              "      --timestamps                 Begin every line with the local time (the "
              "default unless the output goes to the systemd journal)\n"
              "      --no-timestamps              Print lines without the time\n"
              "      --config <FILE>              Read options from this TOML file (each long "
              "option is a key); the command line overrides it\n"
              "      --print-config               Print every setting with its value and origin "
              "(default, file, command line), then exit\n"
              "  -V                               Print the version, revision, compiler and "
              "CUDA architectures, then exit\n"
              "  -h, --help                       Print help\n");
}

TEST(CommandLine, ProgramNameIsTheLastPathComponent) {
    struct Case {
        std::string path;
        const char* name;
    };
    // A trailing slash is ignored, so ./bin/miner/ still gives miner. Only the last component has
    // to be valid UTF-8: a bad byte in a directory does no harm, but one in the name itself brings
    // the fallback name, as do an empty path and a bare slash.
    const Case cases[] = {
        {"/usr/local/bin/miner", "miner"}, {"miner", "miner"},
        {"./bin/miner/", "miner"},         {"/opt/b\xc3\xa4r/m\xc3\xafner", "m\xc3\xafner"},
        {"/opt/b\xff/miner", "miner"},     {"/opt/bin/miner\xff", "velmora-algo-tamberline"},
        {"", "velmora-algo-tamberline"},   {"/", "velmora-algo-tamberline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unknown option forces an error, whose usage line reveals the name. The parser is
        // called directly because the helper would put its own path in front.
        const std::vector<std::string> args{c.path, "--bogus"};
        const auto result = parse_cli(args);
        ASSERT_FALSE(result);
        // The text on both sides of the name makes the match exact; a full path in its place would
        // not be found.
        const std::string usage = std::string("\n\nUsage: ") + c.name + " [OPTIONS]";
        EXPECT_NE(result.error().message().find(usage), std::string::npos)
            << result.error().message();
    }
    // Even the program path may be absent; the parser must then report an error under the fallback
    // name instead of reading a first element that does not exist.
    const std::vector<std::string> nothing;
    const auto result = parse_cli(nothing);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("Usage: velmora-algo-tamberline [OPTIONS]"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora_algo_tamberline
