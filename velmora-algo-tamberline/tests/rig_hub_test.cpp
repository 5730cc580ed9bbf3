/*
 * Pins down, mostly from a single thread, how the hub hands jobs to workers and shares back to the
 * pool side. A test publishes a job, takes a snapshot with work(), builds proofs from it, offers
 * them to a lane and pops them again, or reads from a loss observer why they never came out. Two
 * numbers in the snapshot decide a share's fate: an ordinary share lives as long as its
 * generation, a block candidate as long as its epoch. Exhaustion marks are tied to a generation as
 * well, while holds are set and cleared per lane. Offers pass a stop flag that is usually false,
 * so a candidate queue must not be overfilled here: the offer would wait with nobody popping.
 */
#include "rig/hub.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig_hub_support.hpp"

namespace velmora_algo_tamberline::rig {
namespace {

using hub_test::drain;
using hub_test::index_of;
using hub_test::proof_for;
using hub_test::sample_job;
using hub_test::Taken;
using protocol::Job;

// The ids 3, 0, 7 are neither sorted nor consecutive, so they show that lanes keep the order given
// to create and that counters are indexed by lane, not by GPU id. Generation 0 stands for the time
// before the first job.
TEST(HubCreate, StartsIdleWithOneEmptyLanePerGpu) {
    auto hub = Hub::create({3, 0, 7});
    EXPECT_EQ(hub->gpus, (std::vector<std::uint64_t>{3, 0, 7}));
    ASSERT_EQ(hub->accepted.size(), 3u);
    ASSERT_EQ(hub->dropped.size(), 3u);
    for (std::size_t lane = 0; lane < 3; ++lane) {
        EXPECT_EQ(hub->accepted[lane].load(), 0u);
        EXPECT_EQ(hub->dropped[lane].load(), 0u);
        EXPECT_FALSE(hub->exhausted(lane));
    }
    const Work work = hub->work();
    EXPECT_EQ(work.generation, 0u);
    EXPECT_EQ(work.job, nullptr);
    EXPECT_EQ(hub->published_generation.load(), 0u);
    EXPECT_TRUE(hub->queues_empty());

    // A hub without GPUs is legal. Rotating over zero lanes has to end at once with nothing and
    // leave the cursor at 0.
    auto empty = Hub::create({});
    std::size_t cursor = 0;
    EXPECT_FALSE(empty->pop(true, cursor));
    EXPECT_FALSE(empty->pop(false, cursor));
    EXPECT_EQ(cursor, 0u);
    EXPECT_TRUE(empty->queues_empty());
}

TEST(HubPublish, WorkReturnsEachPublishedJobWithItsGeneration) {
    auto hub = Hub::create({0});
    Job second = sample_job();
    second.id = "job-2";

    hub->publish(sample_job());
    Work work = hub->work();
    EXPECT_EQ(work.generation, 1u);
    ASSERT_NE(work.job, nullptr);
    EXPECT_EQ(*work.job, sample_job());
    // The atomic copy has to agree with the generation in the snapshot after each publish, because
    // pop compares queued ordinary shares with that copy.
    EXPECT_EQ(hub->published_generation.load(), 1u);

    hub->publish(second);
    work = hub->work();
    EXPECT_EQ(work.generation, 2u);
    ASSERT_NE(work.job, nullptr);
    EXPECT_EQ(work.job->id, "job-2");
    EXPECT_EQ(hub->published_generation.load(), 2u);
}

// Withdrawing when there is no job must not use up a generation, since a new generation would
// invalidate the marks workers have made.
TEST(HubPublish, NoneWithoutJobChangesNothing) {
    auto hub = Hub::create({0, 1});
    hub->publish(std::nullopt);
    hub->publish(std::nullopt);
    EXPECT_EQ(hub->work().generation, 0u);
    EXPECT_EQ(hub->published_generation.load(), 0u);

    // Once a job has come and gone, a second withdrawal is again a no-op.
    hub->publish(sample_job());
    hub->publish(std::nullopt);
    // The job was generation 1 and its withdrawal generation 2, so this mark is made for 2. That
    // it still counts after the next publish shows that the repeated withdrawal started no
    // generation 3.
    hub->mark_exhausted(0, hub->work().generation);
    hub->publish(std::nullopt);
    EXPECT_EQ(hub->work().generation, 2u);
    EXPECT_EQ(hub->work().job, nullptr);
    EXPECT_TRUE(hub->exhausted(0));
    EXPECT_FALSE(hub->exhausted(1));
}

// A repeated job must not cost the workers anything: a new generation here would throw away queued
// ordinary shares and make used-up lanes look fresh again.
TEST(HubPublish, IdenticalJobLeavesGenerationQueuesAndFlagsAlone) {
    const std::atomic<bool> stop{false};
    auto hub = Hub::create({0, 1});
    hub->publish(sample_job());
    const Work before = hub->work();
    hub->offer(proof_for(before, 0, 1, false), stop);
    hub->offer(proof_for(before, 1, 2, true), stop);
    hub->mark_exhausted(0, before.generation);
    hub->mark_exhausted(1, before.generation);

    // A freshly built job that is equal field by field, so the hub has to recognise the repeat by
    // content and not by pointer.
    hub->publish(sample_job());

    const Work after = hub->work();
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.job, before.job);  // the very same shared job, not a copy
    EXPECT_EQ(hub->published_generation.load(), before.generation);
    EXPECT_TRUE(hub->exhausted(0));
    EXPECT_TRUE(hub->exhausted(1));
    EXPECT_EQ(drain(*hub, true), (Taken{{1, 2}}));
    EXPECT_EQ(drain(*hub, false), (Taken{{0, 1}}));
}

// Each case changes one thing about the job that is out, and each must move generation 1 to 2. The
// ordinary shares are lost every time; the candidates go only with the clean flag, because a block
// found for a merely replaced job can still count.
TEST(HubPublish, AnyDifferenceStartsAGenerationAndDropsOrdinarySharesButNotCandidates) {
    struct Case {
        const char* name;
        std::function<void(std::optional<Job>&)> change;
        bool voids_candidates;  // the pool declared the old work void
    };
    // Flipping a bit with ^= 1 is sure to give a different value whatever sample_job puts there.
    // The changed bytes sit at the start, middle or end of their arrays, so a comparison that
    // looks at part of a field would be caught.
    const Case cases[] = {
        {"identifier", [](auto& job) { job->id = "job-9"; }, false},
        {"challenge", [](auto& job) { job->challenge[0] ^= 1; }, false},
        {"block target", [](auto& job) { job->target[31] ^= 1; }, false},
        {"share target", [](auto& job) { job->share_target[0] ^= 1; }, false},
        {"range start", [](auto& job) { job->nonce_start[31] = 0x02; }, false},
        {"range end", [](auto& job) { job->nonce_end[5] ^= 1; }, false},
        {"miner", [](auto& job) { job->miner[19] ^= 1; }, false},
        {"clean flag", [](auto& job) { job->clean_jobs = true; }, true},
        {"withdrawn", [](auto& job) { job.reset(); }, false},
    };
    const std::atomic<bool> stop{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_test::Losses losses;
        auto hub = Hub::create({4, 5, 6}, losses.observer());
        hub->publish(sample_job());
        // Watches the old job without owning it. The block below ends the life of the local
        // snapshot, so from then on only the hub and its queued proofs can keep the job alive.
        std::weak_ptr<const Job> old_job;
        {
            const Work work = hub->work();
            old_job = work.job;
            for (std::uint64_t lane = 0; lane < 3; ++lane) {
                hub->offer(proof_for(work, lane, 10 + lane, false), stop);
                hub->offer(proof_for(work, lane, 20 + lane, true), stop);
                hub->mark_exhausted(lane, work.generation);
            }
        }
        ASSERT_FALSE(hub->queues_empty());

        std::optional<Job> next = sample_job();
        c.change(next);
        hub->publish(next);

        const Work work = hub->work();
        EXPECT_EQ(work.generation, 2u);
        EXPECT_EQ(hub->published_generation.load(), 2u);
        if (next) {
            ASSERT_NE(work.job, nullptr);
            EXPECT_EQ(*work.job, *next);
        } else {
            EXPECT_EQ(work.job, nullptr);
        }
        // The marks were made for generation 1 and must not count in generation 2, or lanes with
        // fresh work would be taken for used up.
        for (std::size_t lane = 0; lane < 3; ++lane) {
            EXPECT_FALSE(hub->exhausted(lane)) << "lane " << lane;
        }
        std::size_t cursor = 0;
        // Nothing ordinary may come out, and the three shares queued, one per lane, must show up
        // as three losses instead of vanishing silently.
        EXPECT_FALSE(hub->pop(false, cursor));
        const auto job_change = status::LossReason::discarded_on_job_change;
        EXPECT_EQ(losses.count(false, job_change), 3u);
        if (c.voids_candidates) {
            EXPECT_TRUE(hub->queues_empty());
            EXPECT_EQ(losses.count(true, job_change), 3u);
        } else {
            // Still the pool's work: the candidates go out with their old job.
            EXPECT_EQ(drain(*hub, true), (Taken{{0, 20}, {1, 21}, {2, 22}}));
            EXPECT_EQ(losses.count(true, job_change), 0u);
        }
        // The hub let go of the old job and the cleared proofs were destroyed, not kept.
        EXPECT_TRUE(old_job.expired());
    }
}

// Unlike a plain publish of no job, withdraw ends the epoch too, so candidates are lost along with
// ordinary shares, and the reason given by the caller is the one reported.
TEST(HubWithdraw, QueuedSharesGoWithTheConnectionAndLaterOnesAreRefused) {
    const std::atomic<bool> stop{false};
    hub_test::Losses losses;
    auto hub = Hub::create({0, 1}, losses.observer());
    hub->publish(sample_job());
    const Work before = hub->work();
    hub->offer(proof_for(before, 0, 1, true), stop);
    hub->offer(proof_for(before, 1, 2, false), stop);

    const auto disconnect = status::LossReason::unanswered_at_disconnect;
    hub->withdraw(disconnect);
    EXPECT_EQ(losses.count(true, disconnect), 1u);
    EXPECT_EQ(losses.count(false, disconnect), 1u);
    EXPECT_TRUE(hub->queues_empty());
    const Work after = hub->work();
    EXPECT_EQ(after.job, nullptr);
    // Both numbers have to move: the generation makes late ordinary shares stale, the epoch late
    // candidates. With the old epoch still current, the candidate offered below would be queued
    // and go out on the next connection.
    EXPECT_NE(after.generation, before.generation);
    EXPECT_NE(after.epoch, before.epoch);

    // Shares found for the old connection's work are refused, for the same reason.
    hub->offer(proof_for(before, 0, 3, true), stop);
    hub->offer(proof_for(before, 1, 4, false), stop);
    EXPECT_EQ(losses.count(true, disconnect), 2u);
    EXPECT_EQ(losses.count(false, disconnect), 2u);
    // The next connection's own shares go out.
    hub->publish(sample_job());
    // The job has the same content as the one before the disconnect, yet it counts as new work
    // because the hub held no job in between. The snapshot is taken again so that the proof
    // carries the new generation and epoch.
    hub->offer(proof_for(hub->work(), 0, 5, true), stop);
    EXPECT_EQ(drain(*hub, true), (Taken{{0, 5}}));
    // Two shares were queued at the withdrawal and two refused after it; the fifth was popped and
    // so is no loss.
    EXPECT_EQ(losses.all().size(), 4u);
}

// The reason a lost share carries is what really ended its work, whether the share was queued
// at that moment or found (offered) after it.
TEST(HubLosses, AShareOfEndedWorkIsLostForWhatEndedIt) {
    using status::LossReason;
    enum class Ending { new_job, clean_job, pause, disconnect, disconnect_then_new_job, stop };
    struct Case {
        const char* name;
        Ending ending;
        std::optional<LossReason> ordinary;   // none: kept
        std::optional<LossReason> candidate;  // none: kept
    };
    const Case cases[] = {
        {"a new job", Ending::new_job, LossReason::discarded_on_job_change, std::nullopt},
        {"a job that voids the old work", Ending::clean_job, LossReason::discarded_on_job_change,
         LossReason::discarded_on_job_change},
        {"a pause", Ending::pause, LossReason::discarded_on_job_change, std::nullopt},
        {"the connection ended", Ending::disconnect, LossReason::unanswered_at_disconnect,
         LossReason::unanswered_at_disconnect},
        {"the connection ended, the next one sent a job", Ending::disconnect_then_new_job,
         LossReason::unanswered_at_disconnect, LossReason::unanswered_at_disconnect},
        {"the run stopped", Ending::stop, LossReason::discarded_at_stop,
         LossReason::discarded_at_stop},
    };
    // Runs 6 endings with 2 moments and 2 kinds of share, 24 combinations, each on a hub of its
    // own so that the observer hears about one share at most.
    for (const Case& c : cases) {
        for (const bool queued_before : {true, false}) {
            for (const bool block : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << (queued_before ? ", queued" : ", found after")
                             << (block ? ", candidate" : ", ordinary"));
                hub_test::Losses losses;
                auto hub = Hub::create({0}, losses.observer());
                // This is the stop flag passed to offer and it stays false throughout. In the "run
                // stopped" case the reason can therefore come only from withdraw, not from the
                // flag.
                const std::atomic<bool> keep_going{false};
                hub->publish(sample_job());
                const Work old_work = hub->work();
                if (queued_before) {
                    hub->offer(proof_for(old_work, 0, 1, block), keep_going);
                }
                Job next = sample_job();
                next.id = "job-2";
                switch (c.ending) {
                    case Ending::new_job:
                        hub->publish(next);
                        break;
                    case Ending::clean_job:
                        next.clean_jobs = true;
                        hub->publish(next);
                        break;
                    case Ending::pause:
                        hub->publish(std::nullopt);
                        break;
                    case Ending::disconnect:
                        hub->withdraw(LossReason::unanswered_at_disconnect);
                        break;
                    // The new job follows the disconnect but must not hide it: a share of the
                    // first job, even one offered after both steps, is still reported as
                    // unanswered at the disconnect and not as discarded on a job change.
                    case Ending::disconnect_then_new_job:
                        hub->withdraw(LossReason::unanswered_at_disconnect);
                        hub->publish(next);
                        break;
                    case Ending::stop:
                        hub->withdraw(LossReason::discarded_at_stop);
                        break;
                }
                if (!queued_before) {
                    hub->offer(proof_for(old_work, 0, 1, block), keep_going);
                }
                const auto expected = block ? c.candidate : c.ordinary;
                const auto heard = losses.all();
                // The exact count also rules out a share being reported twice, for instance once
                // when the queue is cleared and again later.
                ASSERT_EQ(heard.size(), expected ? 1u : 0u);
                if (expected) {
                    EXPECT_EQ(heard[0].reason, *expected);
                    EXPECT_EQ(heard[0].block, block);
                } else {
                    EXPECT_EQ(drain(*hub, block), (Taken{{0, 1}}));
                }
            }
        }
    }
}

// The worker names the generation it saw, here 1, while the hub is already at 2. If the mark were
// a plain flag, the new job would count as used up before anyone had worked on it.
TEST(HubExhausted, AMarkCountsOnlyForTheGenerationItWasMadeIn) {
    auto hub = Hub::create({0, 1});
    hub->publish(sample_job());
    const std::uint64_t seen = hub->work().generation;
    // The pool replaces the job between the worker's look at the hub and its mark.
    Job next = sample_job();
    next.id = "job-2";
    hub->publish(next);
    hub->mark_exhausted(1, seen);
    EXPECT_FALSE(hub->exhausted(1));
    hub->mark_exhausted(1, hub->work().generation);
    EXPECT_TRUE(hub->exhausted(1));
    EXPECT_FALSE(hub->exhausted(0));
}

// A lane whose GPU mines no more for now (held at its temperature limit, its worker ended) must
// not keep the others from fresh work once they have used up theirs.
TEST(HubExhausted, HeldLanesDoNotHoldBackTheJobRefresh) {
    struct Case {
        const char* name;
        std::vector<bool> exhausted;
        std::vector<std::optional<Hold>> held;
        bool used_up;
    };
    // The expected answers follow one pattern: each lane that is not held is used up, and there is
    // at least one such lane. With marks {true, false, true}, holding lane 1 turns the answer from
    // false to true; with all three lanes held and no marks it stays false, as no one is there to
    // mine a refreshed job.
    const Case cases[] = {
        {"nothing used up", {false, false, false}, {{}, {}, {}}, false},
        {"every lane used up", {true, true, true}, {{}, {}, {}}, true},
        {"one lane still mining", {true, false, true}, {{}, {}, {}}, false},
        {"the one left is held", {true, false, true}, {{}, Hold::temperature, {}}, true},
        {"held and retired lanes",
         {false, false, true},
         {Hold::temperature, Hold::retired, {}},
         true},
        {"every lane held",
         {false, false, false},
         {Hold::temperature, Hold::temperature, Hold::retired},
         false},
        {"a held lane beside one still mining",
         {true, false, false},
         {{}, {}, Hold::temperature},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = Hub::create({0, 1, 2});
        hub->publish(sample_job());
        for (std::size_t lane = 0; lane < 3; ++lane) {
            if (c.exhausted[lane]) {
                hub->mark_exhausted(lane, hub->work().generation);
            }
            if (c.held[lane]) {
                hub->hold(lane, *c.held[lane]);
            }
        }
        EXPECT_EQ(hub->work_used_up(), c.used_up);
    }
}

// Two reasons can hold a lane at once, and clearing one must not release the other: after the
// temperature hold ends, lane 0 is still held as retired. Calling held without a reason asks
// whether any reason applies.
TEST(HubHold, EachReasonIsSetAndClearedOnItsOwn) {
    auto hub = Hub::create({0, 1});
    hub->hold(0, Hold::temperature);
    hub->hold(0, Hold::retired);
    hub->unhold(0, Hold::temperature);
    EXPECT_TRUE(hub->held(0));
    EXPECT_TRUE(hub->held(0, Hold::retired));
    EXPECT_FALSE(hub->held(0, Hold::temperature));
    hub->unhold(0, Hold::retired);
    EXPECT_FALSE(hub->held(0));
    EXPECT_FALSE(hub->held(1));
}

TEST(HubLosses, TheObserverIsCalledOutsideTheLocks) {
    // Declared before create so that the observer can capture it by reference. A capture by value
    // would copy the pointer while it is still null.
    std::shared_ptr<Hub> hub;
    int calls = 0;
    // Would deadlock if called with either lock held.
    hub = Hub::create({0}, [&](const Loss&) {
        ++calls;
        static_cast<void>(hub->queues_empty());
        static_cast<void>(hub->work());
    });
    const std::atomic<bool> stop{false};
    hub->publish(sample_job());
    const Work work = hub->work();
    hub->offer(proof_for(work, 0, 1, false), stop);
    Job next = sample_job();
    next.clean_jobs = true;
    // The clean job ends both generation and epoch. The queued ordinary share 1 is lost inside
    // this call, and candidate 2, built from the old snapshot, inside the next offer.
    hub->publish(next);                             // from publish
    hub->offer(proof_for(work, 0, 2, true), stop);  // from offer
    // Built from a new snapshot, so this candidate is accepted and stays queued until withdraw
    // reports it as the third loss.
    hub->offer(proof_for(hub->work(), 0, 3, true), stop);
    hub->withdraw(status::LossReason::unanswered_at_disconnect);  // from withdraw
    const std::atomic<bool> stopped{true};
    // After the withdrawal work() has no job, so this proof carries a null job pointer. It is the
    // fourth loss.
    hub->offer(proof_for(hub->work(), 0, 4, true), stopped);  // at stop
    EXPECT_EQ(calls, 4);
}

// A worker must not be held up by an ordinary share, so a full queue drops the share and counts it
// for that lane.
TEST(HubOffer, OrdinaryShareBeyondCapacityIsDroppedAndCounted) {
    const std::atomic<bool> stop{false};
    auto hub = Hub::create({0, 1});
    hub->publish(sample_job());
    const Work work = hub->work();
    // The <= offers one share more than fits. The expected list below ends at
    // ORDINARY_QUEUE_CAPACITY - 1, which means that the newest share is dropped and those already
    // queued keep their places.
    for (std::uint64_t i = 0; i <= ORDINARY_QUEUE_CAPACITY; ++i) {
        hub->offer(proof_for(work, 1, i, false), stop);
    }
    EXPECT_EQ(hub->dropped[1].load(), 1u);
    EXPECT_EQ(hub->dropped[0].load(), 0u);

    Taken expected;
    for (std::uint64_t i = 0; i < ORDINARY_QUEUE_CAPACITY; ++i) {
        expected.emplace_back(1, i);
    }
    EXPECT_EQ(drain(*hub, false), expected);

    // Room again once drained; the count is a running total.
    hub->offer(proof_for(work, 1, 100, false), stop);
    EXPECT_EQ(drain(*hub, false).size(), 1u);
    EXPECT_EQ(hub->dropped[1].load(), 1u);
}

TEST(HubOffer, BlockQueueTakesSixteenWithoutWaiting) {
    const std::atomic<bool> stop{false};
    auto hub = Hub::create({0});
    hub->publish(sample_job());
    const Work work = hub->work();
    Taken expected;
    // Stops exactly at the capacity. One more candidate would wait for room that never comes,
    // since this thread is the only one that could pop and stop stays false.
    for (std::uint64_t i = 0; i < BLOCK_QUEUE_CAPACITY; ++i) {
        hub->offer(proof_for(work, 0, i, true), stop);
        expected.emplace_back(0, i);
    }
    EXPECT_EQ(drain(*hub, true), expected);
    EXPECT_EQ(hub->dropped[0].load(), 0u);
}

// Separates the two tests a proof has to pass. One generation back with the current epoch loses an
// ordinary share but still queues a candidate; one epoch back loses the candidate as well. A set
// stop flag refuses both kinds even when the numbers are current.
TEST(HubOffer, StaleOrStoppedProofIsDiscardedAndReported) {
    using status::LossReason;
    struct Case {
        const char* name;
        std::uint64_t generation_offset;  // subtracted from the current generation
        std::uint64_t epoch_offset;       // subtracted from the current epoch
        bool stop;
        bool block;
        std::optional<LossReason> lost;  // none: queued
    };
    const Case cases[] = {
        {"stale ordinary", 1, 0, false, false, LossReason::discarded_on_job_change},
        {"candidate of a replaced job", 1, 0, false, true, std::nullopt},
        {"candidate of voided work", 1, 1, false, true, LossReason::unanswered_at_disconnect},
        {"ordinary after stop", 0, 0, true, false, LossReason::discarded_at_stop},
        {"block after stop", 0, 0, true, true, LossReason::discarded_at_stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_test::Losses losses;
        auto hub = Hub::create({0, 1}, losses.observer());
        hub->publish(sample_job());
        // Ends the first epoch, so that an epoch offset of 1 points at work ended by this
        // disconnect. The publish after it replaces nothing and leaves the epoch alone.
        hub->withdraw(LossReason::unanswered_at_disconnect);
        Job other = sample_job();
        other.id = "job-2";
        hub->publish(other);
        const std::atomic<bool> stop{c.stop};
        Work work = hub->work();
        // Only the numbers are turned back; the job pointer stays the current one. The hub's
        // verdict must therefore rest on generation and epoch.
        work.generation -= c.generation_offset;
        work.epoch -= c.epoch_offset;
        hub->offer(proof_for(work, 1, 7, c.block), stop);
        EXPECT_EQ(hub->queues_empty(), c.lost.has_value());
        // The dropped counter is for shares that met a full queue. Stale or stopped shares are
        // reported to the observer and must not be counted here too.
        EXPECT_EQ(hub->dropped[1].load(), 0u);
        const auto heard = losses.all();
        ASSERT_EQ(heard.size(), c.lost ? 1u : 0u);
        if (c.lost) {
            EXPECT_EQ(heard[0].lane, 1u);
            EXPECT_EQ(heard[0].block, c.block);
            EXPECT_EQ(heard[0].reason, *c.lost);
        }
    }
}

TEST(HubPop, RotatesFromCursorAndSkipsEmptyLanes) {
    const std::atomic<bool> stop{false};
    // The GPU ids differ from the lane numbers, so a proof that carried 10 instead of 0 as its
    // lane would fail the checks below.
    auto hub = Hub::create({10, 11, 12});
    hub->publish(sample_job());
    const Work work = hub->work();
    // Lanes 0 and 2 hold two proofs each, lane 1 one.
    for (std::uint64_t lane = 0; lane < 3; ++lane) {
        hub->offer(proof_for(work, lane, lane * 10, false), stop);
        if (lane != 1) {
            hub->offer(proof_for(work, lane, lane * 10 + 1, false), stop);
        }
    }
    struct Step {
        std::uint64_t lane;
        std::uint64_t index;
        std::size_t cursor_after;
    };
    // After each pop the cursor is the lane served plus one, modulo 3. Starting at 2, lane 2 gives
    // nonce 20 and the cursor wraps to 0; lanes 0 and 1 follow before lane 2 is asked again for
    // 21. Within a lane the oldest proof comes first.
    const Step steps[] = {
        {2, 20, 0}, {0, 0, 1}, {1, 10, 2}, {2, 21, 0}, {0, 1, 1},
    };
    std::size_t cursor = 2;
    for (const auto& step : steps) {
        SCOPED_TRACE("lane " + std::to_string(step.lane) + " nonce " + std::to_string(step.index));
        const auto proof = hub->pop(false, cursor);
        ASSERT_TRUE(proof);
        EXPECT_EQ(proof->lane, step.lane);
        EXPECT_EQ(index_of(proof->nonce), step.index);
        EXPECT_EQ(proof->generation, work.generation);
        EXPECT_EQ(proof->job, work.job);
        EXPECT_EQ(cursor, step.cursor_after);
    }
    // A pop that finds nothing leaves the cursor where it was, so an idle poll does not disturb
    // the rotation.
    EXPECT_FALSE(hub->pop(false, cursor));
    EXPECT_EQ(cursor, 1u);
}

// The two lanes receive the kinds in opposite order, so neither drain could pass if a lane kept
// one common queue and looked just at its head.
TEST(HubPop, KindsNeverMix) {
    const std::atomic<bool> stop{false};
    auto hub = Hub::create({0, 1});
    hub->publish(sample_job());
    const Work work = hub->work();
    hub->offer(proof_for(work, 0, 1, false), stop);
    hub->offer(proof_for(work, 0, 2, true), stop);
    hub->offer(proof_for(work, 1, 3, true), stop);
    hub->offer(proof_for(work, 1, 4, false), stop);

    EXPECT_EQ(drain(*hub, true), (Taken{{0, 2}, {1, 3}}));
    EXPECT_FALSE(hub->queues_empty());
    EXPECT_EQ(drain(*hub, false), (Taken{{0, 1}, {1, 4}}));
    EXPECT_TRUE(hub->queues_empty());
}

// While publish runs, the generation copy moves on before the queues are cleared; storing into
// it here reproduces that moment, in which pop alone must keep old proofs from coming out.
TEST(HubPop, DestroysOrdinarySharesOfAnotherGeneration) {
    const std::atomic<bool> stop{false};
    {
        hub_test::Losses losses;
        auto hub = Hub::create({0, 1}, losses.observer());
        hub->publish(sample_job());
        std::weak_ptr<const Job> watch;
        {
            // Given the current generation 1, so that offer accepts its proofs, but a job object
            // separate from the hub's. Once this block ends, the queued proofs are its sole
            // owners, and the weak pointer tells when they are destroyed.
            const Work stale{1, std::make_shared<const Job>(sample_job())};
            watch = stale.job;
            hub->offer(proof_for(stale, 0, 1, false), stop);
            hub->offer(proof_for(stale, 1, 2, false), stop);
        }
        ASSERT_FALSE(watch.expired());

        hub->published_generation.store(2);
        std::size_t cursor = 1;
        // Both lanes hold one share of generation 1 while the copy says 2. A single call has to
        // destroy both, return nothing and leave the cursor at 1.
        EXPECT_FALSE(hub->pop(false, cursor));
        EXPECT_EQ(cursor, 1u);
        EXPECT_TRUE(watch.expired());
        EXPECT_TRUE(hub->queues_empty());

        // Old proofs ahead of a current one are passed over in the same call.
        hub->published_generation.store(1);
        auto old_job = std::make_shared<const Job>(sample_job());
        hub->offer(proof_for(Work{1, old_job}, 0, 3, false), stop);
        hub->offer(proof_for(Work{1, old_job}, 0, 4, false), stop);
        hub->published_generation.store(2);
        hub->offer(proof_for(Work{2, old_job}, 0, 5, false), stop);
        // The cursor is at 1, lane 1 is empty, and lane 0 holds 3, 4 and 5. The call discards 3
        // and 4 and returns 5. The cursor then reads 1 again because lane 0 was served, not
        // because it stood still.
        const auto proof = hub->pop(false, cursor);
        ASSERT_TRUE(proof);
        EXPECT_EQ(index_of(proof->nonce), 5u);
        EXPECT_EQ(cursor, 1u);
        EXPECT_TRUE(hub->queues_empty());
        // Shares 1 and 2 from the first part, 3 and 4 from the second. Those discarded inside pop
        // have to be reported just like those cleared by publish.
        EXPECT_EQ(losses.count(false, status::LossReason::discarded_on_job_change), 4u);
    }
}

TEST(HubOfferDeathTest, ProofForMissingLaneStopsTheProcess) {
    // In this style GoogleTest runs the test binary afresh for the child process instead of
    // carrying on from a bare fork, which is the dependable choice when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::atomic<bool> stop{false};
    // Lane 3 is the first number past the end. Lane 2^40 has its low 32 bits all zero, so a check
    // made after narrowing to 32 bits would take it for lane 0 and accept it.
    for (const std::uint64_t lane : {std::uint64_t{3}, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(lane);
        auto hub = Hub::create({0, 1, 2});
        hub->publish(sample_job());
        const Work work = hub->work();
        EXPECT_DEATH(hub->offer(proof_for(work, lane, 1, false), stop),
                     "proof names lane " + std::to_string(lane) + " but there are 3 lanes");
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::rig
