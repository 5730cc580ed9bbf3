// Runs the built executable and checks its exit status, streams and exact error text.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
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
        EXPECT_NE(outcome.out.find("      --wallet <WALLET>            Payout address: 0x and 40 "
                                   "hex digits, not all zero [aliases: --address]\n"),
                  std::string::npos)
            << outcome.out;
        EXPECT_NE(outcome.out.find("\n  -V                               Print the version"),
                  std::string::npos);
        EXPECT_TRUE(outcome.out.ends_with("  -h, --help                       Print help\n"));
    }
}

// Every error keeps its line exactly; a hint under it names the option and what is valid.
TEST_F(Miner, ErrorsEndWithStatusOneOnStandardError) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Settings settings;
        std::string err;
        std::string hint;  // the line under it; empty: none
    };
    const std::string program = "ulminer-tamberline";
    const Case cases[] = {
        {"version is no long option",
         {"--version"},
         {},
         "Error: unexpected argument '--version' found" + usage_tail(program) + "\n",
         "ulminer-tamberline -V prints the version"},
        {"wrong algorithm",
         {"--wallet", WALLET, "--algo", "tamberline_sha256"},
         {},
         "Error: wrong algorithm\n",
         "--algo tamberline_sha256: this miner runs tamberline (also written tamberline-sha256)"},
        {"algorithm with a trailing blank",
         {"--wallet", WALLET, "-a", "tamberline "},
         {},
         "Error: wrong algorithm\n",
         "--algo tamberline : this miner runs tamberline (also written tamberline-sha256)"},
        {"non-numeric batch",
         {"--wallet", WALLET, "--batch", "many"},
         {},
         "Error: invalid value 'many' for '--batch <BATCH>'" + usage_tail(program) +
             "\n\nCaused by:\n    invalid digit found in string\n",
         ""},
        {"missing wallet",
         {"--debug"},
         {},
         "Error: the following required arguments were not provided:\n  --wallet <WALLET>" +
             usage_tail(program) + "\n",
         ""},
        {"short wallet",
         {"--wallet", "0x12"},
         {},
         "Error: expected 20 bytes\n",
         "--wallet 0x12: a payout address is 0x and 40 hex digits, e.g. "
         "0x0123456789abcdef0123456789abcdef01234567"},
        {"wallet without 0x",
         {"--wallet", std::string(40, 'a')},
         {},
         "Error: missing 0x\n",
         "--wallet " + std::string(40, 'a') +
             ": a payout address is 0x and 40 hex digits, e.g. "
             "0x0123456789abcdef0123456789abcdef01234567"},
        {"zero wallet",
         {"--wallet", "0x" + std::string(40, '0')},
         {},
         "Error: zero payout address\n",
         "--wallet 0x" + std::string(40, '0') +
             ": the zero address pays nobody; give your own payout address"},
        {"pool scheme",
         {"--wallet", WALLET, "--pool", "http://pool.example"},
         {},
         "Error: pool must be a ws:// or wss:// URL\n",
         "--pool http://pool.example: give ws://HOST:PORT/PATH (plain) or wss://HOST:PORT/PATH "
         "(TLS), e.g. wss://pool.example:443/mining"},
        {"a password in the pool URL is not repeated",
         {"--wallet", WALLET, "--pool", "wss://me:secret@pool.example/"},
         {},
         "Error: pool URL must not contain a user name or password\n",
         "--pool: remove the 'user:password@' part; the pool knows this rig by --wallet and "
         "--worker"},
        {"batch above the limit",
         {"--wallet", WALLET, "--batch", "16777217"},
         {},
         "Error: batch must be 1..16777216\n",
         "--batch 16777217: give 1..16777216, the largest launch (tuning sizes launches below it)"},
        {"empty piece",
         {"--wallet", WALLET, "--gpus", "0,1,"},
         {{"VELMORA_STANDIN_DEVICES", "4"}},
         "Error: cannot parse integer from empty string\n",
         "--gpus 0,1,: give GPU numbers separated by commas, or all; this machine has 4 GPUs "
         "(0, 1, 2, 3)"},
        {"a name instead of a number",
         {"--wallet", WALLET, "--gpus", "gpu0"},
         {{"VELMORA_STANDIN_DEVICES", "2"}},
         "Error: invalid digit found in string\n",
         "--gpus gpu0: give GPU numbers separated by commas, or all; this machine has 2 GPUs "
         "(0, 1)"},
        {"ordinal beyond the devices",
         {"--wallet", WALLET, "--gpus", "7"},
         {{"VELMORA_STANDIN_DEVICES", "2"}},
         "Error: select 1..32 valid GPUs\n",
         "--gpus 7: this machine has 2 GPUs (0, 1)"},
        {"no device at all",
         {"--wallet", WALLET},
         {{"VELMORA_STANDIN_DEVICES", "0"}},
         "Error: select 1..32 valid GPUs\n",
         "no CUDA device found: the driver sees no GPU (does nvidia-smi list any?)"},
        {"bad worker",
         {"--wallet", WALLET, "--worker", "rig 01"},
         {},
         "Error: worker must be 1..64 letters, digits, dots, dashes or underscores\n",
         "--worker 'rig 01': 6 bytes; use only A-Z, a-z, 0-9, '.', '-' and '_', at most 64"},
        {"temperature limit out of range",
         {"--wallet", WALLET, "--temp-limit", "200"},
         {},
         "Error: temp-limit must be 30..120 degrees C\n",
         "--temp-limit 200: give 30..120 degrees C, e.g. 83"},
        {"injected init failure",
         {"--wallet", WALLET},
         {{"VELMORA_STANDIN_FAIL", "cuInit:1:100"}},
         "Error: cuInit failed: CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is detected\n",
         "the miner needs the NVIDIA driver (libcuda.so.1) and a GPU it sees: check that "
         "nvidia-smi lists the GPUs; without a GPU, see \"Trying it without a GPU\" in the README"},
        {"driver error before bad worker and gpus",
         {"--wallet", WALLET, "--worker", "bad worker", "--gpus", "x"},
         {{"VELMORA_STANDIN_FAIL", "cuDeviceGetCount:1:CUDA_ERROR_UNKNOWN"}},
         "Error: cuDeviceGetCount failed: CUDA_ERROR_UNKNOWN (999): unknown error\n",
         "the miner needs the NVIDIA driver (libcuda.so.1) and a GPU it sees: check that "
         "nvidia-smi lists the GPUs; without a GPU, see \"Trying it without a GPU\" in the README"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome =
            run_miner(c.args, Driver::standin, c.settings, "/opt/miner/ulminer-tamberline");
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.hint.empty() ? c.err : c.err + c.hint + "\n");
    }
}

// The kernel and its threads are checked when a GPU is opened, after the start-up summary:
// the error still ends the run with its line and hint last.
TEST_F(Miner, KernelOptionsTheDeviceRefusesNameTheOption) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string tail;
    };
    const Case cases[] = {
        {"unknown kernel",
         {"--kernel", "fast"},
         "Error: unknown SHA-256 kernel\n--kernel fast: give one of sha256, prepared, "
         "specialized, sha256-plain, prepared-plain, specialized-plain, sha256-aggressive, "
         "prepared-aggressive or specialized-aggressive\n"},
        {"threads per block",
         {"--kernel", "prepared", "--threads", "100"},
         "Error: invalid threads\n--threads 100: give 64, 128 or 256 threads per block\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--benchmark", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome outcome = run_miner(args);
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_TRUE(outcome.err.ends_with(c.tail)) << outcome.err;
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
    const Settings two = {{"VELMORA_STANDIN_DEVICES", "2"}, {"VELMORA_STANDIN_SMS", "1"}};
    const Outcome passed = run_miner({"--benchmark", "2", "--no-timestamps"}, Driver::standin, two);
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
                          {"VELMORA_STANDIN_SMS", "1"},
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
            run_miner({"--benchmark", "1", "--debug", "--gpus", "0", "--no-timestamps"},
                      Driver::standin, settings);
        EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
        EXPECT_NE(outcome.out.find(std::string("\n") + c.gpu0), std::string::npos) << outcome.out;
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

// A folder of its own for the files one test writes, removed at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulminer-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = (path_ / name).string();
        std::ofstream(path) << text;
        return path;
    }
    std::string path(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

TEST_F(Miner, BadConfigurationFilesEndWithStatusOneBeforeAnythingStarts) {
    const ScratchDir dir;
    struct Case {
        const char* name;
        std::string file;  // empty: no file is written
        std::string line;  // the error after "Error: <path>"
        std::string hint;
    };
    const std::string wallet = "wallet = \"" + WALLET + "\"\n";
    const Case cases[] = {
        {"unknown key", wallet + "bach = 4096\n", ":2: unknown key 'bach'",
         "keys are the long options without '--': algo, pool, wallet, gpus, worker, batch, "
         "no-tune, kernel, threads, debug, api, api-token-file, benchmark, temp-limit, "
         "backup-pool, "
         "failover-after, gpu-timeout, timestamps, no-timestamps; and [gpu.N] tables with kernel, "
         "threads, batch, temp-limit, enabled"},
        {"wrong type", wallet + "failover-after = \"six\"\n",
         ":2: key 'failover-after': must be an integer, not a string",
         "failover-after = 1 or more"},
        {"out of range", wallet + "[gpu.1]\ntemp-limit = 140\n",
         ":3: key 'temp-limit': 140 is out of range", "temp-limit = 30..120 degrees C"},
        {"duplicate key", wallet + "batch = 4096\nbatch = 8192\n",
         ":3: Error while parsing key-value pair: cannot redefine existing integer 'batch'",
         "the file must be TOML: key = value lines, each key once, [gpu.N] tables last"},
        {"unreadable file", "", ": cannot read the configuration file: No such file or directory",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            c.file.empty() ? dir.path("missing.toml") : dir.write("rig.toml", c.file);
        const Outcome outcome = run_miner({"--config", path}, Driver::standin);
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.out, "");
        const std::string hint =
            c.hint.empty() ? "--config " + path + ": give a readable TOML file" : c.hint;
        EXPECT_EQ(outcome.err, "Error: " + path + c.line + "\n" + hint + "\n");
    }
}

// Each line without its origin comment.
std::string values_only(const std::string& printed) {
    std::istringstream lines(printed);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        out += line.substr(0, line.find("  # ")) + "\n";
    }
    return out;
}

TEST_F(Miner, TheExampleFilePrintsWithOriginsAndReadsBackTheSame) {
    const std::string example = std::string(VELMORA_SOURCE_DIR) + "/docs/ulminer.example.toml";
    const Outcome printed =
        run_miner({"--config", example, "--print-config", "--worker", "cli-rig"}, Driver::none);
    ASSERT_EQ(printed.exit_status, 0) << printed.err;
    EXPECT_EQ(printed.err, "");
    for (const char* line : {"worker = \"cli-rig\"  # command line\n", "batch = 16777216  # file\n",
                             "threads = 128  # default\n", "# kernel is not set  # default\n",
                             "[gpu.1]\n", "kernel = \"prepared\"  # file\n"}) {
        EXPECT_NE(printed.out.find(line), std::string::npos) << line << "\n" << printed.out;
    }
    const ScratchDir dir;
    const std::string again_path = dir.write("printed.toml", printed.out);
    const Outcome again = run_miner({"--config", again_path, "--print-config"}, Driver::none);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(values_only(again.out), values_only(printed.out));
}

}  // namespace
