// Runs the built executable and checks its exit status, streams and exact error text.

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_cpu_driver/harness.hpp"

namespace {

using velmora_cpu_driver::Command;
using velmora_cpu_driver::Outcome;
using Settings = std::vector<std::pair<std::string, std::string>>;

const std::string WALLET = "0x00000000000000000000000000000000000000a1";

std::string miner_path() {
    const char* path = std::getenv("VELMORA_MINER");
    return path == nullptr ? std::string() : std::string(path);
}

enum class Driver { none, standin };

Outcome run_miner(std::vector<std::string> args, Driver driver = Driver::standin,
                  Settings settings = {}, std::optional<std::string> argv0 = std::nullopt) {
    Command command;
    command.program = miner_path();
    command.argv0 = std::move(argv0);
    command.args = std::move(args);
    if (driver == Driver::standin) {
        command.library_path = velmora_cpu_driver::cpu_driver_dir();
    }
    command.environment = std::move(settings);
    return velmora_cpu_driver::run(command);
}

std::string usage_tail(std::string_view program) {
    return "\n\nUsage: " + std::string(program) +
           " [OPTIONS] --wallet <WALLET>\n\nFor more information, try '--help'.";
}

class Miner : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(miner_path().empty()) << "VELMORA_MINER is not set";
        ASSERT_FALSE(velmora_cpu_driver::cpu_driver_dir().empty())
            << "VELMORA_CPU_DRIVER_DIR is not set";
    }
};

TEST_F(Miner, HelpGoesToStandardOutputWithStatusZero) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        const Outcome outcome = run_miner({flag}, Driver::none, {}, "/usr/bin/ulminer-tamberline");
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(outcome.out.starts_with(
            "Usage: ulminer-tamberline [OPTIONS] --wallet <WALLET>\n\nOptions:\n"))
            << outcome.out;
        EXPECT_NE(outcome.out.find("      --wallet <WALLET>            [aliases: --address]\n"),
                  std::string::npos);
        EXPECT_TRUE(outcome.out.ends_with("  -h, --help                       Print help\n"));
    }
}

TEST_F(Miner, ErrorsEndWithStatusOneOnStandardError) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Settings settings;
        std::string err;
    };
    const std::string program = "ulminer-tamberline";
    const Case cases[] = {
        {"version is no option",
         {"--version"},
         {},
         "Error: unexpected argument '--version' found" + usage_tail(program) + "\n"},
        {"wrong algorithm",
         {"--wallet", WALLET, "--algo", "tamberline_sha256"},
         {},
         "Error: wrong algorithm\n"},
        {"algorithm with a trailing blank",
         {"--wallet", WALLET, "-a", "tamberline "},
         {},
         "Error: wrong algorithm\n"},
        {"non-numeric batch",
         {"--wallet", WALLET, "--batch", "many"},
         {},
         "Error: invalid value 'many' for '--batch <BATCH>'" + usage_tail(program) +
             "\n\nCaused by:\n    invalid digit found in string\n"},
        {"missing wallet",
         {"--debug"},
         {},
         "Error: the following required arguments were not provided:\n  --wallet <WALLET>" +
             usage_tail(program) + "\n"},
        {"zero wallet",
         {"--wallet", "0x" + std::string(40, '0')},
         {},
         "Error: zero payout address\n"},
        {"pool scheme",
         {"--wallet", WALLET, "--pool", "http://pool.example"},
         {},
         "Error: pool must be a ws:// or wss:// URL\n"},
        {"batch above the limit",
         {"--wallet", WALLET, "--batch", "16777217"},
         {},
         "Error: batch must be 1..16777216\n"},
        {"empty piece",
         {"--wallet", WALLET, "--gpus", "0,1,"},
         {{"VELMORA_STANDIN_DEVICES", "4"}},
         "Error: cannot parse integer from empty string\n"},
        {"ordinal beyond the devices",
         {"--wallet", WALLET, "--gpus", "4"},
         {{"VELMORA_STANDIN_DEVICES", "4"}},
         "Error: select 1..32 valid GPUs\n"},
        {"bad worker",
         {"--wallet", WALLET, "--worker", "rig 01"},
         {},
         "Error: worker must be 1..64 letters, digits, dots, dashes or underscores\n"},
        {"injected init failure",
         {"--wallet", WALLET},
         {{"VELMORA_STANDIN_FAIL", "cuInit:1:100"}},
         "Error: cuInit failed: CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is detected\n"},
        {"driver error before bad worker and gpus",
         {"--wallet", WALLET, "--worker", "bad worker", "--gpus", "x"},
         {{"VELMORA_STANDIN_FAIL", "cuDeviceGetCount:1:CUDA_ERROR_UNKNOWN"}},
         "Error: cuDeviceGetCount failed: CUDA_ERROR_UNKNOWN (999): unknown error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome =
            run_miner(c.args, Driver::standin, c.settings, "/opt/miner/ulminer-tamberline");
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST_F(Miner, OptionsThatPassTheChecksReachTheGpuWorkers) {
    // Every device fails when its worker opens it, so the run ends on its own with that error.
    const Settings devices = {
        {"VELMORA_STANDIN_DEVICES", "4"},
        {"VELMORA_STANDIN_FAIL",
         "cuDevicePrimaryCtxRetain:1:2,cuDevicePrimaryCtxRetain:2:2,cuDevicePrimaryCtxRetain:3:2,"
         "cuDevicePrimaryCtxRetain:4:2"}};
    const std::vector<std::vector<std::string>> cases = {
        {"--wallet", WALLET, "--gpus", " 3, 1,1", "--worker", "rig-01"},
        {"--address", WALLET, "-a", "TAMBERLINE-SHA256", "--gpus", "ALL"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const Outcome outcome = run_miner(args, Driver::standin, devices);
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.out, "");
        // The pool conversation may have reported a refused connection before the error line.
        const auto last = outcome.err.rfind("\nError: ");
        const std::string error = outcome.err.substr(last == std::string::npos ? 0 : last + 1);
        EXPECT_TRUE(
            error.starts_with("Error: cuDevicePrimaryCtxRetain failed: CUDA_ERROR_OUT_OF_MEMORY"))
            << outcome.err;
    }
}

// The first command on a new rig: no wallet, no pool; a self-test, a short run, a summary.
TEST_F(Miner, ABenchmarkSelfTestsMinesAndSumsUp) {
    // Small devices: the functional stand-in hashes on the CPU, and the start-up timing of every
    // kernel entry over a whole wave is one device wait; on a full-size device under a sanitizer
    // that wait outlasts the 30 s the watchdog allows.
    const Settings two = {{"VELMORA_STANDIN_DEVICES", "2"}, {"VELMORA_STANDIN_SMS", "4"}};
    const Outcome passed = run_miner({"--benchmark", "2"}, Driver::standin, two);
    EXPECT_EQ(passed.exit_status, 0) << passed.err;
    EXPECT_EQ(passed.err, "");
    for (const char* gpu : {"0", "1"}) {
        EXPECT_NE(passed.out.find(std::string("benchmark: GPU ") + gpu +
                                  ": self-test passed by all 9 kernels (16 of 16 known shares "
                                  "each, no other hit)\n"),
                  std::string::npos)
            << passed.out;
        EXPECT_TRUE(std::regex_search(
            passed.out,
            std::regex(std::string("\nbenchmark: GPU ") + gpu +
                       R"(: kernel=(sha256|prepared|specialized)(-plain|-aggressive)? batch=\d+ )"
                       R"((\d+\.\d{3}) MH/s\n)")))
            << passed.out;
    }
    std::smatch total;
    ASSERT_TRUE(std::regex_search(
        passed.out, total, std::regex(R"(\nbenchmark: total (\d+\.\d{3}) MH/s over \d+\.\d s\n$)")))
        << passed.out;
    EXPECT_GT(std::stod(total[1]), 0.0);

    // A GPU that reports a hit it did not find fails its self-test, and the run with it; the
    // balanced sha256 kernel is the first the self-test tries.
    Settings lying = two;
    lying.emplace_back("VELMORA_STANDIN_FAKE_HIT", "1");
    const Outcome failed = run_miner({"--benchmark", "2"}, Driver::standin, lying);
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_TRUE(std::regex_search(
        failed.err,
        std::regex(
            R"(Error: GPU [01]: self-test failed: kernel sha256 reported nonce 0x[0-9a-f]{64}, )"
            R"(which is no share\n$)")))
        << failed.err;
    EXPECT_EQ(failed.out.find("benchmark:"), std::string::npos);
}

// GPU numbers follow the PCI bus, as nvidia-smi shows them, unless the operator says otherwise.
TEST_F(Miner, GpusAreNumberedInPciBusOrderUnlessTheOperatorChose) {
    // The first device on the bus is the slower one, which the driver's own order puts last.
    // Small devices, as in the benchmark test above.
    const Settings rig = {{"VELMORA_STANDIN_DEVICES", "2"},
                          {"VELMORA_STANDIN_SMS", "4"},
                          {"VELMORA_STANDIN_NAMES", "Bus One,Bus Two"},
                          {"VELMORA_STANDIN_RATES", "1e9,2e9"},
                          {"VELMORA_STANDIN_PCI_BUS_IDS", "0000:01:00.0,0000:02:00.0"}};
    const struct {
        const char* name;
        std::optional<std::string> order;
        const char* gpu0;
    } cases[] = {
        {"unset", std::nullopt, "GPU 0: Bus One\n"},
        {"the operator's PCI_BUS_ID", "PCI_BUS_ID", "GPU 0: Bus One\n"},
        {"the operator's FASTEST_FIRST", "FASTEST_FIRST", "GPU 0: Bus Two\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = rig;
        if (c.order) {
            settings.emplace_back("CUDA_DEVICE_ORDER", *c.order);
        }
        const Outcome outcome =
            run_miner({"--benchmark", "1", "--debug", "--gpus", "0"}, Driver::standin, settings);
        EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
        EXPECT_TRUE(outcome.out.starts_with(c.gpu0)) << outcome.out;
        const bool first_on_bus = std::string(c.gpu0) == "GPU 0: Bus One\n";
        EXPECT_NE(outcome.out.find(first_on_bus ? "pci=0000:01:00.0\n" : "pci=0000:02:00.0\n"),
                  std::string::npos)
            << outcome.out;
    }
}

TEST_F(Miner, WithoutDriverTheErrorNamesTheLibrary) {
    if (velmora_cpu_driver::system_driver_present()) {
        GTEST_SKIP() << "this machine has a driver installed";
    }
    // Even invalid worker and device options are not looked at once the driver is missing.
    const Outcome outcome =
        run_miner({"--wallet", WALLET, "--worker", "bad worker", "--gpus", "x"}, Driver::none);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    const std::string head =
        "Error: cannot load the CUDA driver library libcuda.so.1\n\nCaused by:\n    libcuda.so.1";
    EXPECT_TRUE(outcome.err.starts_with(head)) << outcome.err;
}

TEST_F(Miner, ProgramPathWithInvalidUtf8ShowsTheCommandName) {
    const Outcome outcome =
        run_miner({"--bogus"}, Driver::none, {}, "/tmp/odd-\xff-dir/miner\xfe\xff");
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "Error: unexpected argument '--bogus' found" +
                               usage_tail("velmora-algo-tamberline") + "\n");
}

}  // namespace
