// The pool conversation against the test pool on loopback. Rules measured in seconds run on a
// virtual clock that moves only when the conversation sleeps, so "ten seconds of silence" is
// ten thousand real service iterations taking well under a second.
#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventually.hpp"
#include "protocol/job.hpp"
#include "protocol/json.hpp"
#include "protocol/submit.hpp"
#include "rig/failover.hpp"
#include "rig/messages.hpp"
#include "rig/network.hpp"
#include "rig_conversation_support.hpp"
#include "testpool/protocol.hpp"

namespace velmora_algo_tamberline::rig {
namespace {

using namespace std::chrono_literals;
using conversation_test::Line;
using conversation_test::Lines;
using conversation_test::VirtualClock;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using velmora_testpool::Event;
using velmora_testpool::ProtocolOptions;
using velmora_testpool::ProtocolPool;

// A bound against hangs, never a timing requirement.
constexpr std::chrono::milliseconds PATIENCE = 20s;

const std::string NO_ADDRESS =
    "pool: no available pool IP (DNS empty or failed IPs cooling down); reconnecting\n";

// Polls `done` every millisecond (real time) until it holds or PATIENCE runs out; for state
// that announces no change, such as the hub's.
bool poll_until(const std::function<bool()>& done) {
    return velmora_test::eventually(done, PATIENCE);
}

// One run of the conversation on its own thread, as the program's main thread would run it.
struct Rig {
    // `real_pause`: real time per virtual sleep; longer for tests whose own steps must finish
    // before the job grows stale.
    explicit Rig(std::vector<std::uint64_t> gpus = {0, 2},
                 std::chrono::microseconds real_pause = 20us)
        : clock(std::make_shared<VirtualClock>(real_pause)), hub(Hub::create(std::move(gpus))) {
        // A constant random source makes every back-off and cooldown the shortest one.
        options.random = [] { return std::uint64_t{0}; };
    }
    ~Rig() { finish(); }

    // Seams (clock hooks, line hook, resolver, random) must be set before this.
    void start(const std::string& url, bool debug = false) {
        settings.pool = url;
        settings.wallet = "W";
        settings.worker = "K";
        settings.debug = debug;
        if (!options.clock) {
            options.clock = clock;
        }
        options.console = lines.console();
        // Set from the console sink, on the conversation's thread: the run stops right after
        // the line, before any reconnect can change what the test looks at.
        lines.on_line = [this, user = std::move(lines.on_line)](const Line& line) {
            if (user) {
                user(line);
            }
            if (stop_on_error && line.error) {
                stop.store(true);
            }
        };
        thread = std::thread([this] {
            result = network(settings, *hub, stop, options);
            returned.store(true);
        });
    }

    void finish() {
        stop.store(true);
        if (thread.joinable()) {
            thread.join();
        }
    }

    // With stop_on_error: waits for the run to end and returns its one error line.
    std::string first_error() {
        EXPECT_TRUE(stop_on_error);
        poll_until([this] { return returned.load(); });
        finish();
        const auto errors = lines.texts(true);
        EXPECT_EQ(errors.size(), 1U);
        return errors.empty() ? "" : errors.front();
    }

    std::shared_ptr<VirtualClock> clock;
    Lines lines{*clock};
    std::shared_ptr<Hub> hub;
    std::atomic<bool> stop{false};
    bool stop_on_error = false;
    NetworkSettings settings;
    NetworkOptions options;
    std::thread thread;
    std::atomic<bool> returned{false};
    std::optional<velmora_runtime::Result<void>> result;
};

std::unique_ptr<ProtocolPool> start_pool(Rig& rig, ProtocolOptions options = {}) {
    options.transport.clock = [clock = rig.clock] { return clock->now(); };
    auto pool = ProtocolPool::start(std::move(options));
    if (!pool) {
        ADD_FAILURE() << pool.error().chain();
        std::abort();
    }
    return std::move(*pool);
}

std::string pool_address(ProtocolPool& pool) {
    return fmt::format("127.0.0.1:{}", pool.transport().port());
}

// Ends the run before the test's other locals go, even when an assertion returns early: the
// conversation's hooks point at them.
struct StopAtExit {
    Rig& rig;
    ~StopAtExit() { rig.finish(); }
};

bool wait_for_job(Rig& rig, const std::string& id) {
    return poll_until([&] {
        const auto job = rig.hub->work().job;
        return job && job->id == id;
    });
}

// Received requests of one connection, in arrival order.
std::vector<Event> requests(const velmora_testpool::Log& log, std::size_t connection = 0) {
    std::vector<Event> out;
    for (const auto& event : log.events) {
        if (event.kind == Event::Kind::received && event.connection == connection) {
            out.push_back(event);
        }
    }
    return out;
}

std::size_t count_method(const velmora_testpool::Log& log, const std::string& method) {
    return std::count_if(log.events.begin(), log.events.end(), [&](const Event& event) {
        return event.kind == Event::Kind::received && event.method == method;
    });
}

// A resolver that notes the (virtual) time of every connect attempt.
struct AttemptLog {
    transport::Resolver resolver(std::shared_ptr<Clock> clock) {
        return [this, clock, real = transport::system_resolver()](
                   const std::string& host, std::uint16_t port, const std::atomic<bool>& stop) {
            {
                std::lock_guard lock(mutex);
                times.push_back(clock->now());
            }
            return real(host, port, stop);
        };
    }
    std::vector<Instant> snapshot() const {
        std::lock_guard lock(mutex);
        return times;
    }
    std::vector<std::chrono::milliseconds> gaps() const {
        const auto all = snapshot();
        std::vector<std::chrono::milliseconds> out;
        for (std::size_t i = 1; i < all.size(); ++i) {
            out.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(all[i] - all[i - 1]));
        }
        return out;
    }
    mutable std::mutex mutex;
    std::vector<Instant> times;
};

TEST(NetworkTest, StopSetBeforeTheCallReturnsWithoutConnecting) {
    Rig rig;
    auto pool = start_pool(rig);
    rig.stop.store(true);
    rig.start(pool->url(), true);
    rig.finish();
    ASSERT_TRUE(rig.result.has_value());
    EXPECT_TRUE(rig.result->has_value());
    EXPECT_EQ(pool->transport().record().accepted, 0U);
    EXPECT_THAT(rig.lines.all(), IsEmpty());
    EXPECT_EQ(rig.hub->work().generation, 0U);
}

TEST(NetworkTest, SubscribesMinesAndClosesOnStop) {
    Rig rig;
    auto pool = start_pool(rig);
    rig.start(pool->url("/mine"), true);
    ASSERT_TRUE(wait_for_job(rig, "job-1"));
    // A ping is answered while mining.
    pool->transport().send_ping();
    ASSERT_TRUE(pool->transport().wait_for(
        [](const velmora_testpool::Record& r) { return r.connections.at(0).pongs == 1; },
        PATIENCE));
    rig.finish();

    ASSERT_TRUE(rig.result.has_value());
    EXPECT_TRUE(rig.result->has_value());
    const auto log = pool->log();
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(
        log.events[0].text,
        R"({"id":1,"method":"mining.subscribe","params":{"gpus":[0,2],"wallet":"W","worker":"K"}})");
    EXPECT_EQ(
        rig.lines.all().at(0).text,
        fmt::format("pool: connected to {}; 2 GPUs share one connection\n", pool_address(*pool)));
    EXPECT_THAT(rig.lines.texts(true), IsEmpty());
    // The stop sends a close frame and leaves the GPUs idle.
    ASSERT_TRUE(pool->transport().wait_for(
        [](const velmora_testpool::Record& r) { return r.connections.at(0).close_frame; },
        PATIENCE));
    EXPECT_EQ(pool->transport().record().connections.size(), 1U);
    EXPECT_EQ(pool->transport().record().connections[0].target, "/mine");
    EXPECT_EQ(rig.hub->work().job, nullptr);
}

TEST(NetworkTest, SubscriptionFailuresEndTheConnection) {
    using velmora_testpool::SubscribeAnswer;
    const std::string tail = "; reconnecting\n";
    const struct {
        const char* name;
        SubscribeAnswer answer;
        std::string line;
    } cases[] = {
        {"other protocol", SubscribeAnswer::other_protocol,
         R"(pool: pool needs rig protocol v2; subscription failed: {"error":null,"id":1,"result":{"gpus":[0,2],"noncePartition":"equal-v1","protocol":"tamberline-pool/1"}})" +
             tail},
        {"other partition", SubscribeAnswer::other_partition,
         R"(pool: pool needs rig protocol v2; subscription failed: {"error":null,"id":1,"result":{"gpus":[0,2],"noncePartition":"interleaved-v1","protocol":"tamberline-pool/2"}})" +
             tail},
        {"reordered gpus", SubscribeAnswer::reordered_gpus,
         R"(pool: pool needs rig protocol v2; subscription failed: {"error":null,"id":1,"result":{"gpus":[2,0],"noncePartition":"equal-v1","protocol":"tamberline-pool/2"}})" +
             tail},
        {"gpus as floats", SubscribeAnswer::float_gpus,
         R"(pool: pool needs rig protocol v2; subscription failed: {"error":null,"id":1,"result":{"gpus":[0.0,2.0],"noncePartition":"equal-v1","protocol":"tamberline-pool/2"}})" +
             tail},
        {"job before the answer", SubscribeAnswer::withhold,
         "pool: job before subscription acknowledgment" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ProtocolOptions options;
        options.subscribe = c.answer;
        auto pool = start_pool(rig, options);
        rig.stop_on_error = true;
        rig.start(pool->url());
        if (c.answer == SubscribeAnswer::withhold) {
            ASSERT_TRUE(pool->wait_for(
                [](const velmora_testpool::Log& log) { return !log.events.empty(); }, PATIENCE));
            pool->deal_job();
        }
        EXPECT_EQ(rig.first_error(), c.line);
        EXPECT_TRUE(rig.result.has_value() && rig.result->has_value());
        EXPECT_EQ(rig.hub->work().job, nullptr);
        EXPECT_EQ(pool->summary().accepted + pool->summary().rejected, 0U);
    }
}

TEST(NetworkTest, AHugeRefusedAnswerIsCutAndEscapedInTheReconnectLine) {
    Rig rig;
    ProtocolOptions options;
    options.subscribe = velmora_testpool::SubscribeAnswer::withhold;
    auto pool = start_pool(rig, options);
    rig.stop_on_error = true;
    rig.start(pool->url());
    ASSERT_TRUE(pool->wait_for([](const velmora_testpool::Log& log) { return !log.events.empty(); },
                               PATIENCE));
    pool->transport().send_text(R"({"id":1,"result":{"protocol":"\u009b2J)" +
                                std::string(16000, 'x') + R"("}})");
    const std::string line = rig.first_error();
    EXPECT_THAT(line, StartsWith("pool: pool needs rig protocol v2; subscription failed: "
                                 "{\"id\":1,\"result\":{\"protocol\":\"\\u{009b}2Jxxx"));
    EXPECT_THAT(line, testing::EndsWith(" more bytes]; reconnecting\n"));
    EXPECT_LT(line.size(), 600U);
}

TEST(NetworkTest, UnansweredRequestsTimeOutAfterTenSeconds) {
    using velmora_testpool::JobAnswer;
    using velmora_testpool::SubscribeAnswer;
    const struct {
        const char* name;
        SubscribeAnswer subscribe;
        std::size_t job_requests;       // how many the pool receives in all
        Duration silence_from_connect;  // when the unanswered request left
    } cases[] = {
        {"subscription never answered", SubscribeAnswer::withhold, 0, 0s},
        // No job comes; the one job request at 6 s is never answered, and no second one is
        // sent while it is pending.
        {"job request never answered", SubscribeAnswer::correct, 1, 6s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ProtocolOptions options;
        options.subscribe = c.subscribe;
        options.job_on_subscribe = false;
        options.job_answer = JobAnswer::withhold;
        auto pool = start_pool(rig, options);
        rig.stop_on_error = true;
        rig.start(pool->url(), true);
        EXPECT_EQ(rig.first_error(), "pool: pool acknowledgment timeout; reconnecting\n");
        const auto lines = rig.lines.all();
        ASSERT_GE(lines.size(), 2U);
        // The connect line is written just before the subscription leaves, on the same tick.
        const Instant connected = lines.at(0).at;
        const Instant ended = std::find_if(lines.begin(), lines.end(), [](const Line& line) {
                                  return line.error;
                              })->at;
        const Duration silence = ended - (connected + c.silence_from_connect);
        EXPECT_GT(silence, 10s);
        EXPECT_LE(silence, 10s + 2ms);
        EXPECT_EQ(count_method(pool->log(), "mining.get_job"), c.job_requests);
    }
}

TEST(NetworkTest, JobRequestsFollowTheSixAndThreeSecondRules) {
    using velmora_testpool::JobAnswer;
    Rig rig;
    ProtocolOptions options;
    options.job_on_subscribe = false;
    options.job_answer = JobAnswer::error;
    auto pool = start_pool(rig, options);
    rig.start(pool->url(), true);
    // Three refusals, then jobs.
    ASSERT_TRUE(pool->wait_for(
        [](const velmora_testpool::Log& log) { return count_method(log, "mining.get_job") >= 3; },
        PATIENCE));
    pool->set_job_answer(JobAnswer::job);
    // Wait for the request that follows the first job answer.
    ASSERT_TRUE(pool->wait_for(
        [](const velmora_testpool::Log& log) {
            bool job_answered = false;
            for (const auto& event : log.events) {
                // A job answer (the subscription's answer also carries a null error).
                if (event.kind == Event::Kind::sent && event.id != 1U &&
                    event.text.find("\"error\":null") != std::string::npos) {
                    job_answered = true;
                } else if (job_answered && event.method == "mining.get_job") {
                    return true;
                }
            }
            return false;
        },
        PATIENCE));
    rig.finish();

    // Replay the rules on the pool's log: each request is due at max(last job + 6 s, last
    // request + 3 s) and is sent on the first service tick at or after that.
    const Instant connected = rig.lines.all().at(0).at;
    Instant last_job = connected;
    Instant last_request = connected;
    bool job_seen = false;
    std::size_t checked = 0;
    const auto log = pool->log();
    for (std::size_t i = 0; i < log.events.size(); ++i) {
        const auto& event = log.events[i];
        if (event.kind != Event::Kind::received || event.method != "mining.get_job") {
            continue;
        }
        SCOPED_TRACE(fmt::format("job request {}", checked + 1));
        const Instant due = std::max(last_job + 6s, last_request + 3s);
        EXPECT_GE(event.at, due);
        EXPECT_LE(event.at, due + 300ms);
        ++checked;
        if (job_seen) {
            break;
        }
        // The client sent it at `due` exactly (its ticks are whole milliseconds).
        last_request = due;
        const auto& answer = log.events.at(i + 1);
        ASSERT_EQ(answer.kind, Event::Kind::sent);
        if (answer.text.find("\"error\":null") != std::string::npos) {
            // The job is published when the answer is read: no earlier than it was sent.
            last_job = answer.at;
            job_seen = true;
        }
    }
    EXPECT_GE(checked, 5U);
    EXPECT_TRUE(job_seen);
}

TEST(NetworkTest, JobsDealtOnACadenceNeedNoRequests) {
    Rig rig;
    ProtocolOptions options;
    options.job_cadence = 4s;
    auto pool = start_pool(rig, options);
    rig.start(pool->url());
    // Every 4 s a fresh job arrives, so the 6 s job-request rule never fires.
    ASSERT_TRUE(wait_for_job(rig, "job-4"));
    rig.finish();
    const auto log = pool->log();
    EXPECT_EQ(count_method(log, "mining.get_job"), 0U);
    std::vector<std::string> dealt;
    for (const auto& event : log.events) {
        if (event.kind == Event::Kind::sent && event.method == "mining.notify") {
            dealt.push_back(event.text.substr(0, event.text.find(",\"miner\"")));
        }
    }
    ASSERT_GE(dealt.size(), 4U);
    EXPECT_THAT(dealt[3], HasSubstr("\"id\":\"job-4\""));
}

TEST(NetworkTest, PausePrintsOncePerReasonAndCancelIsQuiet) {
    Rig rig({0, 2}, 200us);
    auto pool = start_pool(rig);
    rig.start(pool->url());
    ASSERT_TRUE(wait_for_job(rig, "job-1"));
    pool->pause("maintenance");
    pool->pause("maintenance");
    pool->cancel("rebalancing");
    pool->deal_job();
    pool->pause("maintenance");
    pool->pause("end");
    ASSERT_TRUE(rig.lines.wait_for_text(false, "pool: paused \"end\"\n", PATIENCE));
    EXPECT_THAT(rig.lines.texts(false, "pool: paused"),
                ElementsAre("pool: paused \"maintenance\"\n", "pool: paused \"maintenance\"\n",
                            "pool: paused \"end\"\n"));
    EXPECT_EQ(rig.hub->work().job, nullptr);
    EXPECT_THAT(rig.lines.texts(true), IsEmpty());
}

// A nonce of the current job whose hash falls into [low, high).
std::optional<protocol::Uint256> nonce_hashing_into(const protocol::Job& job,
                                                    const protocol::Uint256& low,
                                                    const protocol::Uint256& high) {
    for (std::uint32_t n = 0; n < 1000; ++n) {
        protocol::Uint256 nonce{};
        nonce[30] = static_cast<std::uint8_t>(n >> 8);
        nonce[31] = static_cast<std::uint8_t>(n);
        const auto digest = protocol::Job::hash(job, nonce);
        if (!protocol::below(digest, low) && protocol::below(digest, high)) {
            return nonce;
        }
    }
    return std::nullopt;
}

protocol::Uint256 power_of_two(unsigned exponent) {
    protocol::Uint256 value{};
    value[31 - exponent / 8] = static_cast<std::uint8_t>(1U << (exponent % 8));
    return value;
}

TEST(NetworkTest, ShareAnswersArePrintedWithTheDeviceOrdinal) {
    Rig rig({0, 2}, 200us);
    ProtocolOptions options;
    options.job.nonce_start = {};
    options.job.nonce_end = {};
    options.job.nonce_end[30] = 0x03;
    options.job.nonce_end[31] = 0xE7;  // 999
    options.job.share_target = power_of_two(255);
    options.job.target = power_of_two(254);
    auto pool = start_pool(rig, options);
    rig.start(pool->url());
    ASSERT_TRUE(wait_for_job(rig, "job-1"));
    const Work work = rig.hub->work();
    const protocol::Uint256 zero{};
    const protocol::Uint256 all_ones = [] {
        protocol::Uint256 value;
        value.fill(0xFF);
        return value;
    }();
    const auto plain = nonce_hashing_into(*work.job, power_of_two(254), power_of_two(255));
    const auto candidate = nonce_hashing_into(*work.job, zero, power_of_two(254));
    const auto weak = nonce_hashing_into(*work.job, power_of_two(255), all_ones);
    ASSERT_TRUE(plain && candidate && weak);
    protocol::Uint256 outside{};
    outside[30] = 0x03;
    outside[31] = 0xE8;  // 1000

    const std::atomic<bool> keep{false};
    const auto offer = [&](std::uint64_t lane, const protocol::Uint256& nonce, bool block) {
        rig.hub->offer(Proof{work.job, work.generation, lane, nonce, block, work.epoch}, keep);
    };
    // The answers' lines: those of the GPUs, not the pool's own.
    const auto wait_lines = [&](std::size_t count) {
        return rig.lines.wait_for(
            [count](const std::vector<Line>& all) {
                return static_cast<std::size_t>(
                           std::count_if(all.begin(), all.end(), [](const Line& line) {
                               return line.text.starts_with("GPU ");
                           })) >= count;
            },
            PATIENCE);
    };
    offer(1, *plain, false);
    ASSERT_TRUE(poll_until([&] { return rig.hub->accepted[1].load() == 1; }));
    offer(1, *candidate, true);
    ASSERT_TRUE(wait_lines(1));
    offer(1, *weak, false);
    ASSERT_TRUE(wait_lines(2));
    offer(1, outside, false);
    ASSERT_TRUE(wait_lines(3));
    offer(1, *plain, false);
    ASSERT_TRUE(wait_lines(4));
    // An answer without an "error" member, written by hand.
    pool->set_share_answer(velmora_testpool::ShareAnswer::withhold);
    offer(0, *candidate, true);
    ASSERT_TRUE(pool->wait_for(
        [](const velmora_testpool::Log& log) { return log.shares.size() == 6; }, PATIENCE));
    pool->transport().send_text(
        fmt::format(R"({{"id":{},"result":{{"accepted":false}}}})", pool->log().shares[5].id));
    ASSERT_TRUE(wait_lines(5));

    EXPECT_THAT(rig.lines.texts(false, "GPU "),
                ElementsAre("GPU 2: durable accepted 2; candidate=true\n"));
    EXPECT_THAT(rig.lines.texts(true),
                ElementsAre("GPU 2: rejected \"low difficulty share\"\n",
                            "GPU 2: rejected \"nonce out of range\"\n",
                            "GPU 2: rejected \"duplicate share\"\n", "GPU 0: rejected null\n"));
    EXPECT_EQ(rig.hub->accepted[1].load(), 2U);
    EXPECT_EQ(rig.hub->accepted[0].load(), 0U);
    std::vector<std::optional<std::uint64_t>> gpus;
    for (const auto& share : pool->log().shares) {
        gpus.push_back(share.gpu);
    }
    EXPECT_THAT(gpus, ElementsAre(2, 2, 2, 2, 2, 0));
}

// Requests of the pool's log with the answers to them, for the flow-control checks.
struct Exchange {
    std::string method;
    std::uint64_t id = 0;
    Instant at;
    std::size_t received = 0;             // position in the log
    std::optional<std::size_t> answered;  // position of the answer in the log
    std::optional<std::string> nonce;     // shares only
    std::optional<std::uint64_t> gpu;
};

std::vector<Exchange> exchanges(const velmora_testpool::Log& log) {
    std::vector<Exchange> out;
    for (std::size_t i = 0; i < log.events.size(); ++i) {
        const auto& event = log.events[i];
        if (event.kind == Event::Kind::received && event.id) {
            out.push_back(Exchange{event.method, *event.id, event.at, i, {}, {}, {}});
        } else if (event.kind == Event::Kind::sent && event.id) {
            for (auto& exchange : out) {
                if (exchange.id == *event.id && !exchange.answered) {
                    exchange.answered = i;
                }
            }
        }
    }
    std::size_t share = 0;
    for (auto& exchange : out) {
        if (exchange.method == "mining.submit" && share < log.shares.size()) {
            exchange.nonce = log.shares[share].nonce;
            exchange.gpu = log.shares[share].gpu;
            ++share;
        }
    }
    return out;
}

// A stop takes in the answers to the shares already sent, for a moment: what the pool accepted
// is counted as the pool counts it. An answer later than that is lost to the stop.
TEST(NetworkTest, AStopWaitsBrieflyForTheAnswersToSharesAlreadySent) {
    const struct {
        const char* name;
        std::chrono::milliseconds answer_delay;
        std::uint64_t accepted;
    } cases[] = {
        {"answered during the wait", 200ms, 1},
        {"answered too late", 2000ms, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({0, 2}, 200us);
        std::vector<Loss> losses;
        std::mutex losses_mutex;
        rig.hub = Hub::create({0, 2}, [&](const Loss& loss) {
            const std::lock_guard lock(losses_mutex);
            losses.push_back(loss);
        });
        ProtocolOptions options;
        options.job.share_target = power_of_two(255);
        options.answer_delay = c.answer_delay;
        auto pool = start_pool(rig, options);
        const StopAtExit stop_at_exit{rig};
        rig.start(pool->url());
        ASSERT_TRUE(wait_for_job(rig, "job-1"));
        const Work work = rig.hub->work();
        const auto share = nonce_hashing_into(*work.job, {}, power_of_two(255));
        ASSERT_TRUE(share);
        const std::atomic<bool> keep{false};
        rig.hub->offer(Proof{work.job, work.generation, 1, *share, false, work.epoch}, keep);
        ASSERT_TRUE(pool->wait_for(
            [](const velmora_testpool::Log& log) { return log.shares.size() == 1; }, PATIENCE));
        rig.finish();
        EXPECT_EQ(rig.hub->accepted[1].load(), c.accepted);
        const std::lock_guard lock(losses_mutex);
        EXPECT_EQ(losses.size(), 1 - c.accepted);
        if (!losses.empty()) {
            EXPECT_EQ(losses.front().reason, status::LossReason::discarded_at_stop);
        }
        EXPECT_TRUE(pool->transport().wait_for(
            [](const velmora_testpool::Record& r) { return r.connections.at(0).close_frame; },
            PATIENCE))
            << "the connection still ends orderly";
    }
}

// Every connection the pool accepts is said, not only seen in the rates.
TEST(NetworkTest, EachAcceptedSubscriptionSaysWhereTheRigMines) {
    Rig rig;
    auto pool = start_pool(rig);
    const StopAtExit stop_at_exit{rig};
    rig.start(pool->url());
    ASSERT_TRUE(wait_for_job(rig, "job-1"));
    pool->transport().send_close();
    const std::string line =
        fmt::format("pool: subscribed at {} ({}) as K\n", pool->url(), pool_address(*pool));
    ASSERT_TRUE(rig.lines.wait_for(
        [&](const std::vector<Line>& all) {
            return std::count_if(all.begin(), all.end(),
                                 [&](const Line& each) { return each.text == line; }) == 2;
        },
        PATIENCE));
}

TEST(NetworkTest, FloodOfSharesStaysWithinTheFlowControlLimits) {
    constexpr std::uint64_t LANES = 3;
    // Per lane; together the block candidates overfill the send window.
    constexpr std::uint64_t BLOCKS = 10;
    constexpr std::uint64_t ORDINARY = 10;
    constexpr std::size_t TOTAL = LANES * (BLOCKS + ORDINARY);

    Rig rig({0, 2, 5});
    ProtocolOptions options;
    options.answer_delay = 20ms;
    options.job.share_target.fill(0xFF);
    auto pool = start_pool(rig, options);

    std::atomic<std::size_t> submits{0};
    rig.lines.on_line = [&](const Line& line) {
        if (line.text.starts_with("submit ")) {
            submits.fetch_add(1);
        }
    };
    std::set<std::string> block_nonces;
    bool offered = false;
    const std::atomic<bool> keep{false};
    // Runs between service iterations: the virtual clock moves only once the pool has read
    // every request sent so far (so its arrival times are the send times), and the flood is
    // queued in one go before the conversation can take any of it.
    rig.clock->on_sleep = [&](Duration) {
        pool->wait_for(
            [&](const velmora_testpool::Log& log) {
                return requests(log).size() >= 1 + submits.load();
            },
            2s);
        const Work work = rig.hub->work();
        if (offered || !work.job) {
            return;
        }
        offered = true;
        std::uint8_t index = 1;
        for (std::uint64_t lane = 0; lane < LANES; ++lane) {
            for (std::uint64_t i = 0; i < BLOCKS + ORDINARY; ++i, ++index) {
                protocol::Uint256 nonce{};
                nonce[31] = index;
                const bool block = i < BLOCKS;
                if (block) {
                    block_nonces.insert(protocol::to_hex(nonce));
                }
                rig.hub->offer(Proof{work.job, work.generation, lane, nonce, block, work.epoch},
                               keep);
            }
        }
    };
    const StopAtExit stop_at_exit{rig};
    rig.start(pool->url(), true);
    ASSERT_TRUE(pool->wait_for(
        [&](const velmora_testpool::Log& log) { return log.shares.size() == TOTAL; }, PATIENCE));
    ASSERT_TRUE(poll_until([&] {
        std::uint64_t sum = 0;
        for (const auto& count : rig.hub->accepted) {
            sum += count.load();
        }
        return sum == TOTAL;
    }));
    rig.finish();

    const auto log = pool->log();
    const auto all = exchanges(log);
    EXPECT_EQ(count_method(log, "mining.get_job"), 0U);  // the job stayed fresh throughout
    ASSERT_EQ(all.size(), 1 + TOTAL);
    EXPECT_EQ(all[0].method, "mining.subscribe");

    // Block candidates first, taken from the lanes in turn.
    for (std::size_t i = 1; i <= TOTAL; ++i) {
        SCOPED_TRACE(fmt::format("share {}", i));
        const bool block = i <= LANES * BLOCKS;
        EXPECT_EQ(block_nonces.count(*all[i].nonce), block ? 1U : 0U);
        if (block) {
            const std::uint64_t ordinals[] = {0, 2, 5};
            EXPECT_EQ(all[i].gpu, ordinals[(i - 1) % LANES]);
        }
    }

    std::size_t most_unanswered = 0;
    bool window_filled = false;
    for (std::size_t r = 0; r < all.size(); ++r) {
        SCOPED_TRACE(fmt::format("request {}", r));
        std::size_t unanswered = 0;  // earlier requests not answered when this one arrived
        std::size_t in_window = 0;   // earlier requests less than 1 s before this one
        for (std::size_t e = 0; e < r; ++e) {
            if (!all[e].answered || *all[e].answered > all[r].received) {
                ++unanswered;
            }
            if (all[r].at - all[e].at < 1s) {
                ++in_window;
            }
        }
        EXPECT_LT(unanswered, 4U);
        EXPECT_LT(in_window, 28U);
        most_unanswered = std::max(most_unanswered, unanswered + 1);
        window_filled = window_filled || in_window + 1 == 28;
        if (r > LANES * BLOCKS) {  // an ordinary share
            EXPECT_LE(unanswered, 1U);
            EXPECT_LT(in_window, 20U);
        }
    }
    // The limits were reached, so the checks above tested them.
    EXPECT_EQ(most_unanswered, 4U);
    EXPECT_TRUE(window_filled);

    // The debug line of every share is the text the pool received.
    std::vector<std::string> submitted;
    for (const auto& text : rig.lines.texts(false)) {
        if (text.starts_with("submit ")) {
            submitted.push_back(text.substr(7, text.size() - 8));
        }
    }
    std::vector<std::string> received;
    for (const auto& event : requests(log)) {
        if (event.method == "mining.submit") {
            received.push_back(event.text);
        }
    }
    EXPECT_EQ(submitted, received);
}

TEST(NetworkTest, ExhaustedRangeEndsTheConnection) {
    Rig rig;
    auto pool = start_pool(rig);
    rig.stop_on_error = true;
    rig.start(pool->url());
    ASSERT_TRUE(wait_for_job(rig, "job-1"));
    // The workers' part: both slices used up, nothing queued.
    rig.hub->mark_exhausted(0, rig.hub->work().generation);
    rig.hub->mark_exhausted(1, rig.hub->work().generation);
    EXPECT_EQ(rig.first_error(), "pool: nonce range exhausted; reconnecting\n");
    EXPECT_EQ(rig.hub->work().job, nullptr);
}

TEST(NetworkTest, ConnectionEndingsAreReportedAndIdleTheGpus) {
    enum Ending { close_frame, garbage, dropped, bad_job, oversize };
    const struct {
        const char* name;
        Ending ending;
        std::string prefix;
    } cases[] = {
        {"close frame", close_frame, "pool: pool closed connection; reconnecting\n"},
        {"not JSON", garbage, "pool: [json.exception.parse_error.101] parse error"},
        {"TCP dropped", dropped, "pool: End of file; reconnecting\n"},
        {"job the parser refuses", bad_job, "pool: invalid targets; reconnecting\n"},
        {"message over 16 KiB", oversize,
         "pool: The WebSocket message exceeded the locally configured limit; reconnecting\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto pool = start_pool(rig);
        rig.stop_on_error = true;
        rig.start(pool->url());
        ASSERT_TRUE(wait_for_job(rig, "job-1"));
        auto& transport = pool->transport();
        switch (c.ending) {
            case close_frame:
                transport.send_close();
                break;
            case garbage:
                transport.send_text("{\"method\":mining.notify}");
                break;
            case dropped:
                transport.drop();
                break;
            case bad_job: {
                auto job = velmora_testpool::default_job();
                job.target = {};
                pool->set_job(job);
                pool->deal_job();
                break;
            }
            case oversize:
                transport.send_text(std::string(16385, ' ') + "{}");
                break;
        }
        const std::string line = rig.first_error();
        EXPECT_THAT(line, StartsWith(c.prefix));
        EXPECT_THAT(line, testing::EndsWith("; reconnecting\n"));
        EXPECT_GT(line.size(), std::string("pool: ; reconnecting\n").size());
        EXPECT_EQ(rig.hub->work().job, nullptr);
    }
}

TEST(NetworkTest, BackOffDoublesAndAFailedAddressCoolsDown) {
    Rig rig;
    auto pool = start_pool(rig);
    pool->transport().admit(velmora_testpool::Admission::refuse);
    AttemptLog attempts;
    rig.options.resolver = attempts.resolver(rig.clock);
    const StopAtExit stop_at_exit{rig};
    rig.start(pool->url());
    ASSERT_TRUE(
        rig.lines.wait_for([](const std::vector<Line>& all) { return all.size() >= 8; }, PATIENCE));
    rig.finish();

    // The shortest delays (the random source gives 0): 0.5 s doubling up to 15 s.
    const auto gaps = attempts.gaps();
    ASSERT_GE(gaps.size(), 7U);
    EXPECT_THAT(std::vector(gaps.begin(), gaps.begin() + 7),
                ElementsAre(500ms, 1000ms, 2000ms, 4000ms, 8000ms, 15000ms, 15000ms));
    // At 0 s the address fails and cools down for 5 s; at 7.5 s it fails again (10 s), at
    // 30.5 s again (20 s); in between the book has no address to offer.
    const std::string endpoint = fmt::format("pool: pool endpoint {}: ", pool_address(*pool));
    const auto errors = rig.lines.texts(true);
    ASSERT_GE(errors.size(), 8U);
    for (std::size_t i : {0, 4, 6}) {
        SCOPED_TRACE(i);
        EXPECT_THAT(errors[i], StartsWith(endpoint));
    }
    for (std::size_t i : {1, 2, 3, 5, 7}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(errors[i], NO_ADDRESS);
    }
    EXPECT_EQ(pool->transport().record().connections.size(), 0U);
}

TEST(NetworkTest, ConnectionOfThirtySecondsResetsTheBackOff) {
    Rig rig;
    auto pool = start_pool(rig);
    auto& transport = pool->transport();
    transport.admit(velmora_testpool::Admission::refuse);
    AttemptLog attempts;
    rig.options.resolver = attempts.resolver(rig.clock);
    // One failure puts the address into cooldown; it is admitted again before that ends.
    rig.lines.on_line = [&transport](const Line&) {
        transport.admit(velmora_testpool::Admission::websocket);
    };
    const StopAtExit stop_at_exit{rig};
    rig.start(pool->url());
    // Attempts at 0, 0.5, 1.5 and 3.5 s fail; at 7.5 s the back-off counter stands at 16.
    ASSERT_TRUE(wait_for_job(rig, "job-1"));
    ASSERT_EQ(attempts.snapshot().size(), 5U);
    rig.clock->advance(30s);
    // The stale job is withdrawn and a job request brings the next one.
    ASSERT_TRUE(wait_for_job(rig, "job-2"));
    transport.send_close();
    ASSERT_TRUE(
        rig.lines.wait_for_text(true, "pool: pool closed connection; reconnecting\n", PATIENCE));
    // Reconnected after the fresh cooldown (5 s, not the 10 s of a second strike) and the
    // restarted back-off: 0.5, 1, 2, 4 s.
    ASSERT_TRUE(transport.wait_for(
        [](const velmora_testpool::Record& r) { return r.connections.size() == 2; }, PATIENCE));
    rig.finish();

    const Instant closed = [&] {
        for (const auto& line : rig.lines.all()) {
            if (line.text == "pool: pool closed connection; reconnecting\n") {
                return line.at;
            }
        }
        return Instant{};
    }();
    const auto times = attempts.snapshot();
    ASSERT_EQ(times.size(), 9U);
    std::vector<Duration> after_close;
    for (std::size_t i = 5; i < times.size(); ++i) {
        after_close.push_back(times[i] - closed);
    }
    EXPECT_THAT(after_close, ElementsAre(500ms, 1500ms, 3500ms, 7500ms));
    const auto errors = rig.lines.texts(true);
    EXPECT_THAT(std::vector(errors.end() - 3, errors.end()),
                ElementsAre(NO_ADDRESS, NO_ADDRESS, NO_ADDRESS));
}

// A pool that floods the miner with messages it must read and ignore: the conversation keeps
// submitting shares and getting their answers, and a stop still ends it.
TEST(NetworkTest, AFloodNeitherFreezesNorStarvesTheConversation) {
    for (const auto flood : {velmora_testpool::Flood::small, velmora_testpool::Flood::maximum}) {
        SCOPED_TRACE(flood == velmora_testpool::Flood::small ? "small" : "maximum");
        Rig rig;
        ProtocolOptions options;
        options.job.share_target.fill(0xFF);  // every nonce is a share
        options.job.target = power_of_two(200);
        options.flood = flood;
        auto pool = start_pool(rig, options);
        rig.start(pool->url());
        ASSERT_TRUE(wait_for_job(rig, "job-1"));
        ASSERT_TRUE(poll_until([&] { return pool->summary().flood_messages > 100; }));
        const Work work = rig.hub->work();
        const std::atomic<bool> keep{false};
        for (std::uint8_t i = 1; i <= 5; ++i) {
            protocol::Uint256 nonce = work.job->nonce_start;
            nonce[31] = i;
            rig.hub->offer(Proof{work.job, work.generation, 0, nonce, false, work.epoch}, keep);
        }
        EXPECT_TRUE(poll_until([&] { return rig.hub->accepted[0].load() == 5; }))
            << "the shares were answered during the flood";
        rig.stop.store(true);
        EXPECT_TRUE(poll_until([&] { return rig.returned.load(); }));
        rig.finish();
        EXPECT_TRUE(rig.lines.texts(true).empty()) << "nothing in a flood of ignorable messages "
                                                      "is an error";
    }
}

// The primary goes away: after two failed attempts the miner mines on the backup; once the
// primary is back, a trial subscription finds it and the miner returns to it.
TEST(NetworkTest, FailsOverToTheBackupAndReturnsToThePrimary) {
    Rig rig;
    ProtocolOptions easy;
    easy.job.share_target.fill(0xFF);  // every nonce is a share
    easy.job.target = power_of_two(200);
    auto primary = start_pool(rig, easy);
    const std::uint16_t primary_port = primary->transport().port();
    const std::string primary_url = primary->url();
    auto backup = start_pool(rig, easy);
    rig.settings.backup_pools = {backup->url()};
    rig.settings.failover_after = 2;
    rig.settings.primary_retry = 2s;
    rig.start(primary_url);
    const StopAtExit stop_at_exit{rig};
    ASSERT_TRUE(wait_for_job(rig, "job-1"));

    primary.reset();  // killed: its port now refuses connections
    ASSERT_TRUE(rig.lines.wait_for(
        [](const std::vector<Line>& all) {
            return std::any_of(all.begin(), all.end(), [](const Line& line) {
                return line.text.find("; moving to ") != std::string::npos;
            });
        },
        PATIENCE));
    ASSERT_TRUE(backup->wait_for(
        [](const velmora_testpool::Log& log) { return count_method(log, "mining.subscribe") >= 1; },
        PATIENCE));
    ASSERT_TRUE(poll_until([&] { return rig.hub->work().job != nullptr; }));
    // Shares go on, to the backup.
    const Work work = rig.hub->work();
    const std::atomic<bool> keep{false};
    protocol::Uint256 nonce = work.job->nonce_start;
    nonce[31] ^= 0x01;
    rig.hub->offer(Proof{work.job, work.generation, 0, nonce, false, work.epoch}, keep);
    ASSERT_TRUE(backup->wait_for(
        [](const velmora_testpool::Log& log) { return log.shares.size() == 1; }, PATIENCE));
    EXPECT_EQ(backup->log().shares[0].verdict, velmora_testpool::Verdict::accepted);

    // The primary comes back on its old port.
    ProtocolOptions restored = easy;
    restored.transport.port = primary_port;
    primary = start_pool(rig, restored);
    ASSERT_TRUE(rig.lines.wait_for_text(
        false, "pool: the primary pool " + primary_url + " answers again; returning to it\n",
        PATIENCE));
    // The trial subscription, then the miner's own connection, which mines there again.
    ASSERT_TRUE(primary->wait_for(
        [](const velmora_testpool::Log& log) { return count_method(log, "mining.subscribe") == 2; },
        PATIENCE));
    ASSERT_TRUE(poll_until([&] {
        const auto job = rig.hub->work().job;
        return job && job->id != work.job->id;
    }));
    const Work again = rig.hub->work();
    rig.hub->offer(Proof{again.job, again.generation, 1, nonce, false, again.epoch}, keep);
    ASSERT_TRUE(primary->wait_for(
        [](const velmora_testpool::Log& log) { return log.shares.size() == 1; }, PATIENCE));
    EXPECT_EQ(backup->log().shares.size(), 1U);
    EXPECT_TRUE(poll_until([&] {
        const auto record = backup->transport().record();
        return !record.connections.empty() && record.connections[0].close_frame;
    })) << "the backup's connection ended with a close frame";
    const auto errors = rig.lines.texts(true);
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "pool: " + primary_url + " failed 2 attempts in a row; moving to " +
                             backup->url() + "\n"),
              1);
}

// The failover rules, each against a primary that misbehaves in its own way and a backup that
// works. A pool counts as working only when it gives work: a failed subscription, a job the
// miner refuses or no job at all are failed attempts, and such a primary never pulls the rig off
// a working backup. Every attempt counts, also one refused at once because the pool's address
// is still cooling down, and the move comes after the last attempt's back-off: with
// --failover-after 6 a whole back-off cycle (30.5 s with the shortest waits). Shown URLs hide
// their query values.
TEST(NetworkTest, FailoverTable) {
    enum class Expect { move_after_a_whole_cycle, move, stay_on_backup, return_to_primary };
    struct Case {
        const char* name;
        // How the primary behaves once it takes connections; none: it refuses them all.
        std::optional<std::function<void(ProtocolOptions&)>> primary;
        bool primary_down_first;  // refuses connections until the rig is on the backup
        std::uint32_t failover_after;
        Expect expect;
    };
    const auto bad_jobs = [](ProtocolOptions& options) { options.job.target = {}; };
    const auto no_work = [](ProtocolOptions& options) {
        options.job_on_subscribe = false;
        options.job_answer = velmora_testpool::JobAnswer::error;
    };
    const Case cases[] = {
        {"a primary that refuses connections", std::nullopt, false, 6,
         Expect::move_after_a_whole_cycle},
        {"a primary whose jobs the miner refuses", bad_jobs, false, 2, Expect::move},
        {"a primary that subscribes but gives no work", no_work, true, 1, Expect::stay_on_backup},
        {"a primary back with jobs the miner refuses", bad_jobs, true, 1, Expect::stay_on_backup},
        {"a primary back with work", [](ProtocolOptions&) {}, true, 1, Expect::return_to_primary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ProtocolOptions primary_options;
        if (c.primary) {
            (*c.primary)(primary_options);
        }
        auto primary = start_pool(rig, primary_options);
        const bool refuses = !c.primary || c.primary_down_first;
        if (refuses) {
            primary->transport().admit(velmora_testpool::Admission::refuse);
        }
        auto backup = start_pool(rig);
        const std::string primary_url = primary->url("/mining?token=secret");
        const std::string backup_url = backup->url("/mining?key=hidden&region=eu");
        rig.settings.backup_pools = {backup_url};
        rig.settings.failover_after = c.failover_after;
        rig.settings.primary_retry = 2s;
        const StopAtExit stop_at_exit{rig};
        rig.start(primary_url);

        const std::string moved = "pool: " + primary->url("/mining?token=REDACTED") + " failed " +
                                  std::to_string(c.failover_after) +
                                  " attempts in a row; moving to " +
                                  backup->url("/mining?key=REDACTED&region=REDACTED") + "\n";
        ASSERT_TRUE(rig.lines.wait_for_text(true, moved, PATIENCE));
        ASSERT_TRUE(poll_until([&] {
            const auto job = rig.hub->work().job;
            return job && count_method(backup->log(), "mining.subscribe") >= 1;
        }));
        if (c.expect == Expect::move_after_a_whole_cycle) {
            const auto all = rig.lines.all();
            ASSERT_FALSE(all.empty());
            const auto move = std::find_if(all.begin(), all.end(),
                                           [&](const Line& line) { return line.text == moved; });
            ASSERT_NE(move, all.end());
            // Attempts at 0, 0.5, 1.5, 3.5, 7.5 and 15.5 s (three of them into the address's
            // cooldown), then the last back-off of 15 s.
            EXPECT_EQ(move->at - all.front().at, 30500ms);
            EXPECT_EQ(std::count_if(
                          all.begin(), move,
                          [](const Line& line) { return line.text.ends_with("; reconnecting\n"); }),
                      6);
        }
        if (c.primary_down_first) {
            primary->transport().admit(velmora_testpool::Admission::websocket);
        }
        const std::string returned = "pool: the primary pool " +
                                     primary->url("/mining?token=REDACTED") +
                                     " answers again; returning to it\n";
        if (c.expect == Expect::return_to_primary) {
            EXPECT_TRUE(rig.lines.wait_for_text(false, returned, PATIENCE));
        } else if (c.expect == Expect::stay_on_backup) {
            // Trials, all turned down: a third begins only once the second one's outcome was
            // taken, and the rig stays where the work is.
            EXPECT_TRUE(primary->wait_for(
                [](const velmora_testpool::Log& log) {
                    return count_method(log, "mining.subscribe") >= 3;
                },
                PATIENCE))
                << "the trials stopped: the rig went back to the primary";
            EXPECT_THAT(rig.lines.texts(false), testing::Not(testing::Contains(returned)));
            const auto job = rig.hub->work().job;
            EXPECT_TRUE(job && count_method(backup->log(), "mining.subscribe") == 1)
                << "still mining on the backup's first connection";
        }
        for (const auto& line : rig.lines.all()) {
            EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
            EXPECT_EQ(line.text.find("hidden"), std::string::npos) << line.text;
        }
        // The connections themselves use the URLs as given.
        const auto record = backup->transport().record();
        ASSERT_FALSE(record.connections.empty());
        EXPECT_EQ(record.connections.front().target, "/mining?key=hidden&region=eu");
    }
}

// A trial's outcome belongs to the stay on the backup it was made for. Here a trial finds the
// primary working, but before its outcome is taken the rig goes round the list (to the primary,
// which then dies, and to the backup again): the old outcome must not send it back.
TEST(FailoverTest, ATrialsOutcomeEndsWithTheStayItWasMadeFor) {
    auto primary = ProtocolPool::start({});
    ASSERT_TRUE(primary);
    const std::vector<std::uint64_t> gpus{0, 2};
    const std::string subscription = protocol::compact(subscribe_request(gpus, "W", "K"));
    Failover failover({(*primary)->url(), "ws://127.0.0.1:9/backup"}, 1, 2s,
                      [] { return std::make_unique<transport::Endpoints>(); });
    const Instant start = std::chrono::steady_clock::now();
    failover.attempt_ended(false);
    ASSERT_TRUE(failover.move_if_failed(start));
    ASSERT_EQ(failover.active_index(), 1u);
    EXPECT_FALSE(failover.primary_answered(start + 2s, subscription, gpus));  // the trial starts
    // The trial took its job and closed; its thread stores the outcome right after.
    ASSERT_TRUE((*primary)->transport().wait_for(
        [](const velmora_testpool::Record& record) {
            return !record.connections.empty() && record.connections.front().close_frame;
        },
        PATIENCE));
    std::this_thread::sleep_for(100ms);
    failover.attempt_ended(false);
    ASSERT_TRUE(failover.move_if_failed(start + 3s));
    ASSERT_EQ(failover.active_index(), 0u);
    primary->reset();  // the primary dies
    failover.attempt_ended(false);
    ASSERT_TRUE(failover.move_if_failed(start + 4s));
    ASSERT_EQ(failover.active_index(), 1u);
    EXPECT_FALSE(failover.primary_answered(start + 4s, subscription, gpus));
}

// The trial of the primary and the rig's own connection never meet at the primary (two
// subscriptions of one worker; a pool that allows one session per worker drops one): a trial
// still waiting for the primary when the rig moves there itself is abandoned first.
TEST(NetworkTest, ATrialAndTheRigsOwnConnectionNeverMeetAtThePrimary) {
    Rig rig;
    std::mutex mutex;
    int open = 0;                              // guarded by mutex
    std::optional<int> open_at_rig_subscribe;  // guarded by mutex
    velmora_testpool::Options options;
    options.clock = [clock = rig.clock] { return clock->now(); };
    options.hooks.on_connect = [&](velmora_testpool::Session&) {
        const std::lock_guard guard(mutex);
        ++open;
    };
    options.hooks.on_close = [&](velmora_testpool::Session&) {
        const std::lock_guard guard(mutex);
        --open;
    };
    // Never answers: the trial (connection 0) waits for its subscription's answer.
    options.hooks.on_text = [&](velmora_testpool::Session& session, const std::string&) {
        const std::lock_guard guard(mutex);
        if (session.index() == 1 && !open_at_rig_subscribe) {
            open_at_rig_subscribe = open;
        }
    };
    auto started = velmora_testpool::TestPool::start(std::move(options));
    ASSERT_TRUE(started);
    auto& primary = **started;
    primary.admit(velmora_testpool::Admission::refuse);
    auto backup = start_pool(rig);
    rig.settings.backup_pools = {backup->url()};
    rig.settings.failover_after = 1;
    rig.settings.primary_retry = 2s;
    const StopAtExit stop_at_exit{rig};
    rig.start(primary.url());
    ASSERT_TRUE(poll_until([&] {
        const auto job = rig.hub->work().job;
        return job && count_method(backup->log(), "mining.subscribe") == 1;
    }));
    primary.admit(velmora_testpool::Admission::websocket);
    ASSERT_TRUE(primary.wait_for(
        [](const velmora_testpool::Record& record) {
            return !record.connections.empty() && !record.connections.front().texts.empty();
        },
        PATIENCE));
    // The backup goes away while the trial waits: the rig moves to the primary itself.
    backup->transport().admit(velmora_testpool::Admission::refuse);
    backup->transport().drop();
    ASSERT_TRUE(rig.lines.wait_for_text(
        true,
        "pool: " + backup->url() + " failed 1 attempts in a row; moving to " + primary.url() + "\n",
        PATIENCE));
    ASSERT_TRUE(poll_until([&] {
        const std::lock_guard guard(mutex);
        return open_at_rig_subscribe.has_value();
    }));
    rig.finish();
    const std::lock_guard guard(mutex);
    EXPECT_EQ(open_at_rig_subscribe, std::optional<int>(1))
        << "the rig subscribed while the trial's connection was still open";
}

// The operator's pool switch: taken between service iterations or during a back-off, which it
// cuts short; the chosen pool stays in use, with no trial of the primary, until it fails.
TEST(NetworkTest, AnOperatorsSwitchMovesAtOnceAndTheChoiceStands) {
    Rig rig;
    auto primary = start_pool(rig);
    auto backup = start_pool(rig);
    rig.settings.backup_pools = {backup->url()};
    rig.settings.failover_after = 100;
    rig.settings.primary_retry = 2s;
    PoolSwitch pools;
    rig.options.pool_switch = &pools;
    // Counts the back-off slices once the backup fails (below); set before the conversation
    // starts, since its thread reads the hook at every sleep.
    std::atomic<bool> backup_failed{false};
    std::atomic<int> sleeps_in_back_off{0};
    rig.clock->on_sleep = [&](Duration duration) {
        if (backup_failed.load() && duration == BACKOFF_SLICE && ++sleeps_in_back_off == 2) {
            pools.request(0);
        }
    };
    rig.start(primary->url());
    const StopAtExit stop_at_exit{rig};
    ASSERT_TRUE(wait_for_job(rig, "job-1"));
    EXPECT_EQ(pools.pool_count(), 2U);

    // While connected to the primary: to the backup.
    pools.request(1);
    ASSERT_TRUE(rig.lines.wait_for_text(
        false,
        "pool: moving from " + primary->url() + " to " + backup->url() + " as the operator asked\n",
        PATIENCE));
    ASSERT_TRUE(backup->wait_for(
        [](const velmora_testpool::Log& log) { return count_method(log, "mining.subscribe") == 1; },
        PATIENCE));
    EXPECT_FALSE(pools.requested());
    // Trials would be due every 2 s while on a backup; the operator's choice makes none.
    const std::size_t primary_connections = primary->transport().record().accepted;
    const auto chosen_at = rig.clock->now();
    ASSERT_TRUE(poll_until([&] { return rig.clock->now() - chosen_at > 10s; }));
    EXPECT_EQ(primary->transport().record().accepted, primary_connections);

    // The backup fails: every attempt is refused, and a request back to the primary during the
    // back-off ends the wait at once.
    backup->transport().admit(velmora_testpool::Admission::refuse);
    backup->transport().drop();
    backup_failed.store(true);
    ASSERT_TRUE(rig.lines.wait_for_text(
        false,
        "pool: moving from " + backup->url() + " to " + primary->url() + " as the operator asked\n",
        PATIENCE));
    EXPECT_EQ(sleeps_in_back_off.load(), 2) << "no back-off slice after the request";
    ASSERT_TRUE(primary->wait_for(
        [](const velmora_testpool::Log& log) { return count_method(log, "mining.subscribe") == 2; },
        PATIENCE));
}

TEST(NetworkTest, StopDuringBackOffEndsTheWaitWithinOneSlice) {
    Rig rig;
    auto pool = start_pool(rig);
    pool->transport().admit(velmora_testpool::Admission::refuse);
    std::vector<Duration> sleeps;
    rig.clock->on_sleep = [&](Duration duration) {
        sleeps.push_back(duration);
        if (sleeps.size() == 3) {
            rig.stop.store(true);
        }
    };
    const StopAtExit stop_at_exit{rig};
    rig.start(pool->url());
    ASSERT_TRUE(poll_until([&] { return rig.returned.load(); }));
    rig.finish();
    EXPECT_TRUE(rig.result.has_value() && rig.result->has_value());
    // No sleep after the one during which the flag was set, none longer than 25 ms.
    EXPECT_THAT(sleeps, ElementsAre(25ms, 25ms, 25ms));
    EXPECT_EQ(rig.lines.texts(true).size(), 1U);
}

TEST(NetworkTest, StopDuringARealBackOffReturnsPromptly) {
    Rig rig;
    auto pool = start_pool(rig);
    pool->transport().admit(velmora_testpool::Admission::refuse);
    rig.options.clock = std::make_shared<velmora_runtime::SteadyClock>();
    // The longest first delay: 500 + 500 mod 501 = 1000 ms.
    rig.options.random = [] { return std::uint64_t{500}; };
    rig.start(pool->url());
    ASSERT_TRUE(
        rig.lines.wait_for([](const std::vector<Line>& all) { return !all.empty(); }, PATIENCE));
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(rig.returned.load());
    const auto stopped = std::chrono::steady_clock::now();
    rig.stop.store(true);
    rig.thread.join();
    const auto waited = std::chrono::steady_clock::now() - stopped;
    // About 25 ms; the bound is generous for loaded machines but far below the 950 ms left.
    EXPECT_LT(waited, 400ms);
    EXPECT_EQ(pool->transport().record().accepted, 1U);
}

}  // namespace
}  // namespace velmora_algo_tamberline::rig
