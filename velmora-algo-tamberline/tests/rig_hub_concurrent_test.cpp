#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "rig/hub.hpp"
#include "rig_hub_support.hpp"

namespace velmora_algo_tamberline::rig {
namespace {

using namespace std::chrono_literals;
using hub_test::drain;
using hub_test::index_of;
using hub_test::proof_for;
using hub_test::sample_job;
using hub_test::Taken;
using protocol::Job;

// Polls until `done` holds; the bound is generous so that a loaded machine never fails it.
bool eventually(const std::function<bool()>& done) {
    return velmora_test::eventually(done, 5s);
}

// Sets the stop flag and wakes the hub's waiters before joining, so that a failed assertion
// ends the test with a report instead of leaving a waiter hanging.
class StopAndJoin {
  public:
    StopAndJoin(Hub& hub, std::atomic<bool>& stop, std::thread& thread)
        : hub_(hub), stop_(stop), thread_(thread) {}
    ~StopAndJoin() {
        stop_.store(true);
        hub_.publish(std::nullopt);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    Hub& hub_;
    std::atomic<bool>& stop_;
    std::thread& thread_;
};

TEST(HubBlockWait, CandidateFindingFullQueueWaitsUntilSomethingChanges) {
    struct Case {
        const char* name;
        std::function<void(Hub&, std::atomic<bool>&)> act;
        Taken left;  // the blocks queue afterwards
    };
    Taken after_pop;
    Taken untouched;
    for (std::uint64_t i = 0; i < BLOCK_QUEUE_CAPACITY; ++i) {
        after_pop.emplace_back(0, i + 1);
        untouched.emplace_back(0, i);
    }
    const Case cases[] = {
        {"a pop makes room",
         [](Hub& hub, std::atomic<bool>&) {
             std::size_t cursor = 0;
             const auto proof = hub.pop(true, cursor);
             ASSERT_TRUE(proof);
             EXPECT_EQ(index_of(proof->nonce), 0u);
         },
         after_pop},
        {"stop is set", [](Hub&, std::atomic<bool>& stop) { stop.store(true); }, untouched},
        {"the pool declares the old work void",
         [](Hub& hub, std::atomic<bool>&) {
             Job other = sample_job();
             other.id = "job-2";
             other.clean_jobs = true;
             hub.publish(other);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = Hub::create({0, 1});
        hub->publish(sample_job());
        const Work work = hub->work();
        std::atomic<bool> stop{false};
        for (std::uint64_t i = 0; i < BLOCK_QUEUE_CAPACITY; ++i) {
            hub->offer(proof_for(work, 0, i, true), stop);
        }

        std::atomic<bool> entered{false};
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            entered.store(true);
            hub->offer(proof_for(work, 0, BLOCK_QUEUE_CAPACITY, true), stop);
            returned.store(true);
        });
        const StopAndJoin guard(*hub, stop, waiter);
        ASSERT_TRUE(eventually([&] { return entered.load(); }));
        // Several of its 10 ms slices pass while the queue stays full: it must still be there.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(returned.load());
        // Other queues are not held up by the waiting candidate.
        hub->offer(proof_for(work, 0, 100, false), stop);
        hub->offer(proof_for(work, 1, 101, true), stop);

        c.act(*hub, stop);
        ASSERT_TRUE(eventually([&] { return returned.load(); }));

        Taken blocks = drain(*hub, true);
        std::erase_if(blocks, [](const auto& taken) { return taken.first != 0; });
        EXPECT_EQ(blocks, c.left);
        EXPECT_EQ(hub->dropped[0].load(), 0u);
    }
}

TEST(HubBlockWait, StopReleasesEveryWaitingWorker) {
    constexpr std::uint64_t LANES = 3;
    auto hub = Hub::create({0, 1, 2});
    hub->publish(sample_job());
    const Work work = hub->work();
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (std::uint64_t lane = 0; lane < LANES; ++lane) {
        // With nobody popping, each worker ends up waiting with its 17th candidate.
        workers.emplace_back([&, lane] {
            for (std::uint64_t i = 0; i <= BLOCK_QUEUE_CAPACITY + 5 && !stop.load(); ++i) {
                hub->offer(proof_for(work, lane, i, true), stop);
            }
            finished.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(finished.load(), 0);
    stop.store(true);
    if (!eventually([&] { return finished.load() == static_cast<int>(LANES); })) {
        ADD_FAILURE() << "a waiting worker ignored the stop flag";
        hub->publish(std::nullopt);  // wakes it, so the failure reports instead of hanging
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (std::uint64_t lane = 0; lane < LANES; ++lane) {
        EXPECT_EQ(hub->dropped[lane].load(), 0u);
    }
    EXPECT_EQ(drain(*hub, true).size(), LANES * BLOCK_QUEUE_CAPACITY);
}

// A worker marks its lane used up for the generation it saw while the pool keeps replacing
// the job and the pool thread keeps reading the mark: the mark counts only for the generation
// it was made in.
TEST(HubRace, AnExhaustionMarkNeverOutlivesItsGeneration) {
    auto hub = Hub::create({0, 1});
    std::atomic<bool> done{false};
    std::uint64_t last_marked = 0;
    std::thread marker([&] {
        while (!done.load()) {
            const Work work = hub->work();
            if (work.job) {
                hub->mark_exhausted(1, work.generation);
                last_marked = work.generation;
            }
        }
    });
    std::thread reader([&] {
        while (!done.load()) {
            const std::uint64_t before = hub->published_generation.load();
            const bool exhausted = hub->exhausted(1);
            // A mark that counts belongs to a generation at least as new as the one seen before.
            if (exhausted) {
                EXPECT_GE(hub->published_generation.load(), before);
            }
            EXPECT_FALSE(hub->exhausted(0));
        }
    });
    Job job = sample_job();
    for (int i = 0; i < 2000; ++i) {
        job.id = "job-" + std::to_string(i);
        hub->publish(job);
    }
    done = true;
    marker.join();
    reader.join();
    EXPECT_EQ(hub->exhausted(1), last_marked == hub->work().generation);
    hub->publish(std::nullopt);
    EXPECT_FALSE(hub->exhausted(1)) << "a new generation leaves the old mark behind";
}

// The pool thread ends connection after connection (as the conversation does when one ends)
// while a worker takes the current work and offers a block candidate for it at every pass: a
// candidate found for one connection's job never goes out on the next one. Ending a connection
// is one step of the hub: were the candidates voided and the job withdrawn in two, a worker pass
// between them would take the old job with the new epoch, and its candidate would survive.
TEST(HubRace, NoCandidateCrossesFromOneConnectionToTheNext) {
    auto hub = Hub::create({0});
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        std::uint64_t index = 0;
        while (!stop.load()) {
            const Work work = hub->work();
            if (work.job) {
                hub->offer(proof_for(work, 0, ++index, true), stop);
            }
        }
    });
    const StopAndJoin join(*hub, stop, worker);
    std::size_t popped = 0;
    for (int connection = 0; connection < 1000; ++connection) {
        Job job = sample_job();
        job.id = "connection-" + std::to_string(connection);
        hub->publish(job);
        std::size_t cursor = 0;
        const auto take = [&] {
            while (auto proof = hub->pop(true, cursor)) {
                ++popped;
                EXPECT_EQ(proof->job->id, job.id) << "a candidate of an earlier connection";
            }
        };
        if (connection == 0) {
            // The worker is under way before the connections come and go.
            ASSERT_TRUE(eventually([&] {
                take();
                return popped > 0;
            }));
        }
        for (int look = 0; look < 3; ++look) {
            take();
            std::this_thread::yield();
        }
        hub->withdraw(status::LossReason::unanswered_at_disconnect);
    }
}

// One worker per lane offers without pause while the test publishes new jobs (some declaring
// the old work void), repeats and withdrawals, and a pool-like thread pops candidates first and
// ordinary shares after. Every share offered comes out, is dropped or is reported lost.
TEST(HubRace, OffersPopsAndPublishesKeepTheirPromises) {
    constexpr std::uint64_t LANES = 3;
    constexpr int PUBLISHES = 200;               // a multiple of 4, see the pattern below
    constexpr std::uint64_t FINAL_OFFERS = 400;  // per lane, in the last generation
    struct Offered {
        std::uint64_t generation;
        std::uint64_t epoch;
        bool block;
        bool dropped;
    };
    struct Popped {
        Proof proof;
        Work before;  // published before the pop began
        bool asked_blocks;
    };

    hub_test::Losses losses;
    auto hub = Hub::create({0, 1, 2}, losses.observer());
    const std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> final_generation{0};  // 0 until the last job is out
    std::atomic<int> workers_left{static_cast<int>(LANES)};
    // Indexed by nonce index: each worker is its lane's only offerer, so a change of the
    // lane's dropped count across one offer tells whether that offer was dropped.
    std::array<std::vector<Offered>, LANES> offered;
    std::vector<Popped> popped;

    std::thread popper([&] {
        std::size_t cursor = 0;
        for (;;) {
            const bool workers_done = workers_left.load() == 0;
            const Work before = hub->work();
            bool asked_blocks = true;
            auto proof = hub->pop(true, cursor);
            if (!proof) {
                asked_blocks = false;
                proof = hub->pop(false, cursor);
            }
            if (proof) {
                popped.push_back({std::move(*proof), before, asked_blocks});
            } else if (workers_done && hub->queues_empty()) {
                return;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::thread> workers;
    for (std::uint64_t lane = 0; lane < LANES; ++lane) {
        workers.emplace_back([&, lane] {
            std::uint64_t final_count = 0;
            while (final_count < FINAL_OFFERS) {
                const Work work = hub->work();
                if (!work.job) {
                    std::this_thread::yield();
                    continue;
                }
                const std::uint64_t index = offered[lane].size();
                const bool block = index % 4 == 0;
                const std::uint64_t dropped_before = hub->dropped[lane].load();
                hub->offer(proof_for(work, lane, index, block), stop);
                offered[lane].push_back({work.generation, work.epoch, block,
                                         hub->dropped[lane].load() != dropped_before});
                if (work.generation == final_generation.load()) {
                    ++final_count;
                }
            }
            workers_left.fetch_sub(1);
        });
    }

    // Job id seen through work() right after each publish, by generation ("" for none).
    std::map<std::uint64_t, std::string> ids;
    Job job = sample_job();
    for (int i = 0; i < PUBLISHES; ++i) {
        switch (i % 4) {
            case 0:
            case 2:
                job.id = "job-" + std::to_string(i);
                job.clean_jobs = i % 8 == 2;
                hub->publish(job);
                break;
            case 1:
                hub->publish(job);  // a repeat: no new generation
                break;
            default:
                hub->publish(std::nullopt);
                break;
        }
        const Work work = hub->work();
        ids[work.generation] = work.job ? work.job->id : "";
        std::this_thread::sleep_for(200us);
    }
    job.id = "final";
    job.clean_jobs = false;
    hub->publish(job);
    ids[hub->work().generation] = "final";
    const std::uint64_t final_epoch = hub->work().epoch;
    final_generation.store(hub->work().generation);
    for (auto& worker : workers) {
        worker.join();
    }
    popper.join();

    EXPECT_EQ(final_generation.load(), 3u * PUBLISHES / 4 + 1);
    EXPECT_EQ(ids.size(), 3u * PUBLISHES / 4 + 1);
    EXPECT_TRUE(hub->queues_empty());

    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::array<std::array<std::optional<std::uint64_t>, 2>, LANES> last_index;
    for (const auto& p : popped) {
        const Proof& proof = p.proof;
        ASSERT_LT(proof.lane, LANES);
        const std::uint64_t index = index_of(proof.nonce);
        ASSERT_LT(index, offered[proof.lane].size());
        const Offered& offer = offered[proof.lane][index];
        SCOPED_TRACE("lane " + std::to_string(proof.lane) + " nonce " + std::to_string(index));
        EXPECT_EQ(proof.block, p.asked_blocks);
        EXPECT_EQ(proof.block, offer.block);
        EXPECT_EQ(proof.generation, offer.generation);
        EXPECT_EQ(proof.epoch, offer.epoch);
        if (proof.block) {
            EXPECT_GE(proof.epoch, p.before.epoch) << "popped a candidate of voided work";
        } else {
            EXPECT_GE(proof.generation, p.before.generation) << "popped a replaced generation";
        }
        ASSERT_TRUE(ids.contains(proof.generation));
        ASSERT_NE(proof.job, nullptr);
        EXPECT_EQ(proof.job->id, ids[proof.generation]);
        EXPECT_FALSE(offer.dropped);
        EXPECT_TRUE(seen.emplace(proof.lane, index).second) << "popped twice";
        auto& last = last_index[proof.lane][proof.block ? 1 : 0];
        if (last) {
            EXPECT_LT(*last, index) << "queue order broken";
        }
        last = index;
    }

    std::uint64_t final_popped = 0;
    for (std::uint64_t lane = 0; lane < LANES; ++lane) {
        SCOPED_TRACE("lane " + std::to_string(lane));
        std::uint64_t drops = 0;
        std::uint64_t missing = 0;
        for (std::uint64_t index = 0; index < offered[lane].size(); ++index) {
            const Offered& offer = offered[lane][index];
            if (offer.dropped) {
                ++drops;
                EXPECT_FALSE(offer.block) << "candidate " << index << " dropped";
            } else if (offer.block ? offer.epoch == final_epoch
                                   : offer.generation == final_generation.load()) {
                // Nothing replaced the last job or voided the last work, so every share of it
                // that was not dropped must have come out.
                if (seen.contains({lane, index})) {
                    ++final_popped;
                } else {
                    ++missing;
                }
            }
        }
        EXPECT_EQ(drops, hub->dropped[lane].load());
        EXPECT_EQ(missing, 0u);
    }
    EXPECT_GT(final_popped, 0u);
    std::uint64_t offered_count = 0;
    std::uint64_t dropped_count = 0;
    for (std::uint64_t lane = 0; lane < LANES; ++lane) {
        offered_count += offered[lane].size();
        dropped_count += hub->dropped[lane].load();
    }
    EXPECT_EQ(offered_count, popped.size() + dropped_count + losses.all().size());
}

}  // namespace
}  // namespace velmora_algo_tamberline::rig
