// The conversation's decisions without a socket: what a received text does to the connection
// state and the hub, which request the flow-control rules let out, and the time rules.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/json.hpp"
#include "rig/conversation.hpp"
#include "rig_conversation_support.hpp"

namespace velmora_algo_tamberline::rig {
namespace {

using namespace std::chrono_literals;
using conversation_test::job_text;
using conversation_test::Lines;
using conversation_test::VirtualClock;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// The gpus list repeats the ordinals the fixture's hub is created with. The subscription cases
// below show that another protocol version, or the same ordinals written as floats, makes the
// subscription fail.
constexpr const char* GOOD_RESULT =
    R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[0,2]})";

// One connection's state over a two-GPU hub (ordinals 0 and 2), its console and a clock.
struct Fixture {
    // Members are initialised in the order they are declared, and later ones use earlier ones:
    // lines needs clock, console needs lines, state needs start, and board needs start and hub.
    // Keep that order when adding a member.
    VirtualClock clock;
    Lines lines{clock};
    Console console = lines.console();
    // Lanes are indexes into this list, not ordinals: lane 0 is GPU 0 and lane 1 is GPU 2. The gap
    // in the ordinals makes a mix-up of the two visible in the printed lines and the submitted gpu
    // member.
    std::shared_ptr<Hub> hub = Hub::create({0, 2});
    // The virtual clock moves only on a sleep or an advance, and no test here calls either, so
    // start stays equal to clock.now(). Tests that need time to pass hand over later instants such
    // as start + 4s.
    Instant start = clock.now();
    ConnectionState state{start};
    bool debug = false;

    PoolLines pool_lines;
    status::Board board{{.miner_version = "test"}, start, hub->gpus, hub->accepted, hub->dropped};

    // Built afresh for each call, so a test may change debug after the fixture exists and the next
    // call sees the new value.
    Context context() { return Context{*hub, debug, console, pool_lines, &board}; }

    // The result is the fate of the connection: an error means that it has to end, a value that it
    // goes on, even when the text was ignored.
    velmora_runtime::Result<void> receive(const std::string& text, Instant at) {
        return handle_text(state, context(), text, at);
    }
    velmora_runtime::Result<void> receive(const std::string& text) {
        return receive(text, clock.now());
    }

    // Answers the request with id 1 that a new state already holds as pending, which also removes
    // it from there. ASSERT macros need a function returning void, and a failure leaves just this
    // helper, not the test that called it.
    void subscribe() {
        ASSERT_TRUE(receive(fmt::format(R"({{"id":1,"result":{}}})", GOOD_RESULT)).has_value());
        ASSERT_TRUE(state.subscribed);
    }

    // Records a request as if it had been sent, without touching next_id or the send window. The
    // id must be unused, because emplace keeps an entry that already exists; id 1 is taken until
    // subscribe has run.
    void pend(std::uint64_t id, Pending what, Instant at) {
        state.pending.emplace(id, PendingRequest{at, what});
    }

    // A proof of the hub's current job.
    void offer(std::uint64_t lane, std::uint8_t nonce, bool block) {
        // Job and generation are read from the hub at this moment, so a job has to be published
        // first and the proof belongs to the current one. The nonce goes into the last, least
        // significant byte: 0x0A is later submitted as 62 zeros followed by 0a.
        const Work work = hub->work();
        protocol::Uint256 value{};
        value[31] = nonce;
        const std::atomic<bool> stop{false};
        hub->offer(Proof{work.job, work.generation, lane, value, block}, stop);
    }

    // Goes straight to the hub and past handle_text, so it needs no subscription, leaves
    // last_job_at alone and prints no new job line.
    void publish_job() {
        const auto value = protocol::parse_json(job_text("job-1"));
        ASSERT_TRUE(value.has_value());
        auto job = protocol::Job::parse(*value);
        ASSERT_TRUE(job.has_value()) << job.error().message();
        hub->publish(*job);
    }
};

TEST(ConversationTest, NewStateHoldsOnlyTheSubscription) {
    Fixture f;
    // The subscription counts as sent at the moment the state is created: it occupies id 1 and one
    // place in the send window, and the next request gets id 2. Both job times begin at the start
    // as well, so a fresh connection does not look overdue for a job.
    ASSERT_EQ(f.state.pending.size(), 1U);
    EXPECT_EQ(f.state.pending.begin()->first, 1U);
    EXPECT_EQ(f.state.pending.begin()->second.what, Pending{Subscribe{}});
    EXPECT_EQ(f.state.pending.begin()->second.sent_at, f.start);
    EXPECT_EQ(f.state.next_id, 2U);
    EXPECT_THAT(f.state.sent_window, ElementsAre(f.start));
    EXPECT_FALSE(f.state.subscribed);
    EXPECT_EQ(f.state.last_job_at, f.start);
    EXPECT_EQ(f.state.last_get_job_at, f.start);
}

TEST(ConversationTest, SubscriptionAnswersMatchOnlyAnIntegerId) {
    // A case without an expected error covers two outcomes: a matching answer that subscribes, and
    // a text that is passed over while the subscription stays pending. The id has to be a JSON
    // integer, so "1" and 1.0 do not match id 1. A method the miner does not know, or knows in
    // another case, does not stop a text from being an answer.
    const struct {
        const char* name;
        std::string text;
        bool subscribed;
        std::optional<std::string> error;
    } cases[] = {
        {"integer id 1", fmt::format(R"({{"id":1,"result":{}}})", GOOD_RESULT), true, {}},
        {"unknown method and id 1 is an answer",
         fmt::format(R"({{"method":"mining.hello","id":1,"result":{}}})", GOOD_RESULT),
         true,
         {}},
        {"method differing in case is an answer",
         fmt::format(R"({{"method":"Mining.Notify","id":1,"result":{}}})", GOOD_RESULT),
         true,
         {}},
        {"string id", fmt::format(R"({{"id":"1","result":{}}})", GOOD_RESULT), false, {}},
        {"float id", fmt::format(R"({{"id":1.0,"result":{}}})", GOOD_RESULT), false, {}},
        {"negative id", fmt::format(R"({{"id":-1,"result":{}}})", GOOD_RESULT), false, {}},
        {"no id", fmt::format(R"({{"result":{}}})", GOOD_RESULT), false, {}},
        {"id not pending", fmt::format(R"({{"id":2,"result":{}}})", GOOD_RESULT), false, {}},
        {"not an object", "[1,2]", false, {}},
        {"a bare string", R"("mining.notify")", false, {}},
        {"wrong answer, reported whole and compact",
         R"({ "result" : {"protocol":"tamberline-pool/1","noncePartition":"equal-v1","gpus":[0,2]}, "id" : 1, "error":null })",
         false,
         R"(pool needs rig protocol v2; subscription failed: {"error":null,"id":1,"result":{"gpus":[0,2],"noncePartition":"equal-v1","protocol":"tamberline-pool/1"}})"},
        {"an error member plays no part",
         fmt::format(R"({{"id":1,"error":"denied","result":{}}})", GOOD_RESULT),
         true,
         {}},
        {"floats for gpus",
         R"({"id":1,"result":{"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[0.0,2.0]}})",
         false,
         R"(pool needs rig protocol v2; subscription failed: {"id":1,"result":{"gpus":[0.0,2.0],"noncePartition":"equal-v1","protocol":"tamberline-pool/2"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto handled = f.receive(c.text);
        if (c.error) {
            ASSERT_FALSE(handled.has_value());
            EXPECT_EQ(handled.error().message(), *c.error);
        } else {
            // The streamed message is evaluated only if the check fails, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(handled.has_value()) << handled.error().message();
        }
        EXPECT_EQ(f.state.subscribed, c.subscribed);
        // Only a matching answer takes the subscription out of `pending`.
        EXPECT_EQ(f.state.pending.count(1), c.subscribed || c.error ? 0U : 1U);
    }
}

TEST(ConversationTest, BrokenTextEndsTheConnectionWithTheReadersError) {
    // The last text is built with an explicit length of 3 so that the NUL after the braces is part
    // of it. Like the second object in "{} {}", it is trailing input after a complete value, and
    // that must fail too.
    for (const std::string& text :
         std::vector<std::string>{"garbage", "{\"id\":1", "{} {}", std::string("{}\0", 3)}) {
        SCOPED_TRACE(text);
        Fixture f;
        const auto handled = f.receive(text);
        ASSERT_FALSE(handled.has_value());
        EXPECT_THAT(handled.error().message(), testing::HasSubstr("parse error"));
    }
}

TEST(ConversationTest, JobNotifications) {
    {
        // The text itself is a valid notification; the order alone is wrong. The connection ends
        // and the hub must not have received the job.
        SCOPED_TRACE("before the subscription answer");
        Fixture f;
        const auto handled =
            f.receive(fmt::format(R"({{"method":"mining.notify","params":{}}})", job_text("a")));
        ASSERT_FALSE(handled.has_value());
        EXPECT_EQ(handled.error().message(), "job before subscription acknowledgment");
        EXPECT_EQ(f.hub->work().job, nullptr);
    }
    {
        SCOPED_TRACE("a valid job is published and clears the pause reason");
        Fixture f;
        f.subscribe();
        // Stands for an earlier pause. It has to be forgotten when a job arrives, since otherwise
        // a later pause with the same reason would print no line.
        f.state.last_pause_reason = "\"x\"";
        // Differs from the fixture's start, so the check on last_job_at proves that the instant of
        // receipt was stored and not the starting value left in place.
        const Instant at = f.start + 4s;
        ASSERT_TRUE(
            f.receive(fmt::format(R"({{"method":"mining.notify","params":{}}})", job_text("a")), at)
                .has_value());
        ASSERT_NE(f.hub->work().job, nullptr);
        EXPECT_EQ(f.hub->work().job->id, "a");
        EXPECT_EQ(f.state.last_job_at, at);
        EXPECT_EQ(f.state.last_pause_reason, std::nullopt);
    }
    // Each of these ends the connection, and none may reach the hub. In the last case the spliced
    // members repeat nonceStart and nonceEnd from job_text, so it relies on the later ones
    // counting: a range from 7 to 7 holds at most one nonce, too few for two GPUs.
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } failures[] = {
        {"no params", R"({"method":"mining.notify"})",
         "invalid type: null, expected struct WireJob"},
        {"job without id", R"({"method":"mining.notify","params":{"miner":"0x00"}})",
         "missing field `id`"},
        {"job rejected by the validation",
         fmt::format(R"({{"method":"mining.notify","params":{}}})",
                     job_text("a", R"(,"strictLessThan":false)")),
         "unsupported target comparison"},
        {"fewer nonces than GPUs",
         fmt::format(R"({{"method":"mining.notify","params":{}}})",
                     job_text("a", R"(,"nonceStart":"7","nonceEnd":"7")")),
         "nonce range too small for GPUs"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.subscribe();
        const auto handled = f.receive(c.text);
        ASSERT_FALSE(handled.has_value());
        EXPECT_EQ(handled.error().message(), c.error);
        EXPECT_EQ(f.hub->work().job, nullptr);
    }
}

TEST(ConversationTest, JobAnswers) {
    // The job the hub holds afterwards: the answer's, none (withdrawn), or the earlier one.
    const struct {
        // Three outcomes are told apart by the job id: "b" means the answer was published, no id
        // means the pool's error withdrew the old job, and "job-1" means the answer could not be
        // used and the old job was left as it was. An error other than null wins over a result in
        // the same answer and does not end the connection.
        const char* name;
        std::string text;
        std::optional<std::string> job;
        std::optional<std::string> error;
    } cases[] = {
        {"result with null error",
         fmt::format(R"({{"id":5,"error":null,"result":{}}})", job_text("b")),
         "b",
         {}},
        {"result without error member",
         fmt::format(R"({{"id":5,"result":{}}})", job_text("b")),
         "b",
         {}},
        {"string error idles the GPUs even with a result",
         fmt::format(R"({{"id":5,"error":"busy","result":{}}})", job_text("b")),
         std::nullopt,
         {}},
        {"object error", R"({"id":5,"error":{"code":1},"result":null})", std::nullopt, {}},
        // The connection ends; idling the GPUs is then the outer loop's business.
        {"null result is a parse failure", R"({"id":5,"error":null,"result":null})", "job-1",
         "invalid type: null, expected struct WireJob"},
        {"a job the two GPUs cannot share",
         fmt::format(R"({{"id":5,"result":{}}})",
                     job_text("b", R"(,"nonceStart":"0","nonceEnd":"0")")),
         "job-1", "nonce range too small for GPUs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.subscribe();
        // Without an earlier job, a withdrawn job and an untouched hub would look the same, as
        // both would hold none.
        f.publish_job();
        f.pend(5, GetJob{}, f.start);
        const Instant at = f.start + 7s;
        const auto handled = f.receive(c.text, at);
        EXPECT_EQ(handled.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(handled.error().message(), *c.error);
        }
        // The request is settled by its answer even if handling that answer fails, so the entry is
        // gone in every case.
        EXPECT_EQ(f.state.pending.count(5), 0U);
        const auto job = f.hub->work().job;
        EXPECT_EQ(job ? std::optional(job->id) : std::nullopt, c.job);
        // Only a published job moves the last job time.
        EXPECT_EQ(f.state.last_job_at, c.job == "b" ? at : f.start);
    }
}

TEST(ConversationTest, ShareAnswersCountAndPrintByDeviceOrdinal) {
    // A share counts as accepted only when accepted is the JSON value true; the string "true" is a
    // rejection. A rejection prints the error member as compact JSON, or null when there is none.
    // An accepted share prints a line when it is a candidate or debug is on, and a candidateId of
    // any kind except null makes it a candidate, even 0.
    const struct {
        const char* name;
        bool debug;
        std::string answer;
        std::uint64_t accepted;
        std::vector<std::string> out;
        std::vector<std::string> err;
    } cases[] = {
        {"accepted quietly", false, R"({"id":3,"result":{"accepted":true}})", 1, {}, {}},
        {"accepted with null candidate",
         false,
         R"({"id":3,"result":{"accepted":true,"candidateId":null}})",
         1,
         {},
         {}},
        {"accepted with debug",
         true,
         R"({"id":3,"result":{"accepted":true}})",
         1,
         {"GPU 2: durable accepted 1; candidate=false\n"},
         {}},
        {"candidate",
         false,
         R"({"id":3,"result":{"accepted":true,"candidateId":"c-9"}})",
         1,
         {"GPU 2: durable accepted 1; candidate=true\n"},
         {}},
        {"candidate id of any type",
         false,
         R"({"id":3,"result":{"accepted":true,"candidateId":0}})",
         1,
         {"GPU 2: durable accepted 1; candidate=true\n"},
         {}},
        {"rejected with an error",
         false,
         R"({"id":3,"result":{"accepted":false},"error":{"code":23, "message":"low"}})",
         0,
         {},
         {R"(GPU 2: rejected {"code":23,"message":"low"})"
          "\n"}},
        {"rejected without error member",
         false,
         R"({"id":3,"result":{"accepted":false}})",
         0,
         {},
         {"GPU 2: rejected null\n"}},
        {"accepted must be JSON true",
         false,
         R"({"id":3,"result":{"accepted":"true"},"error":"x"})",
         0,
         {},
         {"GPU 2: rejected \"x\"\n"}},
        {"no result", false, R"({"id":3,"error":"stale"})", 0, {}, {"GPU 2: rejected \"stale\"\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.debug = c.debug;
        f.subscribe();
        // The share belongs to lane 1, whose ordinal is 2: the lines say GPU 2 while the counter
        // that moves is accepted[1].
        f.pend(3, Share{1}, f.start);
        ASSERT_TRUE(f.receive(c.answer).has_value());
        EXPECT_EQ(f.hub->accepted[1].load(), c.accepted);
        EXPECT_EQ(f.hub->accepted[0].load(), 0U);
        EXPECT_EQ(f.lines.texts(false), c.out);
        EXPECT_EQ(f.lines.texts(true), c.err);
        EXPECT_EQ(f.state.pending.count(3), 0U);
    }
}

TEST(ConversationTest, AnswersAndJobsReachTheRunsFigures) {
    Fixture f;
    f.subscribe();
    // The second argument is the index of the pool in use, here b.example, which is why the round
    // trips below are expected at index 1 and none at index 0.
    f.board.set_pools({"ws://a.example/", "ws://b.example/"}, 1);
    // 2^244 and 2^236: shares of 2^12 and 2^20 hashes.
    protocol::Uint256 easy{};
    // Byte 0 is the most significant, so byte 1 starts at bit 240 and 0x10 sets bit 244. The
    // expected work is 2^256 / 2^244 = 2^12 = 4096 hashes. In the harder target, byte 2 starts at
    // bit 232, which gives 2^236 and 2^20 = 1048576 hashes.
    easy[1] = 0x10;
    protocol::Uint256 hard{};
    hard[2] = 0x10;
    // The three shares differ in lane, block flag and target, so a figure booked under the wrong
    // share shows up. The job request is pending as well, to prove that its answer adds no round
    // trip.
    f.pend(3, Share{1, true, easy}, f.start);
    f.pend(4, Share{0, false, hard}, f.start + 1s);
    f.pend(6, Share{1, false, hard}, f.start + 1s);
    f.pend(5, GetJob{}, f.start);
    ASSERT_TRUE(
        f.receive(R"({"id":3,"result":{"accepted":true,"candidateId":"c"}})", f.start + 250ms)
            .has_value());
    ASSERT_TRUE(f.receive(R"({"id":4,"error":"stale"})", f.start + 1500ms).has_value());
    // The instants need not rise from call to call: this answer is stamped 4 s, the job after it 2
    // s and the snapshot 3 s. Each figure is worked out from the instants handed over with its own
    // text.
    ASSERT_TRUE(f.receive(R"({"id":6,"result":{"accepted":true}})", f.start + 4s).has_value());
    ASSERT_TRUE(f.receive(fmt::format(R"({{"id":5,"result":{}}})", job_text("b")), f.start + 2s)
                    .has_value());
    const status::Snapshot figures = f.board.snapshot(f.start + 3s);
    EXPECT_EQ(figures.gpus[1].accepted, 2u);  // the hub's own counter
    // Ids 3 and 6 were both accepted on lane 1, but only the answer to id 3 carried a candidateId.
    EXPECT_EQ(figures.gpus[1].candidates_accepted, 1u);
    EXPECT_EQ(figures.gpus[0].rejected, 1u);
    EXPECT_EQ(figures.gpus[0].last_rejection, "\"stale\"");
    // Each accepted share is credited with the work of its own job's share target; a rejected
    // one with nothing.
    EXPECT_EQ(figures.gpus[1].credited_hashes, 4096.0 + 1048576.0);
    EXPECT_EQ(figures.gpus[0].credited_hashes, 0.0);
    // Only shares have a round trip: 250 ms, 500 ms and 3 s, all to the pool in use.
    EXPECT_EQ(figures.pool.round_trip_samples, 3u);
    EXPECT_EQ(figures.pool.round_trip_max_seconds, 3.0);
    ASSERT_EQ(figures.pool.round_trips.size(), 2u);
    EXPECT_EQ(figures.pool.round_trips[0].count, 0u);
    EXPECT_EQ(figures.pool.round_trips[1].count, 3u);
    // The sum is 0.25 + 0.5 + 3 seconds; the rejected share is included, because a refusal is an
    // answer too.
    EXPECT_DOUBLE_EQ(figures.pool.round_trips[1].sum_seconds, 3.75);
    EXPECT_EQ(figures.pool.jobs, 1u);
    // The job was received at 2 s and the snapshot taken at 3 s.
    EXPECT_EQ(figures.pool.last_job_age_seconds, 1.0);
}

// Jobs may come every second; a line says so at most once per 10 s, its id as pool text.
TEST(ConversationTest, NewJobLinesAtMostOncePerTenSeconds) {
    Fixture f;
    f.subscribe();
    const auto notify = [](const std::string& id, bool clean) {
        return fmt::format(R"({{"method":"mining.notify","params":{}}})",
                           job_text(id, clean ? R"(,"clean_jobs":true)" : ""));
    };
    const struct {
        std::string id;
        bool clean;
        std::chrono::milliseconds at;
    } jobs[] = {{"a", true, 0ms},
                {"b", false, 5000ms},
                {"c", false, 9999ms},
                {"d", true, 10000ms},
                {"e\\u001b[2J", false, 20000ms}};
    // All five jobs have to be accepted; the limit concerns the printed line and not the handling
    // of the job.
    for (const auto& job : jobs) {
        ASSERT_TRUE(f.receive(notify(job.id, job.clean), f.start + job.at).has_value());
    }
    EXPECT_EQ(f.lines.texts(false),
              (std::vector<std::string>{"pool: new job a (clean)\n", "pool: new job d (clean)\n",
                                        "pool: new job e\\u{001b}[2J\n"}));
}

TEST(ConversationTest, PauseLinesOncePerReasonAndAgainAfterANewJob) {
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "quiet");
        Fixture f;
        f.debug = debug;
        f.subscribe();
        f.publish_job();
        // The second text repeats the reason and prints nothing, and neither does the cancel with
        // that same reason. The cancel with code 7 brings a new reason but prints only with debug.
        // The job then clears the remembered reason, so "maintenance" prints once more. Missing
        // params and empty params both give the reason null, so the last two texts share one line.
        const std::vector<std::string> script = {
            R"({"method":"mining.pause","params":{"reason":"maintenance"}})",
            R"({"method":"mining.pause","params":{"reason":"maintenance"}})",
            R"({"method":"mining.cancel","params":{"reason":"maintenance"}})",
            R"({"method":"mining.cancel","params":{"reason":{"code":7}}})",
            fmt::format(R"({{"method":"mining.notify","params":{}}})", job_text("next")),
            R"({"method":"mining.pause","params":{"reason":"maintenance"}})",
            R"({"method":"mining.pause"})",
            R"({"method":"mining.pause","params":{}})",
        };
        for (const auto& text : script) {
            ASSERT_TRUE(f.receive(text).has_value()) << text;
        }
        std::vector<std::string> expected = {"pool: paused \"maintenance\"\n"};
        if (debug) {
            expected.push_back("pool: paused {\"code\":7}\n");
        }
        expected.push_back("pool: new job next\n");
        expected.push_back("pool: paused \"maintenance\"\n");
        expected.push_back("pool: paused null\n");
        EXPECT_EQ(f.lines.texts(false), expected);
        EXPECT_THAT(f.lines.texts(true), IsEmpty());
        // This is the JSON text null, remembered as a reason like any other, and not the empty
        // optional that a new job leaves behind.
        EXPECT_EQ(f.state.last_pause_reason, "null");
        EXPECT_EQ(f.hub->work().job, nullptr);
    }
}

TEST(ConversationTest, PoolTextIsPrintedSafelyAndARepeatingPoolIsLimited) {
    Fixture f;
    f.debug = true;
    f.subscribe();
    // C1 CSI, a bidi override and a control escaped by JSON: only the first two need escaping.
    ASSERT_TRUE(f.receive("{\"method\":\"mining.pause\",\"params\":{\"reason\":\"\xC2\x9B"
                          "2J\xE2\x80\xAE\\u001b\"}}")
                    .has_value());
    // The literals around the share's error are split after \xA6 because a hex escape takes in
    // every hex digit that follows, and the a of "ale" is one. The 2 after \x9B above is kept
    // apart for the same reason.
    f.pend(3, Share{1}, f.start);
    ASSERT_TRUE(f.receive("{\"id\":3,\"error\":\"st\xE2\x81\xA6"
                          "ale\xC2\x85\"}")
                    .has_value());
    // The error becomes 1002 bytes of JSON, 1000 letters and two quotes. The line keeps the first
    // 256, which are the opening quote and 255 letters, and reports the other 746 as a count.
    f.pend(4, Share{0}, f.start);
    ASSERT_TRUE(
        f.receive(fmt::format(R"({{"id":4,"error":"{}"}})", std::string(1000, 'x'))).has_value());
    EXPECT_THAT(f.lines.texts(false),
                ElementsAre("pool: paused \"\\u{009b}2J\\u{202e}\\u001b\"\n"));
    EXPECT_THAT(f.lines.texts(true), ElementsAre("GPU 2: rejected \"st\\u{2066}ale\\u{0085}\"\n",
                                                 "GPU 0: rejected \"" + std::string(255, 'x') +
                                                     "...[746 more bytes]\n"));

    // A pool that alternates its pause reasons gets a burst of lines, then one a second.
    for (int i = 0; i < 40; ++i) {
        // The reasons 0 and 1 alternate, so each text differs from the remembered reason and would
        // deserve a line. The clock stands still, so no further lines become available as the loop
        // runs.
        ASSERT_TRUE(
            f.receive(fmt::format(R"({{"method":"mining.pause","params":{{"reason":{}}}}})", i % 2))
                .has_value());
    }
    // The count includes the paused line printed before the loop, but not the two rejections,
    // which went to standard error.
    EXPECT_EQ(f.lines.texts(false).size(), LineLimiter::LINE_BURST);
}

TEST(ConversationTest, CancelIdlesTheGpus) {
    Fixture f;
    f.subscribe();
    f.publish_job();
    ASSERT_TRUE(f.receive(R"({"method":"mining.cancel","params":{"reason":"r"}})").has_value());
    EXPECT_EQ(f.hub->work().job, nullptr);
    EXPECT_EQ(f.state.last_pause_reason, "\"r\"");
    // Unlike a pause, a cancel prints nothing unless debug is on, yet its reason is still
    // remembered.
    EXPECT_THAT(f.lines.all(), IsEmpty());
}

// What next_request lets out, for a state made up by each case.
TEST(ConversationTest, FlowControlChoosesTheNextRequest) {
    // These describe what is waiting in the hub and which request is expected to go out.
    enum Queued { nothing, ordinary, block, both };
    enum Sent { none, block_share, ordinary_share, job_request };
    // The cases sit on both sides of each limit. Blocks go out with fewer than 4 requests pending
    // and fewer than 28 sends in the last second, ordinary shares with fewer than 2 and 20. A job
    // request keeps to the block limits and also needs a last job at least 6 s old, a last job
    // request at least 3 s old and no job request pending.
    const struct {
        const char* name;
        bool subscribed;
        int pending;                   // shares pending besides nothing else
        std::vector<Duration> window;  // ages of recent sends, oldest first
        Queued queued;
        Duration since_job;
        Duration since_get_job;
        bool get_job_pending;
        Sent sent;
    } cases[] = {
        {"block candidate", true, 0, {}, block, 0s, 0s, false, block_share},
        {"not subscribed", false, 0, {}, both, 7s, 7s, false, none},
        {"block with three pending", true, 3, {}, block, 0s, 0s, false, block_share},
        {"block with four pending", true, 4, {}, block, 0s, 0s, false, none},
        {"block with 27 in the window", true, 0, std::vector<Duration>(27, 999ms), block, 0s, 0s,
         false, block_share},
        {"block with 28 in the window", true, 0, std::vector<Duration>(28, 999ms), block, 0s, 0s,
         false, none},
        {"a send exactly 1 s old has left the window", true, 0,
         [] {
             // This makes 28 sends, one of them exactly 1 s old. That one no longer counts, so 27
             // remain and the block may go; were it counted, the window would be full.
             std::vector<Duration> ages(27, 999ms);
             ages.insert(ages.begin(), 1s);
             return ages;
         }(),
         block, 0s, 0s, false, block_share},
        {"blocks before ordinary shares", true, 0, {}, both, 0s, 0s, false, block_share},
        {"ordinary with one pending", true, 1, {}, ordinary, 0s, 0s, false, ordinary_share},
        {"ordinary with two pending", true, 2, {}, ordinary, 0s, 0s, false, none},
        {"ordinary with 19 in the window", true, 0, std::vector<Duration>(19, 10ms), ordinary, 0s,
         0s, false, ordinary_share},
        {"ordinary with 20 in the window", true, 0, std::vector<Duration>(20, 10ms), ordinary, 0s,
         0s, false, none},
        {"ordinary held back, job request due", true, 2, {}, ordinary, 6s, 3s, false, job_request},
        {"job request due", true, 0, {}, nothing, 6s, 3s, false, job_request},
        {"job too recent", true, 0, {}, nothing, 6s - 1ns, 3s, false, none},
        {"job request too recent", true, 0, {}, nothing, 6s, 3s - 1ns, false, none},
        {"job request already pending", true, 0, {}, nothing, 60s, 60s, true, none},
        {"job request with four pending", true, 4, {}, nothing, 60s, 60s, false, none},
        {"job request with a full window", true, 0, std::vector<Duration>(28, 0s), nothing, 60s,
         60s, false, none},
        {"job request not subscribed", false, 0, {}, nothing, 60s, 60s, false, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Subscribing first takes id 1 out of pending, so that the case's own count is exact. The
        // flag is then set by hand, and in the unsubscribed cases it is the flag alone that holds
        // the requests back.
        f.subscribe();
        f.state.subscribed = c.subscribed;
        f.publish_job();
        const Instant now = f.start + 100s;
        // The subscription's own send is dropped, so the window holds just the ages listed in the
        // case.
        f.state.sent_window.clear();
        for (const Duration age : c.window) {
            f.state.sent_window.push_back(now - age);
        }
        for (int i = 0; i < c.pending; ++i) {
            // Ids from 10, 30 and 40 keep the shares, the job request and the request under test
            // from colliding in pending.
            f.pend(10 + i, Share{0}, now);
        }
        if (c.get_job_pending) {
            f.pend(30, GetJob{}, now);
        }
        // The ordinary proof is offered before the block, so when both are queued a plain
        // first-in, first-out choice would send the wrong one. The nonces 0x0A and 0x0B show which
        // was picked.
        if (c.queued == ordinary || c.queued == both) {
            f.offer(1, 0x0A, false);
        }
        if (c.queued == block || c.queued == both) {
            f.offer(1, 0x0B, true);
        }
        f.state.last_job_at = now - c.since_job;
        f.state.last_get_job_at = now - c.since_get_job;
        f.state.next_id = 40;
        const std::size_t pending_before = f.state.pending.size();
        const std::size_t window_before = f.state.sent_window.size();

        const auto request = next_request(f.state, f.context(), now);

        if (c.sent == none) {
            // When nothing may go out, the state has to stay as it was: no id is used up and no
            // pending entry appears. Otherwise the miner would wait for an answer to a request it
            // did not send.
            EXPECT_EQ(request, std::nullopt);
            EXPECT_EQ(f.state.pending.size(), pending_before);
            EXPECT_EQ(f.state.next_id, 40U);
            continue;
        }
        ASSERT_TRUE(request.has_value());
        const std::string nonce =
            fmt::format("0x{}{}", std::string(62, '0'), c.sent == block_share ? "0b" : "0a");
        switch (c.sent) {
            case block_share:
            case ordinary_share:
                EXPECT_EQ(*request, fmt::format(R"({{"id":40,"method":"mining.submit","params":)"
                                                R"({{"gpu":2,"jobId":"job-1","nonce":"{}"}}}})",
                                                nonce));
                // The pending entry keeps the lane, the block flag and the share target of the job
                // the proof was found for, because the answer carries only the id and the credit
                // is worked out from that target.
                EXPECT_EQ(
                    f.state.pending.at(40).what,
                    (Pending{Share{1, c.sent == block_share, f.hub->work().job->share_target}}));
                // Sending a share must not postpone the next job request, so its time stays
                // unchanged.
                EXPECT_EQ(f.state.last_get_job_at, now - c.since_get_job);
                break;
            case job_request:
                EXPECT_EQ(*request, R"({"id":40,"method":"mining.get_job","params":{}})");
                EXPECT_EQ(f.state.pending.at(40).what, Pending{GetJob{}});
                EXPECT_EQ(f.state.last_get_job_at, now);
                break;
            // Handled by the early continue above; the label is here so that the switch names each
            // value of Sent.
            case none:
                break;
        }
        EXPECT_EQ(f.state.pending.at(40).sent_at, now);
        EXPECT_EQ(f.state.next_id, 41U);
        EXPECT_EQ(f.state.sent_window.back(), now);
        // Sends that have left the window may be removed in the same call, so it can grow by less
        // than one entry, but not by more.
        EXPECT_LE(f.state.sent_window.size(), window_before + 1);
    }
}

TEST(ConversationTest, SharesPrintTheSubmitLineWithDebug) {
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "quiet");
        Fixture f;
        f.debug = debug;
        f.subscribe();
        f.publish_job();
        // A block candidate on lane 0, so the request names gpu 0. It takes id 2, the first one
        // after the subscription.
        f.offer(0, 0x01, true);
        const auto request = next_request(f.state, f.context(), f.start);
        ASSERT_TRUE(request.has_value());
        EXPECT_THAT(*request, StartsWith(R"({"id":2,"method":"mining.submit","params":{"gpu":0,)"));
        if (debug) {
            // The line holds the request exactly as it is returned for sending, with "submit " in
            // front.
            EXPECT_THAT(f.lines.texts(false), ElementsAre("submit " + *request + "\n"));
        } else {
            EXPECT_THAT(f.lines.all(), IsEmpty());
        }
    }
}

TEST(ConversationTest, TimeAndExhaustionRules) {
    enum Expect { fine, timeout, exhausted };
    // Both time limits are strict: exactly 10 s still passes and one nanosecond more does not.
    // Exhaustion needs each lane that is not held to be exhausted, with nothing pending and no
    // proof queued. If all lanes are held, that is not exhaustion, and the connection goes on.
    const struct {
        const char* name;
        Duration oldest_pending;  // age of a pending job request; 0: nothing pending
        int exhausted_lanes;
        int held_lanes;  // counted from the last lane
        bool queued;
        Duration job_age;
        Expect expect;
        bool idled;
    } cases[] = {
        {"fresh", 0s, 0, 0, false, 0s, fine, false},
        {"request pending exactly 10 s", 10s, 0, 0, false, 0s, fine, false},
        {"request pending a little more than 10 s", 10s + 1ns, 0, 0, false, 0s, timeout, false},
        {"all lanes exhausted, nothing pending or queued", 0s, 2, 0, false, 0s, exhausted, false},
        {"all lanes exhausted, a request pending", 1s, 2, 0, false, 0s, fine, false},
        {"all lanes exhausted, a proof queued", 0s, 2, 0, true, 0s, fine, false},
        {"one lane exhausted", 0s, 1, 0, false, 0s, fine, false},
        {"one lane exhausted, the other held", 0s, 1, 1, false, 0s, exhausted, false},
        {"every lane held", 0s, 0, 2, false, 0s, fine, false},
        {"job exactly 10 s old", 0s, 0, 0, false, 10s, fine, false},
        {"job a little more than 10 s old", 0s, 0, 0, false, 10s + 1ns, fine, true},
        {"timeout comes before exhaustion", 11s, 2, 0, false, 0s, timeout, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.subscribe();
        f.publish_job();
        const Instant now = f.start + 100s;
        if (c.oldest_pending > 0s) {
            f.pend(7, GetJob{}, now - c.oldest_pending);
        }
        if (c.queued) {
            f.offer(0, 0x01, false);
        }
        // Marked with the generation of the job published above, so that the mark applies to the
        // current work. Exhausted lanes are counted from lane 0 and held ones from lane 1
        // downwards, so one of each covers both lanes without overlap.
        for (int lane = 0; lane < c.exhausted_lanes; ++lane) {
            f.hub->mark_exhausted(lane, f.hub->work().generation);
        }
        for (int lane = 2 - c.held_lanes; lane < 2; ++lane) {
            f.hub->hold(lane, Hold::temperature);
        }
        f.state.last_job_at = now - c.job_age;

        // Two kinds of outcome are checked: an error that ends the connection, and a withdrawn job
        // on a connection that goes on.
        const auto checked = check_connection(f.state, f.context(), now);

        switch (c.expect) {
            case fine:
                EXPECT_TRUE(checked.has_value()) << checked.error().message();
                break;
            case timeout:
                ASSERT_FALSE(checked.has_value());
                EXPECT_EQ(checked.error().message(), "pool acknowledgment timeout");
                break;
            case exhausted:
                ASSERT_FALSE(checked.has_value());
                EXPECT_EQ(checked.error().message(), "nonce range exhausted");
                break;
        }
        // An overdue job is taken from the GPUs without an error. In the timeout and exhaustion
        // cases the hub still holds its job after the check.
        EXPECT_EQ(f.hub->work().job == nullptr, c.idled);
    }
}

// Only a pool that gives work counts as working: a valid job, and answers to the shares sent.
TEST(ConversationTest, AConnectionGaveWorkOnlyWithAJobAndAnsweredShares) {
    const std::string job = R"({"method":"mining.notify","params":)" + job_text("job-1") + "}";
    struct Case {
        const char* name;
        std::vector<std::string> before;  // received before the shares are sent
        int shares;                       // block candidates sent (ids 2, 3, ...)
        std::vector<std::string> after;
        bool gave_work;
    };
    // A job with no shares sent is enough. Once shares are out, at least one needs an answer, and
    // a refusal counts: in the last case ids 2 and 3 are sent, 3 is refused, 2 stays open, and the
    // connection still gave work.
    const Case cases[] = {
        {"subscribed, no job", {}, 0, {}, false},
        {"a job the miner refuses",
         {R"({"method":"mining.notify","params":{"id":"x"}})"},
         0,
         {},
         false},
        {"a job", {job}, 0, {}, true},
        {"a job, shares unanswered", {job}, 2, {}, false},
        {"a job, a share answered (refused)",
         {job},
         2,
         {R"({"id":3,"result":{"accepted":false},"error":"stale"})"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.subscribe();
        for (const std::string& text : c.before) {
            // The result is dropped on purpose, because one case sends a job that is refused and
            // so returns an error.
            static_cast<void>(f.receive(text));
        }
        for (int share = 0; share < c.shares; ++share) {
            // Block candidates may go out with up to three requests pending, so both shares leave
            // at the same instant without an answer in between. Each gets its own nonce, 1 and
            // then 2.
            f.offer(0, static_cast<std::uint8_t>(share + 1), true);
            ASSERT_TRUE(next_request(f.state, f.context(), f.clock.now()));
        }
        for (const std::string& text : c.after) {
            ASSERT_TRUE(f.receive(text));
        }
        EXPECT_EQ(f.state.gave_work(), c.gave_work);
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::rig
