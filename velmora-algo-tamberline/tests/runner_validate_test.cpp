/*
 * Runs validate() on many option sets and compares the result with an expected mining plan or an
 * exact error message. Table rows start from the valid command line of options() and change only
 * what they are about; check() gives each row a fresh Machine, lets the row adjust it, and passes
 * its platform() to validate(). Rows with two bad options pin down the order of the checks, since
 * the message shows which one came first. Tests that call validate() directly cover what the table
 * does not show, such as how often the machine was asked for its devices and host name.
 */
#include "runner/validate.hpp"

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_algo_tamberline::runner {
namespace {

// Forty hex digits after the prefix make the 20 bytes a wallet needs, and the non-zero last byte
// keeps it from being refused as a zero address.
const std::string WALLET = "0x00000000000000000000000000000000000000a1";

// A machine with a device count and a host name, counting how often each is asked for.
struct Machine {
    // Holds either a count or an error, so a test can also play a driver that fails to load. The
    // default of 4 gives the ordinals 0 to 3.
    velmora_runtime::Result<std::uint32_t> devices = 4;
    // The line break must not reach the plan: the expected worker is "miner-7".
    std::optional<std::string> host_name = "miner-7\n";
    int device_counts = 0;
    int host_name_reads = 0;

    // The functions in the returned Platform point back to this Machine, so it must outlive them.
    // They read its fields when called, not when the Platform is built.
    Platform platform() {
        // The other two host name sources come back empty, so a host name in a plan can only have
        // come through this counted one.
        const auto read_host_name = [this] {
            ++host_name_reads;
            return host_name;
        };
        return {
            .count_devices =
                [this] {
                    ++device_counts;
                    return devices;
                },
            .host_names = {.kernel_file = read_host_name,
                           .environment = [] { return std::optional<std::string>(); },
                           .etc_file = [] { return std::optional<std::string>(); }},
        };
    }
};

// Builds a command line that passes validation on the default Machine, then applies `change` to
// it. The change runs before options() returns, so it may capture the caller's locals by
// reference.
Cli options(std::function<void(Cli&)> change = {}) {
    Cli cli;
    cli.algo = "tamberline";
    cli.pool = "ws://127.0.0.1:3453/mining";
    cli.wallet = WALLET;
    cli.gpus = "all";
    // Calling an empty std::function would throw, and the default argument is empty.
    if (change) {
        change(cli);
    }
    return cli;
}

using Expected = std::variant<MiningPlan, std::string>;  // the plan, or the error message

// One table row. `expected` holds a plan for success or a text for failure, and check() picks its
// assertions by which of the two is there.
struct Case {
    std::string name;
    Cli cli;
    Expected expected;
    // Left empty, the row runs on the default Machine. It comes last so that rows can leave it
    // out.
    std::function<void(Machine&)> machine = {};
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    // A new Machine for each row keeps one row's changes out of the next.
    Machine machine;
    if (c.machine) {
        c.machine(machine);
    }
    const auto plan = validate(c.cli, machine.platform());
    if (const auto* message = std::get_if<std::string>(&c.expected)) {
        // The streamed text is evaluated only when the assertion fails, that is, when there is a
        // plan to read the worker from. The success branch does the same with error().
        ASSERT_FALSE(plan) << "worker " << plan->worker;
        EXPECT_EQ(plan.error().message(), *message);
        // A refused option is explained by its message alone, whereas a driver error can carry
        // causes and has its own test.
        EXPECT_TRUE(plan.error().causes().empty());
    } else {
        ASSERT_TRUE(plan) << plan.error().message();
        // Compares the whole plan, so a field set unexpectedly fails the row too.
        EXPECT_EQ(*plan, std::get<MiningPlan>(c.expected));
    }
}

// Fields other than the worker and the GPUs keep their defaults; a row that expects more starts
// from such a plan and sets the extra field.
MiningPlan plan(std::string worker, std::vector<std::uint64_t> gpus) {
    return MiningPlan{.worker = std::move(worker),
                      .gpus = std::move(gpus),
                      .api = {},
                      .lanes = {},
                      .api_token = {}};
}

// What options() yields on the default Machine: the host name without its line break, and "all"
// spread over four devices.
const MiningPlan ALL_FOUR = plan("miner-7", {0, 1, 2, 3});

TEST(Validation, ChecksWalletPoolAndBatchInOrder) {
    const std::string zero = "0x" + std::string(40, '0');
    // The position in the bad digit row counts from zero after the prefix: the 39 ones fill 0 to
    // 38, so the 'g' stands at 39. The batch rows test both ends of the range, with 1 and 16777216
    // accepted and 0 and 16777217 refused.
    const Case cases[] = {
        {"valid options", options(), ALL_FOUR},
        {"wallet without prefix", options([](Cli& c) { c.wallet = std::string(40, '1'); }),
         "missing 0x"},
        {"wallet too short", options([](Cli& c) { c.wallet = "0x" + std::string(38, '1'); }),
         "expected 20 bytes"},
        {"wallet with bad digit",
         options([](Cli& c) { c.wallet = "0x" + std::string(39, '1') + "g"; }),
         "Invalid character 'g' at position 39"},
        {"zero wallet", options([&](Cli& c) { c.wallet = zero; }), "zero payout address"},
        {"upper-case wallet digits",
         options([](Cli& c) { c.wallet = "0x" + std::string(38, '0') + "AB"; }), ALL_FOUR},
        {"one non-zero byte first",
         options([](Cli& c) { c.wallet = "0x01" + std::string(38, '0'); }), ALL_FOUR},
        {"zero wallet beats bad pool", options([&](Cli& c) {
             // Wallet and pool are both bad here, and the wallet must be the one reported.
             c.wallet = zero;
             c.pool = "http://pool";
         }),
         "zero payout address"},
        {"pool ws://h", options([](Cli& c) { c.pool = "ws://h"; }), ALL_FOUR},
        {"pool wss://h:443/p", options([](Cli& c) { c.pool = "wss://h:443/p"; }), ALL_FOUR},
        {"bare ws://", options([](Cli& c) { c.pool = "ws://"; }), ALL_FOUR},
        {"pool with credentials", options([](Cli& c) { c.pool = "wss://user:secret@h/p"; }),
         "pool URL must not contain a user name or password"},
        {"pool with a user name", options([](Cli& c) { c.pool = "ws://user@h"; }),
         "pool URL must not contain a user name or password"},
        {"@ in the path only", options([](Cli& c) { c.pool = "ws://h/p@q?x=a@b"; }), ALL_FOUR},
        {"credentials beat a bad batch", options([](Cli& c) {
             // The scheme is fine but the URL carries credentials; that must be reported ahead of
             // the batch of 0.
             c.pool = "ws://u:p@h";
             c.batch = 0;
         }),
         "pool URL must not contain a user name or password"},
        {"pool WS://h", options([](Cli& c) { c.pool = "WS://h"; }),
         "pool must be a ws:// or wss:// URL"},
        {"pool ws:/h", options([](Cli& c) { c.pool = "ws:/h"; }),
         "pool must be a ws:// or wss:// URL"},
        {"pool wss:/h", options([](Cli& c) { c.pool = "wss:/h"; }),
         "pool must be a ws:// or wss:// URL"},
        {"pool ws:", options([](Cli& c) { c.pool = "ws:"; }), "pool must be a ws:// or wss:// URL"},
        {"pool with leading blank", options([](Cli& c) { c.pool = " ws://h"; }),
         "pool must be a ws:// or wss:// URL"},
        {"bad pool beats bad batch", options([](Cli& c) {
             c.pool = "tcp://h";
             c.batch = 0;
         }),
         "pool must be a ws:// or wss:// URL"},
        {"batch 1", options([](Cli& c) { c.batch = 1; }), ALL_FOUR},
        {"batch 16777216", options([](Cli& c) { c.batch = 16777216; }), ALL_FOUR},
        {"batch 0", options([](Cli& c) { c.batch = 0; }), "batch must be 1..16777216"},
        {"batch 16777217", options([](Cli& c) { c.batch = 16777217; }),
         "batch must be 1..16777216"},
        {"batch 4294967295", options([](Cli& c) { c.batch = 4294967295u; }),
         "batch must be 1..16777216"},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(Validation, RigOptionsAreCheckedAfterTheDevices) {
    const Case cases[] = {
        {"rig options in range", options([](Cli& c) {
             // All four options are valid, yet only the listen address appears in the expected
             // plan. A `failover_after` of 1 is the lowest value accepted.
             c.backup_pools = {"wss://b/p", "ws://c:81"};
             c.api = "[::1]:4000";
             c.temp_limit = 83;
             c.failover_after = 1;
         }),
         [] {
             // Built on the spot from ALL_FOUR: "[::1]:4000" splits into host "::1", without its
             // brackets, and port 4000.
             MiningPlan read = ALL_FOUR;
             read.api = status::ListenAddress{.host = "::1", .port = 4000};
             return read;
         }()},
        {"backup pool of another scheme", options([](Cli& c) {
             // The first backup is good, so the check has to go on to the second to find the
             // fault.
             c.backup_pools = {"ws://ok", "http://b"};
         }),
         "backup pool must be a ws:// or wss:// URL"},
        {"backup pool with credentials", options([](Cli& c) { c.backup_pools = {"wss://u:p@b"}; }),
         "backup pool URL must not contain a user name or password"},
        {"a backup equal to the pool", options([](Cli& c) {
             // The same pool written in two ways: host names compare without regard to case, and
             // 443 is the default port of wss. The message quotes the backup as given, but with
             // the token's value hidden.
             c.pool = "wss://Pool.Example:443/mining?token=abc";
             c.backup_pools = {"wss://b/p", "wss://pool.example/mining?token=abc"};
         }),
         "--backup-pool wss://pool.example/mining?token=REDACTED repeats --pool or an earlier "
         "--backup-pool"},
        {"a backup given twice", options([](Cli& c) {
             // The third entry repeats the first, since neither the case of the host nor the
             // fragment makes a pool different. The fragment is hidden in the message.
             c.backup_pools = {"ws://c:81/x", "ws://b", "ws://C:81/x#f"};
         }),
         "--backup-pool ws://C:81/x#REDACTED repeats --pool or an earlier --backup-pool"},
        {"backups that differ in path, port or scheme", options([](Cli& c) {
             // Each backup differs from the pool in one part: path, port, scheme or query. One
             // such difference is enough to make it a separate pool.
             c.pool = "ws://a/p";
             c.backup_pools = {"ws://a/q", "ws://a:81/p", "wss://a/p", "ws://a/p?x=1"};
         }),
         ALL_FOUR},
        {"no attempt before failing over", options([](Cli& c) { c.failover_after = 0; }),
         "failover-after must be at least 1"},
        {"no time for a GPU", options([](Cli& c) { c.gpu_timeout = 0; }),
         "gpu-timeout must be at least 1 second"},
        {"api without a port", options([](Cli& c) { c.api = "127.0.0.1"; }),
         "invalid listen address \"127.0.0.1\": expected HOST:PORT"},
        {"benchmark of no time", options([](Cli& c) { c.benchmark = 0; }),
         "benchmark must last at least 1 second"},
        {"temperature limit too low", options([](Cli& c) { c.temp_limit = 29; }),
         "temp-limit must be 30..120 degrees C"},
        {"temperature limit too high", options([](Cli& c) { c.temp_limit = 121; }),
         "temp-limit must be 30..120 degrees C"},
        {"bad devices beat bad rig options", options([](Cli& c) {
             // Ordinal 9 does not exist among four devices, and that is reported before the bad
             // `failover_after`.
             c.gpus = "9";
             c.failover_after = 0;
         }),
         "select 1..32 valid GPUs"},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(Validation, ABenchmarkNeedsNeitherWalletNorPool) {
    const Cli cli = options([](Cli& c) {
        // With a benchmark time set, neither the wallet nor the pool is required. Worker and GPUs
        // are still worked out as usual, so the plan equals ALL_FOUR.
        c.benchmark = 12;
        c.wallet = "";
        c.pool = "";
    });
    // The temporary Machine lives until the end of this full expression, so the functions that
    // point to it stay valid throughout validate().
    const auto result = validate(cli, Machine().platform());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, ALL_FOUR);
}

TEST(Validation, DriverErrorStopsBeforeWorkerAndDevices) {
    // The second pass adds a bad worker and a bad GPU list; the outcome must stay the same, which
    // shows that the driver error comes before both.
    for (const bool bad_worker_and_gpus : {false, true}) {
        SCOPED_TRACE(bad_worker_and_gpus ? "with bad worker and gpus" : "with good options");
        Machine machine;
        machine.devices = velmora_runtime::fail("cannot load the CUDA driver library libcuda.so.1",
                                                {"libcuda.so.1: cannot open shared object file"});
        const Cli cli = options([&](Cli& c) {
            if (bad_worker_and_gpus) {
                c.worker = "bad worker";
                c.gpus = "x";
            }
        });
        const auto result = validate(cli, machine.platform());
        ASSERT_FALSE(result);
        // The driver's error is handed on as it is, not replaced by a validation message.
        EXPECT_EQ(result.error(), machine.devices.error());
        // The driver is asked once, with no second try after the failure, and the host name is not
        // read at all.
        EXPECT_EQ(machine.device_counts, 1);
        EXPECT_EQ(machine.host_name_reads, 0);
    }
}

TEST(Validation, EarlierFailureLeavesTheDriverAlone) {
    Machine machine;
    const auto result = validate(options([](Cli& c) { c.batch = 0; }), machine.platform());
    ASSERT_FALSE(result);
    // A bad batch is found before the devices are counted, so the driver is not touched for
    // options that are refused anyway.
    EXPECT_EQ(machine.device_counts, 0);
    EXPECT_EQ(machine.host_name_reads, 0);
}

TEST(Validation, WorkerNameFromOptionOrHost) {
    const auto worker = [](std::optional<std::string> value) {
        return options([value](Cli& c) { c.worker = value; });
    };
    const auto host = [](std::optional<std::string> name) {
        // Copies `name` because the returned function runs later, inside check().
        return [name](Machine& m) { m.host_name = name; };
    };
    const std::string bad = "worker must be 1..64 letters, digits, dots, dashes or underscores";
    const Case cases[] = {
        {"option used exactly", worker("rig-01.a_b"), plan("rig-01.a_b", {0, 1, 2, 3})},
        {"64 bytes", worker(std::string(64, 'w')), plan(std::string(64, 'w'), {0, 1, 2, 3})},
        {"65 bytes", worker(std::string(65, 'w')), bad},
        {"blank inside", worker("rig 01"), bad},
        {"not trimmed", worker(" rig01"), bad},
        {"non-ASCII letter", worker("r\xc3\xa9g"), bad},
        {"other punctuation", worker("rig:01"), bad},
        {"absent: host name", worker(std::nullopt), ALL_FOUR},
        {"empty: host name", worker(""), ALL_FOUR},
        {"host name filtered", worker(""), plan("My-Host", {0, 1, 2, 3}), host("  My-Host!\n")},
        {"empty host name", worker(std::nullopt), plan("rig01", {0, 1, 2, 3}), host("")},
        {"host name of refused characters", worker(""), plan("rig01", {0, 1, 2, 3}),
         host("!! ??\n")},
        {"host name cut to 64", worker(std::nullopt), plan(std::string(64, 'h'), {0, 1, 2, 3}),
         host(std::string(100, 'h'))},
        {"option beats host name", worker("w1"), plan("w1", {0, 1, 2, 3}), host("other")},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(Validation, HostNameIsReadEvenWithAWorkerOption) {
    Machine machine;
    const auto result = validate(options([](Cli& c) { c.worker = "given"; }), machine.platform());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->worker, "given");
    // The host name is read once even though the option decides the worker, so the count is 1 and
    // not 0.
    EXPECT_EQ(machine.host_name_reads, 1);
}

TEST(Validation, DeviceList) {
    const auto gpus = [](std::string text) { return options([text](Cli& c) { c.gpus = text; }); };
    const auto devices = [](std::uint32_t count) {
        return [count](Machine& m) { m.devices = count; };
    };
    const auto worker_plan = [](std::vector<std::uint64_t> list) { return plan("miner-7", list); };
    // Forty pieces exceed the limit of 32, but they reduce to the single ordinal 0. The row passes
    // only if duplicates are dropped before the limit is applied.
    std::string forty_zeros = "0";
    for (int i = 1; i < 40; ++i) {
        forty_zeros += ",0";
    }
    // The text runs down from 31 to 0 while the expected list is filled from the front and so ends
    // up ascending. The row thus checks sorting at exactly the allowed 32.
    std::string ordinals_0_to_31 = "31";
    std::vector<std::uint64_t> list_0_to_31{31};
    for (int i = 30; i >= 0; --i) {
        ordinals_0_to_31 += "," + std::to_string(i);
        list_0_to_31.insert(list_0_to_31.begin(), static_cast<std::uint64_t>(i));
    }
    std::vector<std::uint64_t> first_32(32);
    for (std::uint64_t i = 0; i < 32; ++i) {
        first_32[i] = i;
    }
    // `select` is for lists that parse but name a missing device, no device or more than 32; the
    // other two texts are for pieces that are not numbers.
    const std::string select = "select 1..32 valid GPUs";
    const std::string empty = "cannot parse integer from empty string";
    const std::string digit = "invalid digit found in string";
    // "all" matches in any case but not with a trailing blank, which makes it a list and fails on
    // its first letter. 18446744073709551616 is 2^64 and does not fit, while one less parses and
    // then fails as a missing device. The 33 ordinals run on 40 devices, so every one exists and
    // only their number is wrong.
    const Case cases[] = {
        {"all", gpus("all"), ALL_FOUR},
        {"ALL", gpus("ALL"), ALL_FOUR},
        {"All", gpus("All"), ALL_FOUR},
        {"sorted and deduplicated", gpus(" 3, 1,1"), worker_plan({1, 3})},
        {"plus sign", gpus("+2"), worker_plan({2})},
        {"Unicode blanks stripped",
         gpus("\xc2\xa0"
              "2\t,\xe3\x80\x80"
              "0\n"),
         worker_plan({0, 2})},
        {"forty zeros", gpus(forty_zeros), worker_plan({0})},
        {"32 ordinals", gpus(ordinals_0_to_31), worker_plan(list_0_to_31), devices(40)},
        {"trailing comma", gpus("0,1,"), empty},
        {"leading comma", gpus(",1"), empty},
        {"blank piece", gpus("1, ,2"), empty},
        {"empty text", gpus(""), empty},
        {"minus", gpus("-1"), digit},
        {"blank inside a piece", gpus("1 2"), digit},
        {"two plus signs", gpus("++1"), digit},
        {"plus alone", gpus("+"), digit},
        {"all with a blank", gpus("all "), digit},
        {"first failing piece wins", gpus("x,"), digit},
        {"too large for 64 bits", gpus("18446744073709551616"),
         "number too large to fit in target type"},
        {"largest 64-bit ordinal", gpus("18446744073709551615"), select},
        {"beyond the devices", gpus("4"), select},
        {"one beyond among good ones", gpus("0,4"), select},
        {"all without devices", gpus("all"), select, devices(0)},
        {"all with 32 devices", gpus("all"), worker_plan(first_32), devices(32)},
        {"all with 33 devices", gpus("all"), select, devices(33)},
        {"33 ordinals", gpus(ordinals_0_to_31 + ",32"), select, devices(40)},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
