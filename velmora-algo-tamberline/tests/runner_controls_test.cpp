// The run's controls on a real hub and board: pausing and resuming lanes, the pool switch
// request and the reload hook.

#include "runner/run_controls.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/job.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using status::ControlOutcome;
using status::ControlResult;

// Two GPUs numbered 0 and 3 (as printed), with the lines the controls say.
struct Rig {
    // Lanes are positions in this list, so lane 0 is GPU 0 and lane 1 is GPU 3. The controls take
    // the printed number, while the hub and the board take the lane: pause(3) shows up at held(1,
    // ...).
    Rig()
        : hub(rig::Hub::create({0, 3})),
          board({.miner_version = "test"}, std::chrono::steady_clock::now(), hub->gpus,
                hub->accepted, hub->dropped),
          controls(*hub, board, pools,
                   velmora_runtime::Console(
                       [this](std::string_view line) {
                           // The console's lambdas capture this and append to the rig's own
                           // vectors, so a Rig must stay where it was built.
                           out.emplace_back(line);
                           return true;
                       },
                       [this](std::string_view line) {
                           err.emplace_back(line);
                           return true;
                       }),
                   [this](status::Controls& asked) -> ControlResult {
                       // Counted before the hook is looked at, so a reload that is refused for
                       // want of a hook counts too.
                       ++reloads;
                       return reload_hook ? reload_hook(asked)
                                          : ControlResult{ControlOutcome::refused,
                                                          "no configuration file given"};
                   }) {}

    // True only when the hub's hold and the board's flag agree. running() is not its plain
    // opposite: if the two disagree, both return false, which is why the tests check both.
    bool paused(std::size_t lane) {
        return hub->held(lane, rig::Hold::paused) &&
               board.snapshot(std::chrono::steady_clock::now()).gpus[lane].paused;
    }
    bool running(std::size_t lane) {
        return !hub->held(lane, rig::Hold::paused) &&
               !board.snapshot(std::chrono::steady_clock::now()).gpus[lane].paused;
    }

    // Members are built in declaration order. The board's initialiser reads the hub's gpus,
    // accepted and dropped, and the controls are given the hub, board and pools, so hub comes
    // first and controls last. On destruction the controls go before the things they were given.
    std::shared_ptr<rig::Hub> hub;
    status::Board board;
    rig::PoolSwitch pools;
    std::vector<std::string> out;
    std::vector<std::string> err;
    int reloads = 0;
    // Looked up at each reload, so a test can set it after the rig is built; while it is empty, a
    // reload is refused.
    std::function<ControlResult(status::Controls&)> reload_hook;
    RunControls controls;
};

TEST(RunControls, PauseAndResumeHoldTheLaneShowOnTheBoardAndSayOneLineEachWay) {
    Rig rig;
    struct Step {
        const char* name;
        std::function<ControlResult(RunControls&)> call;
        ControlOutcome outcome;
        std::string message;
        std::vector<std::string> lines;  // said by this step
        bool lane0_paused;
        bool lane1_paused;
    };
    // All steps run in order on one rig, so each expectation builds on the state left by the step
    // before. For example, "pause every GPU" names only GPU 0, because GPU 3 is still paused from
    // the first step. Moving or inserting a step changes the messages expected after it.
    const Step steps[] = {
        {"pause GPU 3",
         [](RunControls& c) { return c.pause(3); },
         ControlOutcome::done,
         "GPU 3 paused",
         {"GPU 3: paused\n"},
         false,
         true},
        {"pause GPU 3 again",
         [](RunControls& c) { return c.pause(3); },
         ControlOutcome::done,
         "GPU 3 is already paused",
         {},
         false,
         true},
        {"pause GPU 1, which is not in the run",
         [](RunControls& c) { return c.pause(1); },
         ControlOutcome::bad_value,
         "no GPU 1 in this run: its GPUs are 0, 3",
         {},
         false,
         true},
        {"pause every GPU",
         [](RunControls& c) { return c.pause(std::nullopt); },
         ControlOutcome::done,
         "GPU 0 paused",
         {"GPU 0: paused\n"},
         true,
         true},
        {"resume GPU 0",
         [](RunControls& c) { return c.resume(0); },
         ControlOutcome::done,
         "GPU 0 resumed",
         {"GPU 0: resumed\n"},
         false,
         true},
        {"resume every GPU",
         [](RunControls& c) { return c.resume(std::nullopt); },
         ControlOutcome::done,
         "GPU 3 resumed",
         {"GPU 3: resumed\n"},
         false,
         false},
        {"resume every GPU again",
         [](RunControls& c) { return c.resume(std::nullopt); },
         ControlOutcome::done,
         "every GPU is already resumed",
         {},
         false,
         false},
        {"pause both",
         [](RunControls& c) { return c.pause(std::nullopt); },
         ControlOutcome::done,
         "GPU 0, 3 paused",
         {"GPU 0: paused\n", "GPU 3: paused\n"},
         true,
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Cleared so that the comparison sees this step's lines only. The error lines are not
        // cleared, so they must stay empty over the whole sequence.
        rig.out.clear();
        const ControlResult result = step.call(rig.controls);
        EXPECT_EQ(result.outcome, step.outcome);
        EXPECT_EQ(result.message, step.message);
        EXPECT_EQ(rig.out, step.lines);
        EXPECT_TRUE(rig.err.empty());
        EXPECT_EQ(rig.paused(0), step.lane0_paused);
        EXPECT_EQ(rig.running(0), !step.lane0_paused);
        EXPECT_EQ(rig.paused(1), step.lane1_paused);
        EXPECT_EQ(rig.running(1), !step.lane1_paused);
    }
}

TEST(RunControls, AGpuWhoseWorkerEndedIsNotPausedOrResumed) {
    Rig rig;
    // Lane 1 is GPU 3; the retired hold stands for its worker having ended.
    rig.hub->hold(1, rig::Hold::retired);
    const ControlResult one = rig.controls.pause(3);
    EXPECT_EQ(one.outcome, ControlOutcome::refused);
    EXPECT_EQ(one.message, "GPU 3 no longer mines in this run: its worker has ended");
    // Asking for every GPU passes over the retired lane and still succeeds with the rest, whereas
    // naming that GPU alone is refused.
    const ControlResult all = rig.controls.pause(std::nullopt);
    EXPECT_EQ(all.outcome, ControlOutcome::done);
    EXPECT_EQ(all.message, "GPU 0 paused");
    EXPECT_FALSE(rig.hub->held(1, rig::Hold::paused));
    // Covers both calls: the refused pause printed nothing.
    EXPECT_EQ(rig.out, std::vector<std::string>{"GPU 0: paused\n"});
}

TEST(RunControls, APausedLaneKeepsNoJobRefreshWaitingAndOutlastsTheTemperatureHold) {
    Rig rig;
    protocol::Job job;
    job.id = "job";
    rig.hub->publish(job);
    // Read after publishing, so that the mark on lane 0 counts for the job now out.
    const std::uint64_t generation = rig.hub->published_generation.load();
    rig.hub->mark_exhausted(0, generation);
    EXPECT_FALSE(rig.hub->work_used_up()) << "GPU 3 still mines its slice";
    ASSERT_EQ(rig.controls.pause(3).outcome, ControlOutcome::done);
    EXPECT_TRUE(rig.hub->work_used_up()) << "a paused lane must not hold back fresh work";
    // The temperature rule holds and releases the lane on its own: the pause stays.
    rig.hub->hold(1, rig::Hold::temperature);
    rig.hub->unhold(1, rig::Hold::temperature);
    // With no kind given, held() is still true here although the temperature hold is gone, so the
    // pause alone keeps it. After the resume below it turns false.
    EXPECT_TRUE(rig.hub->held(1));
    ASSERT_EQ(rig.controls.resume(3).outcome, ControlOutcome::done);
    EXPECT_FALSE(rig.hub->held(1));
    // Back in the run, lane 1 counts again, and its unfinished slice outweighs lane 0's mark.
    EXPECT_FALSE(rig.hub->work_used_up());
    // Every lane paused: no lane has used its slice up, so nothing is refreshed.
    rig.hub->publish(std::nullopt);
    rig.hub->publish(job);
    ASSERT_EQ(rig.controls.pause(std::nullopt).outcome, ControlOutcome::done);
    // Lane 0 was marked in the earlier case with one lane paused, which gave true. Here both lanes
    // are paused and neither is marked for the newly published job, so the answer is false.
    EXPECT_FALSE(rig.hub->work_used_up());
}

TEST(RunControls, ASwitchNamesAConfiguredPoolAndIsHandedToTheConversation) {
    Rig rig;
    // No pools have been set yet, so even index 0 is refused and leaves no request behind.
    const ControlResult early = rig.controls.switch_pool(0);
    EXPECT_EQ(early.outcome, ControlOutcome::refused);
    EXPECT_FALSE(rig.pools.requested());

    // The board supplies the addresses for the messages and the pool in use, here 0; the switch
    // holds the count that indexes are checked against. The two are set separately and have to
    // match.
    rig.board.set_pools({"ws://a.example/", "ws://b.example/", "ws://c.example/"}, 0);
    rig.pools.set_pool_count(3);
    struct Case {
        std::size_t index;
        ControlOutcome outcome;
        std::string message;
        std::optional<std::size_t> requested;
    };
    // The order matters: index 0 gets a different answer in the second case, when nothing is
    // waiting, than in the last, when the request for pool 2 is.
    const Case cases[] = {
        {3, ControlOutcome::bad_value,
         "no pool 3: this run's pools are 0..2 (0 is the primary, then the backup pools in "
         "order)",
         std::nullopt},
        {0, ControlOutcome::done, "pool 0 (ws://a.example/) is already in use", std::nullopt},
        {2, ControlOutcome::done, "moving to pool 2 (ws://c.example/)", 2},
        // A later request replaces one not yet taken, even back to the pool in use.
        {0, ControlOutcome::done, "moving to pool 0 (ws://a.example/)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const ControlResult result = rig.controls.switch_pool(c.index);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.message, c.message);
        // Looking at the request does not use it up, so it carries over into the next case.
        EXPECT_EQ(rig.pools.requested(), c.requested);
    }
    // Taking hands over the latest request, 0 rather than the replaced 2, and clears it.
    EXPECT_EQ(rig.pools.take(), std::optional<std::size_t>(0));
    EXPECT_FALSE(rig.pools.requested());
    // Valid indexes run from 0 to the count less one, so with a count of 1 index 1 is refused. The
    // board still lists three pools, which shows that the switch's count decides.
    rig.pools.set_pool_count(1);
    EXPECT_EQ(rig.controls.switch_pool(1).message, "no pool 1: this run has one pool, index 0");
}

TEST(RunControls, ReloadRunsTheHookWithTheControlsOrSaysThereIsNoFile) {
    rig::PoolSwitch pools;
    const auto hub = rig::Hub::create({0});
    status::Board board({.miner_version = "test"}, std::chrono::steady_clock::now(), hub->gpus,
                        hub->accepted, hub->dropped);
    // Built without a reload callback, so the refusal below is the controls' own wording, not the
    // rig's.
    RunControls without_file(*hub, board, pools, velmora_runtime::Console::discard());
    const ControlResult refused = without_file.reload();
    EXPECT_EQ(refused.outcome, ControlOutcome::refused);
    EXPECT_EQ(refused.message, "no configuration file given: nothing to reload");

    Rig rig;
    // The hook calls back into the same controls while reload() is still running, so reload() must
    // not hold anything that pause() waits for.
    rig.reload_hook = [](status::Controls& controls) {
        // As a configuration that disables a GPU would.
        return controls.pause(3);
    };
    const ControlResult reloaded = rig.controls.reload();
    EXPECT_EQ(rig.reloads, 1);
    // The hook's result comes back as the result of the reload.
    EXPECT_EQ(reloaded.message, "GPU 3 paused");
    EXPECT_TRUE(rig.paused(1));
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
