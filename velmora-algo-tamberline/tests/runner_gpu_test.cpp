/*
 * Drives the GPU worker on the test's own thread against a scripted device, and checks which
 * batches it asks for, which hits reach the hub, what the board counts and how the worker ends. A
 * test publishes a job to the hub and runs the worker; the device's answers, waits and the clock's
 * sleeps then call back into the test, which can publish another job or set stop at an exact point
 * of the loop. The script belongs to the bench and the device holds just a reference, so its
 * records can be read after the worker has released the device. Because nothing else runs beside
 * the worker, every scenario needs a stop or an error to bring it back.
 */
#include "runner/gpu.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/difficulty.hpp"
#include "runner_test_support.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using namespace std::chrono_literals;
using protocol::Job;
using protocol::Uint256;
using test::number;
using test::top_minus;
using test::VirtualClock;
using velmora_runtime::Result;
using velmora_tamberline_cuda::device::KernelChoice;
using velmora_tamberline_cuda::device::KernelTiming;
using velmora_tamberline_cuda::device::Launching;
using velmora_tamberline_cuda::device::ScanResult;

// One scan the worker asked for.
struct Launch {
    // As the tests read it: the miner's bytes at the front, the nonce in bytes 20 to 51, the
    // challenge from byte 52.
    protocol::Message message;
    Uint256 target;
    // The nonces asked for. For a submitted batch, submit lowers it to what the covers callback
    // allows.
    std::uint32_t count;

    // The nonce in the message is the batch's first one, and hits come back as offsets from it:
    // base 500 with hit 3 means nonce 503.
    Uint256 base() const {
        Uint256 nonce{};
        std::copy_n(message.begin() + 20, 32, nonce.begin());
        return nonce;
    }
};

// What the scripted GPU reports and what it was asked.
struct Script {
    std::string name = "Scripted GPU";
    std::string kernel = "specialized";
    std::uint32_t threads = 128;
    // The cap before any tuning. Without tuned_cap, autotune leaves the smaller of this and the
    // batch asked for: 5000 gives 5000, while 2000000 gives 1048576.
    std::uint32_t batch_cap = 1048576;
    // Holds success by default. An error here is returned by autotune, which then leaves batch_cap
    // and kernel as they were.
    Result<void> autotune_result;
    // Still unset after a run means autotune was never called, which is how the --no-tune cases
    // are told apart.
    std::optional<std::uint32_t> autotuned_with;
    std::optional<KernelChoice> autotune_choice;
    // What autotune sets batch_cap and kernel to; unset: min(batch_cap, batch), unchanged.
    std::optional<std::uint32_t> tuned_cap;
    std::optional<std::string> tuned_kernel;
    // Runs inside autotune, as a stop that arrives while the device is measured.
    std::function<void()> on_autotune;
    std::vector<Launching> opened_as;
    // Serial scans and submitted batches alike, in the order asked. A batch that was later
    // discarded, or was still queued at the end, stays in this list.
    std::vector<Launch> launches;
    // Answers each launch: at once for a serial scan, when collected for a submitted batch;
    // unset: every nonce covered, no hits.
    std::function<Result<ScanResult>(const Launch&)> answer;
    // Submitted batches not collected yet, oldest first, and how many were discarded.
    std::deque<Launch> queued;
    std::size_t discarded = 0;
    // The number of batches the device can hold in flight; submit reports a test failure when the
    // worker goes beyond it.
    std::size_t depth = 2;
    // What measured_rate and timings report; 0: nothing measured.
    double rate = 0;
    std::vector<KernelTiming> timings;
    // Each wait: how many batches it waited for and how many were queued then.
    std::vector<std::pair<std::size_t, std::size_t>> waits;
    // Called by each wait with its number, from 1: a test may let time pass there.
    std::function<void(std::size_t)> on_wait;
    // How many nonces a submitted batch covers, as the scanner's caps decide; unset: all.
    std::function<std::uint32_t(const Launch&)> covers;
    // Told of each call that waits for the GPU ("scan", "collect", "discard", "release") as it
    // is made, for tests that check the watchdog's mark around them.
    std::function<void(std::string_view call)> on_device_call;
};

// Stands in for the device behind the worker. It keeps no state of its own: every call reads or
// writes the bench's Script, and broken rules of use, such as collecting from an empty queue, are
// reported as test failures on the spot.
class ScriptedDevice final : public Device {
  public:
    explicit ScriptedDevice(Script& script) : script_(script) {}
    // Reported from the destructor, so the event marks the moment the worker really lets go of the
    // device, relative to its other calls.
    ~ScriptedDevice() override { waits("release"); }

    Result<void> autotune(std::uint32_t batch, KernelChoice choice,
                          const std::atomic<bool>&) override {
        // Recorded before the callback and before the result is looked at, so a failing or
        // interrupted tuning still shows what it was asked.
        script_.autotuned_with = batch;
        script_.autotune_choice = choice;
        if (script_.on_autotune) {
            script_.on_autotune();
        }
        // A failed tuning must not change what the device reports about itself, so cap and kernel
        // move on success alone.
        if (script_.autotune_result) {
            script_.batch_cap = script_.tuned_cap.value_or(std::min(script_.batch_cap, batch));
            script_.kernel = script_.tuned_kernel.value_or(script_.kernel);
        }
        return script_.autotune_result;
    }
    Result<ScanResult> scan(const protocol::Message& message, const Uint256& target,
                            std::uint32_t count) override {
        EXPECT_TRUE(script_.queued.empty()) << "a serial scan with batches in flight";
        waits("scan");
        // Recorded before the answer is worked out, so an answer callback finds its own scan
        // counted: a size of 2 means that the second scan is running.
        script_.launches.push_back(Launch{message, target, count});
        return answer(script_.launches.back());
    }
    Result<std::uint32_t> submit(const protocol::Message& message, const Uint256& target,
                                 std::uint32_t count) override {
        // Checked before the new batch is added: with a depth of 2, one batch queued passes and
        // two fail.
        EXPECT_LT(script_.queued.size(), script_.depth) << "more batches in flight than slots";
        script_.launches.push_back(Launch{message, target, count});
        // The shortened count is both stored and returned. The worker has to start its next batch
        // after the nonces really covered, and counts() shows the same figure to the test.
        if (script_.covers) {
            script_.launches.back().count = script_.covers(script_.launches.back());
        }
        script_.queued.push_back(script_.launches.back());
        return script_.launches.back().count;
    }
    Result<ScanResult> collect() override {
        // Taking the front of an empty deque is undefined behaviour, so this case records a
        // failure and returns an error, which also gets the worker out of its loop.
        if (script_.queued.empty()) {
            ADD_FAILURE() << "collect with no batch in flight";
            return velmora_runtime::fail("no batch in flight");
        }
        waits("collect");
        // A copy, because the pop destroys the queued element. The pop comes before the answer, so
        // a callback that reads queued.size() sees just the batches behind this one.
        const Launch launch = script_.queued.front();
        script_.queued.pop_front();
        return answer(launch);
    }
    // Takes nothing off the queue; the batches waited for are still fetched by collect. This call
    // is not passed to on_device_call, so a wait never appears among the watchdog events.
    Result<void> wait(std::size_t batches) override {
        EXPECT_GE(batches, 1u);
        EXPECT_LE(batches, script_.queued.size()) << "a wait for a batch not in flight";
        // Stored before the callback runs, so on_wait can read the wait it was called for as
        // waits.back().
        script_.waits.emplace_back(batches, script_.queued.size());
        if (script_.on_wait) {
            script_.on_wait(script_.waits.size());
        }
        return {};
    }
    Result<void> discard() override {
        waits("discard");
        // Dropped batches are counted but never answered, so they produce neither hits nor hashes.
        script_.discarded += script_.queued.size();
        script_.queued.clear();
        return {};
    }
    std::size_t depth() const override { return script_.depth; }
    Result<void> select(std::string_view kernel) override {
        script_.kernel = kernel;
        return {};
    }
    double measured_rate() const override { return script_.rate; }
    const std::vector<KernelTiming>& timings() const override { return script_.timings; }
    std::string_view name() const override { return script_.name; }
    std::string_view kernel() const override { return script_.kernel; }
    std::uint32_t threads() const override { return script_.threads; }
    std::uint32_t batch_cap() const override { return script_.batch_cap; }
    std::string_view pci_bus_id() const override { return "0000:2a:00.0"; }
    std::string_view uuid() const override { return "GPU-2a000000-0000-0000-0000-00000000002a"; }

  private:
    // Called at the start of a device call, before its answer exists, so a test sees the state the
    // worker had set up in advance, such as the watchdog's mark.
    void waits(std::string_view call) const {
        if (script_.on_device_call) {
            script_.on_device_call(call);
        }
    }
    Result<ScanResult> answer(const Launch& launch) {
        if (script_.answer) {
            return script_.answer(launch);
        }
        // The plain device: no hits and the whole batch covered, so a worker with no callback set
        // walks its slice to the end.
        return ScanResult{.hits = {}, .covered = launch.count};
    }

    Script& script_;
};

// A job with distinct miner and challenge bytes; every hash is a share, none a block.
Job job_over(std::uint64_t start, std::uint64_t end) {
    Job job;
    job.id = "job-1";
    for (std::size_t i = 0; i < job.challenge.size(); ++i) {
        // Challenge bytes count up from 0x21 and miner bytes from 0x01, so a byte copied to the
        // wrong place in the message shows up in a comparison.
        job.challenge[i] = static_cast<std::uint8_t>(0x21 + i);
    }
    for (std::size_t i = 0; i < job.miner.size(); ++i) {
        job.miner[i] = static_cast<std::uint8_t>(0x01 + i);
    }
    // The highest target there is, so practically any hash lies below it and any offset a test
    // reports as a hit passes the CPU's check.
    job.share_target.fill(0xFF);
    job.nonce_start = number(start);
    // The end is inclusive: a job over 0 to 2 holds three nonces, one for each of three GPUs.
    job.nonce_end = number(end);
    return job;
}

// One worker on the calling thread with a scripted device, a virtual clock and a recorded
// console. Unless a test says otherwise, the worker is stopped the first time it idles. The
// worker runs one batch at a time (--no-tune), as the tests of that loop describe it; the
// pipeline's tests clear the flag.
struct Bench {
    // The numbers are device ordinals and their positions are the lanes: with {2, 7}, lane 1 works
    // on GPU 7.
    explicit Bench(std::vector<std::uint64_t> gpus = {0})
        : hub(rig::Hub::create(std::move(gpus),
                               [this](const rig::Loss& loss) { losses.push_back(loss); })),
          board({.miner_version = "test"}, velmora_runtime::Instant{}, hub->gpus, hub->accepted,
                hub->dropped) {
        // Small enough that the expected bases can be read off directly: 0, 10, 20 and so on.
        cli.batch = 10;
        // No --kernel, so the worker opens the device through open; a case that sets a kernel goes
        // through open_config instead.
        cli.kernel.reset();
        cli.no_tune = true;
        // The worker sleeps when it has no job or its slice is used up, so by default a run ends
        // there. A test that replaces this callback must set stop somewhere else.
        clock->on_sleep = [this](int) { stop = true; };
    }

    // Builds what the worker gets in place of the real device, clock and console. Both ways of
    // opening write to the same records, so a test can tell which one was used and with which
    // arguments.
    GpuSeams seams() {
        return GpuSeams{
            .open = [this](std::uint64_t ordinal, Launching launching) -> DeviceResult {
                // Logged before open_result decides, so a failed opening leaves its entry too.
                opened.push_back("open " + std::to_string(ordinal));
                script.opened_as.push_back(launching);
                return open_result(std::make_unique<ScriptedDevice>(script));
            },
            .open_config = [this](std::uint64_t ordinal, std::string_view kernel,
                                  std::uint32_t threads, Launching launching) -> DeviceResult {
                opened.push_back("open_config " + std::to_string(ordinal) + " " +
                                 std::string(kernel) + " " + std::to_string(threads));
                script.opened_as.push_back(launching);
                // The device reports these back through kernel() and threads(), so the console
                // lines show what was passed in, not the script's defaults.
                script.kernel = kernel;
                script.threads = threads;
                return open_result(std::make_unique<ScriptedDevice>(script));
            },
            .clock = clock,
            .console = velmora_runtime::Console(
                [this](std::string_view line) {
                    lines.emplace_back(line);
                    if (on_line) {
                        on_line(line);
                    }
                    return true;
                },
                [](std::string_view) { return true; }),
        };
    }

    // Turns a built device into the scripted outcome. With open_error set, the device passed in is
    // destroyed on return and the worker receives the error alone.
    DeviceResult open_result(std::unique_ptr<Device> device) {
        if (open_error) {
            return std::unexpected(*open_error);
        }
        // Returning the by-value parameter moves the pointer into the result, so the ownership
        // goes to the worker.
        return device;
    }

    // Blocks until the worker returns and hands back its result. The lane is an index into the
    // list of GPUs, not a device ordinal.
    Result<void> run(std::size_t lane = 0, const WorkerFailed& failed = {}) {
        return gpu(cli, lane, *hub, board, stop, seams(), failed);
    }

    // The first nonce of every batch asked for, in order. It includes batches that were discarded
    // or never collected, so it shows the worker's plan and not what was counted.
    std::vector<Uint256> bases() const {
        std::vector<Uint256> all;
        for (const Launch& launch : script.launches) {
            all.push_back(launch.base());
        }
        return all;
    }
    // For a serial scan this is the size asked for, even when the device covered less; for a
    // submitted batch it is the size after the scanner's caps.
    std::vector<std::uint32_t> counts() const {
        std::vector<std::uint32_t> all;
        for (const Launch& launch : script.launches) {
            all.push_back(launch.count);
        }
        return all;
    }

    Cli cli;
    Script script;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::vector<rig::Loss> losses;  // what the hub reported lost; the worker's thread only
    // Has to be declared after losses, which its callback fills, and before board, whose
    // constructor reads the hub's GPU list and counters; members are initialised in this order.
    std::shared_ptr<rig::Hub> hub;
    status::Board board;
    std::atomic<bool> stop{false};
    // What the board counted: the figure the console and the status API print.
    std::uint64_t hashes() const {
        std::uint64_t sum = 0;
        for (const auto& gpu : board.snapshot(velmora_runtime::Instant{}).gpus) {
            sum += gpu.hashes;
        }
        return sum;
    }
    std::optional<velmora_runtime::Error> open_error;
    std::vector<std::string> opened;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> on_line;
};

// Empties one of the hub's two kinds, block candidates or ordinary shares, in the order pop
// returns them. The cursor is carried from one pop to the next and the first empty result ends the
// loop.
std::vector<rig::Proof> drain(rig::Hub& hub, bool blocks) {
    std::vector<rig::Proof> proofs;
    std::size_t cursor = 0;
    while (auto proof = hub.pop(blocks, cursor)) {
        proofs.push_back(std::move(*proof));
    }
    return proofs;
}

// Checks the whole start-up for each set of options: the way of opening, the launching mode, the
// arguments of the tuning and the console lines. With no job published, the worker reaches its
// first idle pass and the bench stops it there.
TEST(Gpu, OpensTheDeviceAsTheOptionsSay) {
    struct Case {
        const char* name;
        std::function<void(Cli&)> options;
        std::vector<std::string> opened;
        Launching launching;
        std::optional<std::uint32_t> autotuned_with;
        std::optional<KernelChoice> choice;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"the device's fastest kernel, launches sized by time up to --batch",
         [](Cli& cli) { cli.batch = 5000; },
         {"open 7"},
         Launching::pipelined,
         5000,
         KernelChoice::fastest,
         {"GPU 7: Scripted GPU\n",
          "GPU 7: tuned: kernel specialized, 128 threads per block, launches of 5000 nonces, "
          "0.000 MH/s measured\n"}},
        {"--no-tune keeps the compiled cap and the serial loop",
         [](Cli& cli) {
             // Below the device's cap of 1048576, so untuned launches keep the 5000 that was asked
             // for.
             cli.batch = 5000;
             cli.no_tune = true;
             cli.debug = true;
         },
         {"open 7"},
         Launching::serial,
         std::nullopt,
         std::nullopt,
         {"GPU 7: Scripted GPU\n",
          "GPU 7: kernel specialized, 128 threads per block, launches of 5000 nonces (not "
          "tuned)\n",
          "GPU 7: kernel=specialized threads=128 batch=5000 pci=0000:2a:00.0\n"}},
        {"--kernel with --no-tune opens that kernel with --threads and never tunes",
         [](Cli& cli) {
             // Above the cap of 1048576, so the launches are cut to the cap, as the expected lines
             // show.
             cli.batch = 2000000;
             cli.kernel = "prepared";
             cli.threads = 64;
             cli.debug = true;
             cli.no_tune = true;
         },
         {"open_config 7 prepared 64"},
         Launching::serial,
         std::nullopt,
         std::nullopt,
         {"GPU 7: Scripted GPU\n",
          "GPU 7: kernel prepared, 64 threads per block, launches of 1048576 nonces (not "
          "tuned)\n",
          "GPU 7: kernel=prepared threads=64 batch=1048576 pci=0000:2a:00.0\n"}},
        {"--kernel keeps that kernel but sizes its launches",
         [](Cli& cli) {
             // The tuning is given the full 2000000, and the scripted tuning brings the cap to
             // min(1048576, 2000000), which is the size printed.
             cli.batch = 2000000;
             cli.kernel = "prepared";
             cli.threads = 64;
             cli.debug = true;
         },
         {"open_config 7 prepared 64"},
         Launching::pipelined,
         2000000,
         KernelChoice::keep,
         {"GPU 7: Scripted GPU\n",
          "GPU 7: tuned: kernel prepared, 64 threads per block, launches of 1048576 nonces, "
          "0.000 MH/s measured\n",
          "GPU 7: kernel=prepared threads=64 batch=1048576 pci=0000:2a:00.0\n"}},
        {"debug shows the tuned kernel and cap",
         [](Cli& cli) {
             cli.batch = 3000;
             cli.debug = true;
         },
         {"open 7"},
         Launching::pipelined,
         3000,
         KernelChoice::fastest,
         {"GPU 7: Scripted GPU\n",
          "GPU 7: tuned: kernel specialized, 128 threads per block, launches of 3000 nonces, "
          "0.000 MH/s measured\n",
          "GPU 7: kernel=specialized threads=128 batch=3000 pci=0000:2a:00.0\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench({2, 7});
        // The bench starts with tuning off. It is turned on before the options are applied, so a
        // case that wants --no-tune can set it again.
        bench.cli.no_tune = false;
        c.options(bench.cli);
        // Open, report, and return at the first idle pass: there is no job.
        EXPECT_TRUE(bench.run(1));
        EXPECT_EQ(bench.opened, c.opened);
        // A vector of one also proves that the device was opened exactly once.
        EXPECT_EQ(bench.script.opened_as, std::vector<Launching>{c.launching});
        EXPECT_EQ(bench.script.autotuned_with, c.autotuned_with);
        EXPECT_EQ(bench.script.autotune_choice, c.choice);
        EXPECT_EQ(bench.lines, c.lines);
        EXPECT_TRUE(bench.script.launches.empty());
    }
}

// The lines must come from what the device reports after the tuning, not from the options or from
// the kernel it was opened with.
TEST(Gpu, DebugShowsTheKernelAndBatchTheTuningChose) {
    Bench bench({3});
    bench.cli.no_tune = false;
    bench.cli.debug = true;
    // More than the tuning will allow: the printed size has to be 16751616, not this figure.
    bench.cli.batch = 16777216;
    bench.script.kernel = "sha256";
    // The tuning switches kernels, as on a device where another kernel was faster.
    bench.script.tuned_kernel = "prepared";
    bench.script.tuned_cap = 16751616;
    EXPECT_TRUE(bench.run());
    // The fatal form, because the next checks index into the lines.
    ASSERT_EQ(bench.lines.size(), 3u);
    EXPECT_EQ(bench.lines[1],
              "GPU 3: tuned: kernel prepared, 128 threads per block, launches of 16751616 "
              "nonces, 0.000 MH/s measured\n");
    EXPECT_EQ(bench.lines[2],
              "GPU 3: kernel=prepared threads=128 batch=16751616 pci=0000:2a:00.0\n");
}

// The job is there before the worker starts and the scripted tuning still returns success, so the
// stop flag is all that tells the worker to end without mining.
TEST(Gpu, AStopDuringTheTuningEndsTheWorkerWithoutMining) {
    Bench bench({3});
    bench.cli.no_tune = false;
    bench.hub->publish(job_over(0, 1000));
    bench.script.on_autotune = [&] { bench.stop = true; };
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.lines, (std::vector<std::string>{"GPU 3: Scripted GPU\n"}))
        << "no tuned line for a tuning the stop cut short";
    EXPECT_TRUE(bench.script.launches.empty());
}

// Which kernel won the start-up timing, and by how much over the next one.
TEST(Gpu, DebugSaysWhichKernelWonTheTimingAndByHowMuch) {
    // The extra line compares the winner with the next kernel: 7290 over 7000 MH/s is 1.0414,
    // printed as 4.1 % ahead. With one timing there is nothing to compare, so the line is left
    // out.
    struct Case {
        const char* name;
        std::vector<KernelTiming> timings;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"nine timed",
         {{"specialized-aggressive", 7.29e9},
          {"specialized", 7.0e9},
          {"prepared", 6.5e9},
          {"sha256-plain", 1e9},
          {"a", 1},
          {"b", 1},
          {"c", 1},
          {"d", 1},
          {"e", 1}},
         {"GPU 3: Scripted GPU\n",
          "GPU 3: tuned: kernel specialized, 128 threads per block, launches of 16777216 "
          "nonces, 0.000 MH/s measured\n",
          "GPU 3: fastest of 9 kernels: specialized-aggressive 7290.000 MH/s, 4.1 % ahead of "
          "specialized 7000.000 MH/s\n",
          "GPU 3: kernel=specialized threads=128 batch=16777216 pci=0000:2a:00.0\n"}},
        {"one timed (--kernel): nothing was chosen",
         {{"specialized", 7.0e9}},
         {"GPU 3: Scripted GPU\n",
          "GPU 3: tuned: kernel specialized, 128 threads per block, launches of 16777216 "
          "nonces, 0.000 MH/s measured\n",
          "GPU 3: kernel=specialized threads=128 batch=16777216 pci=0000:2a:00.0\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench({3});
        bench.cli.no_tune = false;
        bench.cli.debug = true;
        bench.cli.batch = 16777216;
        // Raised to the batch size; the default cap would make the scripted tuning settle on
        // 1048576 and not on the 16777216 expected in the lines.
        bench.script.batch_cap = 16777216;
        // Timings and kernel are scripted separately, which is why the timing line can name
        // specialized-aggressive while the other lines say specialized.
        bench.script.timings = c.timings;
        EXPECT_TRUE(bench.run());
        EXPECT_EQ(bench.lines, c.lines);
    }
}

// The caller must get the device's own error, causes included, so the whole Error is compared and
// not just its message.
TEST(Gpu, OpeningErrorsAreReturnedUnchanged) {
    const velmora_runtime::Error failure("cuModuleLoad failed", {"cause"});
    {
        SCOPED_TRACE("open");
        Bench bench;
        bench.open_error = failure;
        const auto result = bench.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), failure);
        // No line at all, since the device's name is known only once it is open.
        EXPECT_TRUE(bench.lines.empty());
    }
    {
        SCOPED_TRACE("autotune");
        Bench bench;
        bench.cli.no_tune = false;
        bench.script.autotune_result = std::unexpected(failure);
        // A job is waiting, so the missing launches below show that the failed tuning ended the
        // worker before any mining.
        bench.hub->publish(job_over(0, 99));
        const auto result = bench.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), failure);
        EXPECT_TRUE(bench.script.launches.empty());
    }
}

// Ten nonces over three lanes: the first lane gets 100 to 102 and the last gets 106 to 109. The
// next base advances by what the device covered, not by what was asked, and the last batch is cut
// to what is left.
TEST(Gpu, WalksItsSliceInBatchesUntilUsedUp) {
    struct Case {
        const char* name;
        Job job;
        std::vector<std::uint64_t> gpus;
        std::size_t lane;
        std::uint32_t batch;
        std::uint32_t most_covered;  // the device covers at most this many per scan
        std::vector<Uint256> bases;
        // The sizes asked for. With batches of 4 of which 3 are covered, 0 to 9 takes 4, 4, 4 and
        // then 1, because at base 9 a single nonce remains.
        std::vector<std::uint32_t> counts;
    };
    const Case cases[] = {
        {"the last of three slices",
         job_over(100, 109),
         {0, 1, 2},
         2,
         3,
         1000,
         {number(106), number(109)},
         {3, 1}},
        {"the first of three slices",
         job_over(100, 109),
         {0, 1, 2},
         0,
         2,
         1000,
         {number(100), number(102)},
         {2, 1}},
        {"a slice of one nonce", job_over(0, 2), {4, 5, 6}, 1, 8, 1000, {number(1)}, {1}},
        {"a device that covers less than asked",
         job_over(0, 9),
         {0},
         0,
         4,
         3,
         {number(0), number(3), number(6), number(9)},
         {4, 4, 4, 1}},
        {"a slice ending at the largest nonce",
         [] {
             // The helper takes 64-bit numbers, so the 256-bit ends are set by hand. No nonce
             // follows the last one, so the worker has to notice the end without stepping past it:
             // five nonces go out as 2, 2 and 1.
             Job job = job_over(0, 0);
             job.nonce_start = top_minus(4);
             job.nonce_end = top_minus(0);
             return job;
         }(),
         {0},
         0,
         2,
         1000,
         {top_minus(4), top_minus(2), top_minus(0)},
         {2, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(c.gpus);
        bench.cli.batch = c.batch;
        bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
            return ScanResult{.hits = {}, .covered = std::min(launch.count, c.most_covered)};
        };
        bench.hub->publish(c.job);
        EXPECT_TRUE(bench.run(c.lane));
        EXPECT_EQ(bench.bases(), c.bases);
        EXPECT_EQ(bench.counts(), c.counts);
        for (const Launch& launch : bench.script.launches) {
            EXPECT_TRUE(std::equal(c.job.miner.begin(), c.job.miner.end(), launch.message.begin()));
            EXPECT_TRUE(std::equal(c.job.challenge.begin(), c.job.challenge.end(),
                                   launch.message.begin() + 52));
            // The GPU filters by the share target, not by the block target; which hits are block
            // candidates is settled later, on the CPU.
            EXPECT_EQ(launch.target, c.job.share_target);
        }
        // The board counts covered nonces, not requested ones: the case of 4, 4, 4 and 1 with at
        // most 3 covered adds up to 3 + 3 + 3 + 1 = 10, the size of the slice.
        std::uint64_t covered = 0;
        for (const std::uint32_t count : bench.counts()) {
            covered += std::min(count, c.most_covered);
        }
        EXPECT_EQ(bench.hashes(), covered);
        // The flag belongs to the lane that finished; the others had no worker and must stay
        // unmarked.
        for (std::size_t lane = 0; lane < c.gpus.size(); ++lane) {
            EXPECT_EQ(bench.hub->exhausted(lane), lane == c.lane) << "lane " << lane;
        }
    }
}

// A position in the slice stays valid as long as the miner, the challenge and the nonce range are
// the same. Restarting for a new id or target would scan the same nonces twice; going on after a
// new challenge, miner or range would leave nonces of the new work unscanned.
TEST(Gpu, ANewGenerationRestartsTheSliceOnlyWhenItsNoncesChanged) {
    const Job first = job_over(0, 999);
    struct Case {
        const char* name;
        std::optional<Job> next;  // published during the second scan; none: a pause
        std::vector<Uint256> bases;
    };
    // Copies the first job and alters one aspect, so a case differs from it in nothing else.
    const auto changed = [&](const std::function<void(Job&)>& change) {
        Job job = first;
        change(job);
        return job;
    };
    const Case cases[] = {
        {"a new id",
         changed([](Job& job) { job.id = "job-2"; }),
         {number(0), number(10), number(20), number(30)}},
        {"new targets",
         changed([](Job& job) {
             job.share_target[0] = 0x7F;
             job.target[0] = 0x01;
         }),
         {number(0), number(10), number(20), number(30)}},
        {"a new clean flag",
         changed([](Job& job) { job.clean_jobs = true; }),
         {number(0), number(10), number(20), number(30)}},
        {"a pause, then the same job under a new id",
         std::nullopt,
         {number(0), number(10), number(20), number(30)}},
        {"a new challenge",
         changed([](Job& job) { job.challenge[31] ^= 1; }),
         {number(0), number(10), number(0), number(10)}},
        {"a new miner",
         changed([](Job& job) { job.miner[0] ^= 1; }),
         {number(0), number(10), number(0), number(10)}},
        {"a new range",
         changed([](Job& job) { job.nonce_start = number(500); }),
         {number(0), number(10), number(500), number(510)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.hub->publish(first);
        bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
            // The second scan has base 10, so the third base tells the two outcomes apart: 20 when
            // the walk goes on, the start of the new slice when it restarts.
            if (bench.script.launches.size() == 2) {
                bench.hub->publish(c.next);
            }
            // Stopping during the fourth scan fixes the number of bases at four for every case.
            if (bench.script.launches.size() == 4) {
                bench.stop = true;
            }
            return ScanResult{.hits = {}, .covered = launch.count};
        };
        // During the pause the worker idles; the job comes back under a new id.
        bench.clock->on_sleep = [&](int) {
            // Reached in the pause case alone. The nonces are the first job's, so the worker must
            // have kept its position while it had no job, and it resumes at 20.
            bench.hub->publish(changed([](Job& job) { job.id = "job-3"; }));
        };
        EXPECT_TRUE(bench.run());
        EXPECT_EQ(bench.bases(), c.bases);
        // A replaced job must be picked up without an idle pass; the pause costs exactly one.
        EXPECT_EQ(bench.clock->sleeps(), c.next ? 0 : 1);
    }
}

// The two nonces go out in a single batch. Publishing the job again clears the hub's exhausted
// flag, and the worker has to set it once more from its remembered position, without scanning the
// slice again.
TEST(Gpu, AUsedUpSliceStaysUsedUpUnderANewId) {
    Bench bench;
    Job job = job_over(0, 1);
    bench.hub->publish(job);
    bench.clock->on_sleep = [&](int sleeps) {
        // Holds at both sleeps: the second time it proves that the flag was set again after the
        // new id.
        EXPECT_TRUE(bench.hub->exhausted(0));
        if (sleeps == 1) {
            job.id = "job-2";
            bench.hub->publish(job);  // resets the flag; the worker sets it again
            EXPECT_FALSE(bench.hub->exhausted(0));
        } else {
            bench.stop = true;
        }
    };
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.bases(), std::vector<Uint256>{number(0)});
    EXPECT_EQ(bench.clock->sleeps(), 2);
}

// Idle passes must not scan anything, and a job published during one is picked up when the sleep
// returns.
TEST(Gpu, WithoutAJobItIdlesUntilOneArrives) {
    Bench bench;
    bench.clock->on_sleep = [&](int sleeps) {
        EXPECT_TRUE(bench.script.launches.empty());
        if (sleeps == 3) {
            bench.hub->publish(job_over(40, 49));
        }
    };
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        bench.stop = true;
        return ScanResult{.hits = {}, .covered = launch.count};
    };
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.bases(), std::vector<Uint256>{number(40)});
    EXPECT_EQ(bench.clock->elapsed(), 15ms) << "three idle pauses of 5 ms";
}

// Two GPUs share 0 to 999, so lane 1 starts at 500 and offset 3 is nonce 503. Each hit is hashed
// again here to decide which kind it must be, and both kinds have to leave the hub in the order
// found.
TEST(Gpu, OffersEveryVerifiedHitWithItsBlockFlag) {
    Bench bench({4, 9});
    bench.cli.batch = 100;
    Job job = job_over(0, 999);
    // The target's first byte is its most significant one, so 0x80 followed by zeros is half of
    // the range.
    job.target = number(0);
    job.target[0] = 0x80;  // about one hash in two is a block candidate
    bench.hub->publish(job);
    const std::vector<std::uint32_t> offsets{0, 1, 2, 3, 5, 8, 13, 21};
    // Stopped at the second scan: the hub refuses offers once stop is set.
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        if (bench.script.launches.size() == 2) {
            bench.stop = true;
            return ScanResult{.hits = {}, .covered = launch.count};
        }
        return ScanResult{.hits = offsets, .covered = launch.count};
    };
    ASSERT_TRUE(bench.run(1));
    ASSERT_EQ(bench.bases(), (std::vector<Uint256>{number(500), number(600)}));

    std::vector<std::uint64_t> blocks;
    std::vector<std::uint64_t> ordinary;
    for (const std::uint32_t offset : offsets) {
        // The same test the worker has to apply: a hash strictly below the block target makes the
        // share a candidate.
        const bool block = protocol::below(Job::hash(job, number(500 + offset)), job.target);
        (block ? blocks : ordinary).push_back(500 + offset);
    }
    ASSERT_FALSE(blocks.empty()) << "the sample needs both kinds";
    ASSERT_FALSE(ordinary.empty()) << "the sample needs both kinds";

    // Compares one kind of proof with the expected nonces in order. The fatal size check comes
    // first, because the loop indexes both lists.
    const auto check = [&](const std::vector<rig::Proof>& proofs, bool block,
                           const std::vector<std::uint64_t>& nonces) {
        ASSERT_EQ(proofs.size(), nonces.size());
        for (std::size_t i = 0; i < proofs.size(); ++i) {
            EXPECT_EQ(proofs[i].nonce, number(nonces[i]));
            EXPECT_EQ(proofs[i].block, block);
            EXPECT_EQ(proofs[i].lane, 1u);
            EXPECT_EQ(proofs[i].generation, 1u);
            ASSERT_TRUE(proofs[i].job);
            EXPECT_EQ(proofs[i].job->id, "job-1");
            EXPECT_EQ(proofs[i].job->nonce_start, number(500)) << "the lane's slice";
        }
    };
    check(drain(*bench.hub, true), true, blocks);
    check(drain(*bench.hub, false), false, ordinary);

    // The board has the device as the exporters name it, and the best of the shares.
    double best = 0;
    // Taken over every offset, block candidates included, since a candidate is also a share.
    for (const std::uint32_t offset : offsets) {
        best = std::max(best, protocol::difficulty(Job::hash(job, number(500 + offset))));
    }
    const auto gpu = bench.board.snapshot(velmora_runtime::Instant{}).gpus[1];
    EXPECT_EQ(gpu.shares_found, offsets.size());
    EXPECT_EQ(gpu.best_share_difficulty, best);
    ASSERT_TRUE(gpu.identity);
    EXPECT_EQ(gpu.identity->pci_bus_id, "0000:2a:00.0");
    // The second spelling of the same address: the domain padded to eight digits and the hex
    // letters in upper case.
    EXPECT_EQ(gpu.identity->bus_id, "00000000:2A:00.0");
    EXPECT_EQ(gpu.identity->uuid, "GPU-2a000000-0000-0000-0000-00000000002a");
}

// The first offset from 0 whose nonce's hash is (or is not) below the share target.
std::uint32_t first_offset(const Job& job, std::uint32_t from, bool share) {
    // The loop has no upper end, so the job's target must make both outcomes common; with half of
    // all hashes below it, a few steps are enough.
    for (std::uint32_t offset = from;; ++offset) {
        const bool below = protocol::below(Job::hash(job, number(offset)), job.share_target);
        if (below == share) {
            return offset;
        }
    }
}

// Hits are checked one after the other. The good one is already in the hub when the bad one ends
// the worker, and the later one, though valid, must not be offered by a device that has just been
// caught in a wrong result.
TEST(Gpu, AHitTheCpuRefusesEndsTheWorkerKeepingEarlierShares) {
    Bench bench;
    bench.cli.batch = 1000;
    Job job = job_over(0, 999);
    job.share_target = number(0);
    job.share_target[0] = 0x80;  // half of all hashes are shares
    bench.hub->publish(job);
    // Each search starts behind the offset found before, which gives good < bad < later and so a
    // refused hit between two valid ones.
    const std::uint32_t good = first_offset(job, 0, true);
    const std::uint32_t bad = first_offset(job, good + 1, false);
    const std::uint32_t later = first_offset(job, bad + 1, true);
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        return ScanResult{.hits = {good, bad, later}, .covered = launch.count};
    };
    const auto result = bench.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "CUDA/CPU hash mismatch");
    EXPECT_TRUE(result.error().causes().empty());
    // The mismatch ends the worker at once; there is no second scan.
    EXPECT_EQ(bench.script.launches.size(), 1u);
    const auto offered = drain(*bench.hub, false);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].nonce, number(good));
}

// A job none of whose hashes is a share (checking a hit would fail) and the job that replaces
// it, with another challenge and range.
std::pair<Job, Job> replaced_and_replacement() {
    Job old_job = job_over(0, 999);
    // No hash is below zero, so if the worker did check a hit of this job it would end with a hash
    // mismatch, and the test would notice.
    old_job.share_target = number(0);
    Job new_job = job_over(2000, 2999);
    // A different challenge makes this new work, so the worker has to start at 2000 and not go on
    // from its old position.
    new_job.challenge[0] ^= 0xFF;
    return {old_job, new_job};
}

// The old job's hits would fail the check, so the successful return shows that they were dropped
// before being verified. Both batches count as hashes: 10 + 10 = 20.
TEST(Gpu, HitsOfAJobReplacedDuringTheScanAreDropped) {
    Bench bench;
    const auto [old_job, new_job] = replaced_and_replacement();
    bench.hub->publish(old_job);
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        if (bench.script.launches.size() == 1) {
            bench.hub->publish(new_job);
            return ScanResult{.hits = {0, 3}, .covered = launch.count};
        }
        bench.stop = true;
        return ScanResult{.hits = {}, .covered = launch.count};
    };
    EXPECT_TRUE(bench.run());
    ASSERT_EQ(bench.bases(), (std::vector<Uint256>{number(0), number(2000)}));
    // Byte 52 is where the challenge starts, so the second scan was really built from the new job.
    EXPECT_EQ(bench.script.launches[1].message[52], new_job.challenge[0]);
    EXPECT_EQ(bench.hashes(), 20u) << "the dropped batch still counts as scanned";
    EXPECT_TRUE(bench.hub->queues_empty());
}

// A block candidate is worth more than the stale-batch rule: found for a job the pool replaced
// without declaring the old work void, it still goes to the hub, and is counted lost otherwise.
// Every share lost that way carries what ended its job: a job change, or the connection's end.
TEST(Gpu, AShareOfAReplacedJobIsOfferedOrLostForWhatEndedItsJob) {
    using status::LossReason;
    // The three ways a job ends here: replaced with its work still valid, replaced with its work
    // declared void, or withdrawn because the connection ended.
    enum class Ending { new_job, clean_job, disconnect };
    struct Case {
        const char* name;
        Ending ending;
        bool block;
        std::optional<LossReason> lost;  // none: offered and kept
    };
    const Case cases[] = {
        {"a candidate, the old work still valid", Ending::new_job, true, std::nullopt},
        {"a candidate, the old work declared void", Ending::clean_job, true,
         LossReason::discarded_on_job_change},
        {"a candidate, the connection ended", Ending::disconnect, true,
         LossReason::unanswered_at_disconnect},
        {"an ordinary share, a new job", Ending::new_job, false,
         LossReason::discarded_on_job_change},
        {"an ordinary share, the connection ended", Ending::disconnect, false,
         LossReason::unanswered_at_disconnect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto [old_job, new_job] = replaced_and_replacement();
        // Undoes the helper's zero target, so that the hit is a real share and passes the CPU's
        // check.
        old_job.share_target.fill(0xFF);
        old_job.target.fill(c.block ? 0xFF : 0x00);  // every hash a block candidate, or none
        new_job.clean_jobs = c.ending == Ending::clean_job;
        bench.hub->publish(old_job);
        bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
            if (bench.script.launches.size() == 1) {
                if (c.ending == Ending::disconnect) {
                    // Withdrawn before the new job is published, so the share's job ended by the
                    // disconnect and that reason has to win over the job change that follows.
                    bench.hub->withdraw(LossReason::unanswered_at_disconnect);
                }
                bench.hub->publish(new_job);
                return ScanResult{.hits = {3}, .covered = launch.count};
            }
            bench.stop = true;
            return ScanResult{.hits = {}, .covered = launch.count};
        };
        EXPECT_TRUE(bench.run());
        std::size_t cursor = 0;
        const auto proof = bench.hub->pop(c.block, cursor);
        // The share is either in the hub or in the losses, never in both and never in neither; the
        // check on the losses below is the other half of this.
        EXPECT_EQ(proof.has_value(), !c.lost);
        if (proof) {
            EXPECT_EQ(proof->nonce, number(3));
            EXPECT_EQ(proof->job->challenge, old_job.challenge);
        }
        // Finding a candidate is counted even when it is then lost, so the board does not hide it.
        EXPECT_EQ(bench.board.snapshot(velmora_runtime::Instant{}).gpus[0].candidates_found,
                  c.block ? 1u : 0u);
        ASSERT_EQ(bench.losses.size(), c.lost ? 1u : 0u);
        if (c.lost) {
            EXPECT_EQ(bench.losses[0].block, c.block);
            EXPECT_EQ(bench.losses[0].reason, *c.lost);
        }
    }
}

// The watchdog must see every call that may wait for a GPU that stopped answering, the release
// on the way out included, and a worker's error must be out before that release: a release that
// hangs must not hide the cause.
TEST(Gpu, AnErrorIsHeardBeforeTheWatchedReleaseOfTheDevice) {
    struct Case {
        const char* name;
        bool pipelined;
        std::function<Result<ScanResult>(const Launch&)> answer;
        std::vector<std::string> events;
        bool fails;
    };
    const auto fails = [](const Launch&) -> Result<ScanResult> {
        return std::unexpected(velmora_runtime::Error("cuEventSynchronize failed"));
    };
    const Case cases[] = {
        {"a scan error",
         false,
         fails,
         {"scan watched", "failed: cuEventSynchronize failed", "release watched"},
         true},
        {"a collect error with a batch still queued",
         true,
         fails,
         {"collect watched", "failed: cuEventSynchronize failed", "release watched"},
         true},
        {"a short batch drops the one behind it",
         true,
         [](const Launch& launch) -> Result<ScanResult> {
             // Covers 5 of 10 nonces, which makes the batch queued behind it start at the wrong
             // place, so the worker has to discard it.
             return ScanResult{.hits = {}, .covered = launch.count / 2};
         },
         {"collect watched", "discard watched", "collect watched", "discard watched",
          "release watched"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.cli.no_tune = !c.pipelined;
        bench.script.tuned_cap = 10;
        bench.hub->publish(job_over(0, 999));
        std::vector<std::string> events;
        bench.script.on_device_call = [&](std::string_view call) {
            // Read while the device call is being made: a value other than zero means that the
            // worker marked its wait before calling.
            const bool watched = bench.hub->waiting_since[0].load() != 0;
            events.push_back(std::string(call) + (watched ? " watched" : " unwatched"));
            // In the short-batch case the third event is the second collect. That batch is still
            // taken in and its follower discarded before the worker ends, which gives five events
            // in all.
            if (events.size() == 3) {
                bench.stop = true;
            }
        };
        bench.script.answer = c.answer;
        // The callback writes into the same list as the device calls, so its place between the
        // failed call and the release proves the order.
        const auto result = bench.run(0, [&](const velmora_runtime::Error& error) {
            events.push_back("failed: " + error.message());
        });
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(bench.hub->waiting_since[0].load(), 0) << "no wait left marked";
        EXPECT_EQ(result.has_value(), !c.fails);
    }
}

// One nonce cannot be split between two GPUs, so that job fails before any launch; the scan error
// comes back with its message after exactly one.
TEST(Gpu, FailuresOfTheJobOrTheDeviceEndTheWorker) {
    struct Case {
        const char* name;
        Job job;
        std::vector<std::uint64_t> gpus;
        std::optional<velmora_runtime::Error> scan_error;
        std::string message;
        std::size_t launches;
    };
    const Case cases[] = {
        {"a range smaller than the GPU count",
         job_over(5, 5),
         {0, 1},
         std::nullopt,
         "nonce range too small for GPUs",
         0},
        {"a scan error",
         job_over(0, 99),
         {0},
         velmora_runtime::Error("cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED (719)"),
         "cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED (719)",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(c.gpus);
        bench.hub->publish(c.job);
        bench.script.answer = [&](const Launch&) -> Result<ScanResult> {
            // Reached by the scan-error case only; the other one must end before it launches
            // anything.
            return std::unexpected(*c.scan_error);
        };
        // Runs the last lane: lane 1 of two in the first case, lane 0 in the second.
        const auto result = bench.run(c.gpus.size() - 1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(bench.script.launches.size(), c.launches);
        EXPECT_FALSE(bench.stop.load()) << "the worker never sets stop itself";
    }
}

// The slice holds two nonces, at offsets 0 and 1, so offset 2 would carry past 256 bits. That is a
// broken promise of the scanner and not a device failure, so it is thrown as a logic error and not
// returned as a Result.
TEST(Gpu, AHitPastTheLargestNonceIsAnInternalError) {
    Bench bench;
    Job job = job_over(0, 0);
    job.nonce_start = top_minus(1);
    job.nonce_end = top_minus(0);
    bench.hub->publish(job);
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        return ScanResult{.hits = {2}, .covered = launch.count};
    };
    // Caught by hand because the text is checked as well as the type.
    try {
        static_cast<void>(bench.run());
        FAIL() << "expected an exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "bounded offset");
    }
}

// The pipeline: the worker keeps two batches queued and takes their results in order.
struct PipelineBench : Bench {
    // Runs after the base constructor, so it can turn the tuning back on. No rate is scripted,
    // which is the case where the worker keeps two batches queued.
    PipelineBench() {
        cli.no_tune = false;
        cli.batch = 10;
        script.tuned_cap = 10;
    }
};

std::vector<Uint256> numbers(std::initializer_list<std::uint64_t> values) {
    std::vector<Uint256> out;
    for (const std::uint64_t v : values) {
        out.push_back(number(v));
    }
    return out;
}

TEST(GpuPipeline, KeepsTwoBatchesQueuedAndOffersTheirHitsInOrder) {
    PipelineBench bench;
    Job job = job_over(0, 59);
    bench.hub->publish(job);
    std::vector<std::size_t> queued_at_collect;
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        // The batch being taken has already left the queue, so 1 here means that two were in
        // flight when it was collected.
        queued_at_collect.push_back(bench.script.queued.size());
        return ScanResult{.hits = {1, 7}, .covered = launch.count};
    };
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.bases(), numbers({0, 10, 20, 30, 40, 50}));
    EXPECT_EQ(bench.counts(), std::vector<std::uint32_t>(6, 10));
    // While each batch is taken, the next one is already queued (but for the last).
    EXPECT_EQ(queued_at_collect, (std::vector<std::size_t>{1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(bench.hashes(), 60u);
    EXPECT_TRUE(bench.hub->exhausted(0));
    const auto proofs = drain(*bench.hub, false);
    std::vector<Uint256> nonces;
    for (const rig::Proof& proof : proofs) {
        nonces.push_back(proof.nonce);
        EXPECT_EQ(proof.generation, 1u);
    }
    // Offsets 1 and 7 added to each base in turn: 1 and 7, 11 and 17, up to 51 and 57.
    EXPECT_EQ(nonces, numbers({1, 7, 11, 17, 21, 27, 31, 37, 41, 47, 51, 57}));
}

// With a measured rate the queue is kept by time: a margin of work (25 ms at first) and a
// refill's worth (25 ms) after every wake-up, which comes when the margin is all that is left
// behind the batches the worker sleeps through. A wake-up that comes late widens the margin to
// twice the lateness, so that the device does not run dry the next time.
TEST(GpuPipeline, KeepsItsQueueByTimeAndWakesOncePerSeveralBatches) {
    using Waits = std::vector<std::pair<std::size_t, std::size_t>>;
    // Worked through at 7.8125 ms a batch: 25 + 25 ms needs 6.4 batches, so 7 are queued. Sleeping
    // through 3 leaves 4, or 31.25 ms; a fourth would leave 23.4 ms, below the margin. After the
    // late wake-up, 125 + 25 ms needs 19.2, so 20 are queued, and sleeping through 4 leaves 16,
    // exactly 125 ms.
    struct Case {
        const char* name;
        std::size_t depth;
        // How late the first wake-up comes, past the batches' due time.
        std::chrono::nanoseconds first_late;
        Waits waits;  // (batches slept through, batches queued) of the first four wake-ups
        // Counted after the batch has been taken off, so it is one less than the full queue: 6 of
        // 7, 19 of 20 and 3 of 4.
        std::size_t queued_at_collect;
    };
    // Batches of 8192 nonces at 2^20 per second: 7.8125 ms each, exactly.
    const Case cases[] = {
        {"7 batches fill 50 ms; sleeping through 3 leaves 31 ms", 64, 0ns, Waits(4, {3, 7}), 6},
        {"62.5 ms late: the margin grows to 125 ms, the queue to 20 batches, 4 taken per wake-up",
         64, 62500000ns, Waits{{3, 7}, {4, 20}, {4, 20}, {4, 20}}, 19},
        {"4 slots hold 31 ms: sleeping through one would leave 23 ms, short of the margin", 4, 0ns,
         Waits{}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineBench bench;
        bench.cli.batch = 8192;
        bench.script.tuned_cap = 8192;
        bench.script.rate = 1048576;
        bench.script.depth = c.depth;
        // About 12200 batches, so the slice cannot run out before the stop and shorten the queue.
        bench.hub->publish(job_over(0, 100000000));
        bench.script.on_wait = [&](std::size_t wait) {
            // The worker's sleep: through the batches it waits for, and late the first time.
            const auto due = std::chrono::nanoseconds(7812500) * bench.script.waits.back().first;
            bench.clock->advance(due + (wait == 1 ? c.first_late : 0ns));
        };
        std::size_t collected = 0;
        std::vector<std::size_t> queued_at_collect;  // until the stop
        bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
            ++collected;
            // With the fourth wake-up (or the eighth batch, without wake-ups) the worker stops.
            if (c.waits.empty() ? collected == 8 : bench.script.waits.size() == 4) {
                bench.stop = true;
            } else if (!bench.stop) {
                queued_at_collect.push_back(bench.script.queued.size());
            }
            return ScanResult{.hits = {}, .covered = launch.count};
        };
        EXPECT_TRUE(bench.run());
        // Also proves that there was no fifth wake-up after the stop, and none at all with four
        // slots.
        EXPECT_EQ(bench.script.waits, c.waits);
        // The queue is topped up after each batch taken in, before its hits are checked; from
        // the second batch on to the margin the first wake-up left.
        ASSERT_GT(queued_at_collect.size(), 2u);
        EXPECT_EQ(std::vector<std::size_t>(queued_at_collect.begin() + 1, queued_at_collect.end()),
                  std::vector<std::size_t>(queued_at_collect.size() - 1, c.queued_at_collect));
        // Batches still queued at the stop were never collected and must not be counted.
        EXPECT_EQ(bench.hashes(), 8192u * collected);
    }
}

// Taking batch 0 publishes the new job while 10 is still queued. The worker refills with 2000,
// takes 10 without looking at its hits, and goes on. Those hits could not pass the old job's zero
// target, so checking them would end the run with an error.
TEST(GpuPipeline, QueuedBatchesOfAReplacedJobCountButOfferNothing) {
    PipelineBench bench;
    const auto [old_job, new_job] = replaced_and_replacement();
    bench.hub->publish(old_job);
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        if (launch.base() == number(0)) {
            bench.hub->publish(new_job);
        }
        if (launch.base() == number(2010)) {
            bench.stop = true;
        }
        return ScanResult{.hits = {0, 3}, .covered = launch.count};
    };
    EXPECT_TRUE(bench.run());
    // Both batches of the old job were queued when it was replaced.
    EXPECT_EQ(bench.bases(), numbers({0, 10, 2000, 2010, 2020}));
    // Four batches were collected, 0, 10, 2000 and 2010; the one at 2020 was still queued at the
    // stop.
    EXPECT_EQ(bench.hashes(), 40u) << "the replaced job's batches count as scanned";
    const auto proofs = drain(*bench.hub, false);
    ASSERT_EQ(proofs.size(), 2u) << "only the new job's first batch was offered before the stop";
    EXPECT_EQ(proofs[0].nonce, number(2000));
    // The second publish, so the proof belongs to the new job and not to the one that was running
    // when the batch before it was queued.
    EXPECT_EQ(proofs[0].generation, 2u);
}

TEST(GpuPipeline, APauseThenTheSameJobResumesWithoutARepeatedOrSkippedNonce) {
    PipelineBench bench;
    Job job = job_over(0, 999);
    bench.hub->publish(job);
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        if (launch.base() == number(10)) {
            // Published while batch 10 is taken, so the worker still has 20 in flight and must
            // collect it before it may idle.
            bench.hub->publish(std::nullopt);
        }
        // Batch 70 is the eighth and is queued when 50 has been taken, so the stop falls on batch
        // 60 and leaves 70 in the queue.
        if (bench.script.launches.size() >= 8) {
            bench.stop = true;
        }
        return ScanResult{.hits = {}, .covered = launch.count};
    };
    bench.clock->on_sleep = [&](int) {
        EXPECT_TRUE(bench.script.queued.empty()) << "idles only with nothing queued";
        job.id = "job-2";
        bench.hub->publish(job);
    };
    EXPECT_TRUE(bench.run());
    // Queued before the pause: 0, 10 and 20 (refilled when 0 was taken); 30 on after it.
    EXPECT_EQ(bench.bases(), numbers({0, 10, 20, 30, 40, 50, 60, 70}));
    EXPECT_EQ(bench.clock->sleeps(), 1);
    // With eight batches launched and one left in the queue, 70 nonces are counted.
    EXPECT_EQ(bench.hashes(), 10u * (bench.script.launches.size() - bench.script.queued.size()));
}

// A follower is queued on the assumption that the batch before it is fully covered. When 0 covers
// just 4 nonces, the queued 10 is dropped and the walk goes on at 4, 14 and 24. Discarding empties
// the whole queue, so a short batch of an old job also takes the new job's 2000 with it, which has
// to be queued again.
TEST(GpuPipeline, AShortBatchDropsTheBatchesBehindItAndTheSliceGoesOnWhereItEnded) {
    struct Case {
        const char* name;
        std::uint64_t short_base;  // the batch that covers only 4 of its 10 nonces
        bool replace_at_first;     // a new job with another slice arrives with the first batch
        std::vector<Uint256> bases;
        std::uint64_t hashes;
    };
    const Case cases[] = {
        {"the current slice", 0, false, numbers({0, 10, 4, 14, 24, 34}), 4 + 10 + 10 + 10},
        {"an old slice: the new slice's queued batch is dropped and queued again", 10, true,
         numbers({0, 10, 2000, 2000, 2010, 2020}), 10 + 4 + 10 + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineBench bench;
        Job new_job = job_over(2000, 2999);
        new_job.challenge[0] ^= 0xFF;
        bench.hub->publish(job_over(0, 999));
        std::size_t collected = 0;
        bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
            if (c.replace_at_first && launch.base() == number(0)) {
                bench.hub->publish(new_job);
            }
            bench.stop = ++collected == 4;
            // Cuts a single batch short: once something has been discarded, later batches are
            // covered in full.
            const bool cut = launch.base() == number(c.short_base) && bench.script.discarded == 0;
            return ScanResult{.hits = {}, .covered = cut ? 4u : launch.count};
        };
        EXPECT_TRUE(bench.run());
        EXPECT_EQ(bench.bases(), c.bases);
        EXPECT_EQ(bench.script.discarded, 1u);
        // Both cases come to 34: one batch of 4 and three of 10, the stop falling on the fourth
        // one collected.
        EXPECT_EQ(bench.hashes(), c.hashes) << "dropped batches count for nothing";
    }
}

// The worker must go on from the count that submit returns. From 15 below 2^32 the batches cover
// 10, then 5 up to the boundary, then 10 from the boundary on, and 1 at the slice's end.
TEST(GpuPipeline, BatchesFollowTheCapsAndTheSliceEndThenTheLaneIsExhausted) {
    PipelineBench bench;
    Job job = job_over(0, 0);
    // 15 nonces below a multiple of 2^32, then 11 past it, to the slice's end.
    job.nonce_start = number((1ull << 32) - 15);
    job.nonce_end = number((1ull << 32) + 10);
    bench.hub->publish(job);
    // The low-word kernels stop a batch at the next multiple of 2^32.
    bench.script.covers = [](const Launch& launch) {
        // Rebuilds the low 32 bits of the nonce from its last four bytes, most significant first.
        // The top byte is widened before its shift, because as an int a value of 0x80 or more
        // shifted by 24 would land in the sign bit.
        const std::uint64_t low = launch.base()[31] | launch.base()[30] << 8 |
                                  launch.base()[29] << 16 |
                                  static_cast<std::uint64_t>(launch.base()[28]) << 24;
        // At 2^32 - 5 this leaves 5; at a multiple of 2^32 the low word is 0 and the full count
        // stands. The minimum is taken in 64 bits, since 2^32 itself does not fit the 32-bit
        // result.
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(launch.count, (1ull << 32) - low));
    };
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        EXPECT_FALSE(bench.hub->exhausted(0)) << "not while batches are queued";
        return ScanResult{.hits = {}, .covered = launch.count};
    };
    bench.clock->on_sleep = [&](int) {
        // The lane is reported as used up once its last batch has been collected, before the
        // worker goes to sleep.
        EXPECT_TRUE(bench.hub->exhausted(0));
        bench.stop = true;
    };
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.bases(),
              (std::vector<Uint256>{number((1ull << 32) - 15), number((1ull << 32) - 5),
                                    number(1ull << 32), number((1ull << 32) + 10)}));
    EXPECT_EQ(bench.counts(), (std::vector<std::uint32_t>{10, 5, 10, 1}));
    EXPECT_EQ(bench.hashes(), 26u);
}

// The stop arrives while batch 0 is being taken. That batch is still counted, no refill follows,
// and batch 10 is neither collected nor discarded.
TEST(GpuPipeline, StopEndsTheWorkerWithABatchStillQueued) {
    PipelineBench bench;
    bench.hub->publish(job_over(0, 999));
    bench.script.answer = [&](const Launch& launch) -> Result<ScanResult> {
        bench.stop = true;
        return ScanResult{.hits = {}, .covered = launch.count};
    };
    EXPECT_TRUE(bench.run());
    EXPECT_EQ(bench.bases(), numbers({0, 10})) << "nothing is queued once stop is seen";
    EXPECT_EQ(bench.script.queued.size(), 1u) << "left to the device's release";
    EXPECT_EQ(bench.hashes(), 10u);
}

// The pipelined counterpart of the serial error tests: both kinds of failure surface when a batch
// is taken in, and they must end the worker although another batch is still queued behind it.
TEST(GpuPipeline, ACollectErrorOrARefusedHitEndsTheWorker) {
    struct Case {
        const char* name;
        std::function<Result<ScanResult>(const Launch&)> answer;
        std::string error;
    };
    Job job = job_over(0, 999);
    job.share_target = number(0);  // no hash meets it
    const Case cases[] = {
        {"a failed wait",
         [](const Launch&) -> Result<ScanResult> {
             return std::unexpected(velmora_runtime::Error("cuEventSynchronize failed"));
         },
         "cuEventSynchronize failed"},
        {"a hit the CPU refuses",
         [](const Launch& launch) -> Result<ScanResult> {
             // Any offset would do here, because the job's zero target makes every reported hit a
             // false one.
             return ScanResult{.hits = {5}, .covered = launch.count};
         },
         "CUDA/CPU hash mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineBench bench;
        bench.hub->publish(job);
        bench.script.answer = c.answer;
        const auto result = bench.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        // The failure is reported through the result alone; the stop flag is left for others to
        // set.
        EXPECT_FALSE(bench.stop.load());
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
