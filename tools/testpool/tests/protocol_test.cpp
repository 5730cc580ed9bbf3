// The pool protocol over real sockets, as a client that reads frames by hand sees it: the
// independent share check, the bounded log, and the hostile modes.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plain_client.hpp"
#include "testpool/protocol.hpp"
#include "worked_example.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmora_testpool::Flood;
using velmora_testpool::Log;
using velmora_testpool::ProtocolOptions;
using velmora_testpool::ProtocolPool;
using velmora_testpool::Uint256;
using velmora_testpool::Verdict;
using velmora_testpool_tests::PlainClient;

constexpr std::uint64_t TOP = std::numeric_limits<std::uint64_t>::max();

// Returns null after recording the failure. ADD_FAILURE does not stop the test, so callers have to
// check the pointer.
std::unique_ptr<ProtocolPool> start_pool(ProtocolOptions options) {
    auto pool = ProtocolPool::start(std::move(options));
    if (!pool) {
        ADD_FAILURE() << pool.error().chain();
        return nullptr;
    }
    return std::move(*pool);
}

std::optional<PlainClient> connect(const ProtocolPool& pool, int receive_buffer = 0) {
    auto& transport = const_cast<ProtocolPool&>(pool).transport();
    auto client = PlainClient::connect(transport.port(), false, "/", receive_buffer);
    if (!client) {
        ADD_FAILURE() << client.error().message();
        return std::nullopt;
    }
    return std::move(*client);
}

// The next message as JSON; null (and a failure) when none comes or it is not JSON.
json next(PlainClient& client) {
    auto text = client.read_message();
    if (!text) {
        ADD_FAILURE() << text.error().message();
        return nullptr;
    }
    // Unparsable text is reported and turned into null. Indexing a null value such as
    // next(client)["id"] yields null, so the caller's comparison fails normally, where a discarded
    // value would throw.
    auto message = json::parse(*text, nullptr, false);
    EXPECT_FALSE(message.is_discarded()) << text->substr(0, 200);
    return message.is_discarded() ? json(nullptr) : message;
}

std::string subscription(std::uint64_t id = 1) {
    return json{{"id", id},
                {"method", "mining.subscribe"},
                {"params", {{"gpus", {0}}, {"wallet", "W"}, {"worker", "K"}}}}
        .dump();
}

std::string submission(std::uint64_t id, const std::string& job, const std::string& nonce) {
    return json{{"id", id},
                {"method", "mining.submit"},
                {"params", {{"gpu", 0}, {"jobId", job}, {"nonce", nonce}}}}
        .dump();
}

std::string get_job(std::uint64_t id) {
    return json{{"id", id}, {"method", "mining.get_job"}, {"params", json::object()}}.dump();
}

// Always 64 lowercase digits with leading zeros: 10 becomes 0x, 63 zeros and a. The cases for
// malformed nonces depart from this form.
std::string nonce_text(std::uint64_t nonce) {
    return fmt::format("0x{:064x}", nonce);
}

Uint256 from_hex(const std::string& text) {
    const auto value = velmora_testpool::parse_uint256(text);
    EXPECT_TRUE(value) << text;
    // After a failed parse the test goes on with a zero value; the expectation above has already
    // marked it as failed.
    return value.value_or(Uint256{});
}

// A pool that has answered a client's subscription and dealt it job-1.
struct Subscribed {
    // Declared before the client, so it is destroyed after it: the connection closes while the
    // pool still exists.
    std::unique_ptr<ProtocolPool> pool;
    std::optional<PlainClient> client;
};

// On failure one or both members stay empty, so each test asserts both before using them.
Subscribed subscribed(ProtocolOptions options, int receive_buffer = 0) {
    Subscribed out;
    out.pool = start_pool(std::move(options));
    if (!out.pool) {
        return out;
    }
    out.client = connect(*out.pool, receive_buffer);
    if (!out.client || !out.client->send_text(subscription())) {
        ADD_FAILURE() << "no subscription";
        out.client.reset();
        return out;
    }
    // Takes the answer and the first job off the stream in that order, so the caller's next read
    // starts after them. With a flood switched on, this also requires that no flood message comes
    // before job-1.
    EXPECT_EQ(next(*out.client)["id"], 1);
    EXPECT_EQ(next(*out.client)["params"]["id"], "job-1");
    return out;
}

TEST(ProtocolTest, SharesAreVerifiedAgainstTheirJob) {
    // Digests: nonce 1 18300f.., 8 224235.., 5 e4328e.. (the target's, less one), 3 f7c849...
    ProtocolOptions options;
    options.job = velmora_testpool_tests::worked_example();
    // One above the digest of nonce 5, so nonce 5 passes by the smallest margin possible, while
    // nonce 3 at f7c8.. is too high.
    options.job.share_target =
        from_hex("0xe4328e36ad0bc4da5cda3f1dbf77a66efce172f4691cdff6c71b85b13354584e");
    // Lies between the digests of nonces 1 and 8: 18300f.. is below 20.. and makes a candidate,
    // 224235.. is above it and remains an ordinary share.
    options.job.target = from_hex("0x20" + std::string(62, '0'));
    auto [pool, client] = subscribed(options);
    ASSERT_TRUE(pool && client);
    // The same job with nonce 5's digest itself as the share target: equal does not meet it.
    auto exact = options.job;
    exact.share_target = from_hex(velmora_testpool_tests::DIGEST_OF_5);
    pool->set_job(exact);
    EXPECT_EQ(pool->deal_job(), "job-2");
    // Since job-2 is the very next message, set_job sent nothing by itself; the new job goes out
    // when it is dealt.
    EXPECT_EQ(next(*client)["params"]["id"], "job-2");

    // The same value as nonce_text(10) but with a capital A. It has to fail as invalid, not as out
    // of range, which shows that the form is judged before the value.
    const std::string uppercase = "0x" + std::string(63, '0') + "A";
    // The order matters. The second nonce 5 on job-1 is a duplicate only because the first was
    // accepted, while nonces 5 and 1 on job-2 are judged afresh, so duplicates are tracked per
    // job. Nonce 5 meets job-1's share target but not job-2's, which equals its digest.
    const struct {
        std::string job;
        std::string nonce;
        Verdict verdict;
        std::string error;
    } cases[] = {
        {"job-1", nonce_text(5), Verdict::accepted, ""},
        {"job-1", nonce_text(3), Verdict::rejected, "low difficulty share"},
        {"job-1", nonce_text(1), Verdict::candidate, ""},
        {"job-1", nonce_text(8), Verdict::accepted, ""},
        {"job-1", nonce_text(5), Verdict::rejected, "duplicate share"},
        {"job-1", nonce_text(10), Verdict::rejected, "nonce out of range"},
        {"job-1", uppercase, Verdict::rejected, "invalid nonce"},
        {"job-1", "5", Verdict::rejected, "invalid nonce"},
        {"job-9", nonce_text(5), Verdict::rejected, "unknown job"},
        {"job-2", nonce_text(5), Verdict::rejected, "low difficulty share"},
        {"job-2", nonce_text(1), Verdict::candidate, ""},
    };
    // The subscription used id 1.
    std::uint64_t id = 2;
    std::size_t candidates = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.job << " " << c.nonce);
        ASSERT_TRUE(client->send_text(submission(id, c.job, c.nonce)));
        const json answer = next(*client);
        EXPECT_EQ(answer["id"], id);
        if (c.verdict == Verdict::rejected) {
            EXPECT_EQ(answer["error"], c.error);
            EXPECT_EQ(answer["result"], json({{"accepted", false}}));
        } else {
            EXPECT_TRUE(answer["error"].is_null());
            EXPECT_EQ(answer["result"]["accepted"], true);
            // Candidates are numbered across jobs: nonce 1 on job-1 gives candidate-1, and nonce 1
            // on job-2 gives candidate-2. A share that is only accepted carries a null
            // candidateId.
            const json candidate = c.verdict == Verdict::candidate
                                       ? json(fmt::format("candidate-{}", ++candidates))
                                       : json(nullptr);
            EXPECT_EQ(answer["result"]["candidateId"], candidate);
        }
        // Read right after the answer arrives, so the pool must have logged the share by the time
        // the client can see its verdict.
        const Log log = pool->log();
        ASSERT_FALSE(log.shares.empty());
        EXPECT_EQ(log.shares.back().id, id);
        EXPECT_EQ(log.shares.back().verdict, c.verdict);
        EXPECT_EQ(log.shares.back().error, c.error);
        EXPECT_EQ(log.shares.back().gpu, 0U);
        ++id;
    }
    const auto summary = pool->summary();
    EXPECT_EQ(summary.shares, 11U);
    // Candidates count as accepted too: nonces 5, 1 and 8 on job-1 and nonce 1 on job-2 make four,
    // two of them candidates. With the seven rejected ones that gives the 11 cases.
    EXPECT_EQ(summary.accepted, 4U);
    EXPECT_EQ(summary.candidates, 2U);
    EXPECT_EQ(summary.rejected, 7U);
}

TEST(ProtocolTest, LogKeepsTheRecentPastAndTheSummaryCountsEverything) {
    ProtocolOptions options;
    options.job.share_target.fill(0xFF);  // every nonce a share
    options.job.target = from_hex("1");
    // Small limits, so that a handful of messages overflows each store. The summary must still
    // count what the log has let go.
    options.limits.events = 6;
    options.limits.shares = 3;
    options.limits.jobs = 2;
    options.limits.nonces = 2;
    auto [pool, client] = subscribed(options);
    ASSERT_TRUE(pool && client);
    // With two jobs remembered, dealing job-3 pushes out job-1.
    for (const std::string expected : {"job-2", "job-3"}) {
        EXPECT_EQ(pool->deal_job(), expected);
        EXPECT_EQ(next(*client)["params"]["id"], expected);
    }

    // Traced for job-3: nonces 1 and 2 fill its memory, so the second 2 is a duplicate. Nonce 3
    // then pushes out 1, which is why 1 is accepted again.
    const struct {
        std::string job;
        std::uint64_t nonce;
        std::string error;  // empty: accepted
    } cases[] = {
        {"job-1", 1, "unknown job"},  // beyond the two jobs remembered
        {"job-3", 1, ""},
        {"job-3", 2, ""},
        {"job-3", 2, "duplicate share"},
        {"job-3", 3, ""},
        {"job-3", 1, ""},  // beyond the two nonces remembered
        {"job-2", 1, ""},
    };
    std::uint64_t id = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.job << " nonce " << c.nonce);
        ASSERT_TRUE(client->send_text(submission(id, c.job, nonce_text(c.nonce))));
        const json answer = next(*client);
        EXPECT_EQ(answer["id"], id);
        EXPECT_EQ(answer["error"], c.error.empty() ? json(nullptr) : json(c.error));
        ++id;
    }

    const auto summary = pool->summary();
    EXPECT_EQ(summary.shares, 7U);
    // Nonces 1, 2, 3 and again 1 on job-3, and 1 on job-2. The unknown job and the duplicate are
    // the two rejected.
    EXPECT_EQ(summary.accepted, 5U);
    EXPECT_EQ(summary.rejected, 2U);
    const Log log = pool->log();
    ASSERT_EQ(log.shares.size(), 3U);
    EXPECT_EQ(log.shares_dropped, 4U);
    // The seven shares had ids 2 to 8; the last three, 6 to 8, remain and the first four were
    // dropped. Index 0 is the oldest one kept.
    EXPECT_EQ(log.shares[0].id, 6U);
    EXPECT_EQ(log.shares[2].id, 8U);
    // 8 received (subscription, 7 shares) and 11 sent (answer, 3 jobs, 7 answers).
    ASSERT_EQ(log.events.size(), 6U);
    // 8 received and 11 sent make 19 events, less the 6 kept.
    EXPECT_EQ(log.events_dropped, 13U);
    EXPECT_EQ(log.events.back().kind, velmora_testpool::Event::Kind::sent);
    EXPECT_EQ(log.events.back().id, 8U);
    // A forgotten job can no longer be looked up, in line with the "unknown job" answer above.
    EXPECT_FALSE(pool->dealt_job("job-1"));
    ASSERT_TRUE(pool->dealt_job("job-3"));
    EXPECT_EQ(pool->dealt_job("job-3")->share_target, options.job.share_target);
}

// A flood message as the tests expect it: an answer for an id no miner reaches, or a
// notification of an unknown method.
bool flood_shaped(const json& message) {
    if (message.contains("method")) {
        return message["method"] == "mining.flood";
    }
    const json& id = velmora_testpool::member(message, "id");
    // The type is tested first, so a missing or textual id makes this false instead of reaching
    // the conversion.
    return id.is_number_unsigned() && id.get<std::uint64_t>() > TOP - 4096;
}

TEST(ProtocolTest, FloodsGoOnWhileRequestsAreAnswered) {
    for (const Flood kind : {Flood::small, Flood::maximum}) {
        SCOPED_TRACE(kind == Flood::small ? "small" : "maximum");
        ProtocolOptions options;
        options.flood = kind;
        auto [pool, client] = subscribed(options);
        ASSERT_TRUE(pool && client);
        // Both requests go out before anything is read, so their answers have to find their way
        // through a flood already under way.
        ASSERT_TRUE(client->send_text(get_job(2)));
        ASSERT_TRUE(client->send_text(submission(3, "job-1", nonce_text(1))));

        std::size_t flood = 0;
        bool job_answered = false;
        bool share_answered = false;
        // The answers may come in either order and anywhere in the flood. Asking for 200 flood
        // messages as well keeps the loop from ending before the flood has shown itself; if the
        // pool falls silent, the read timeout ends the test.
        while (!(job_answered && share_answered && flood >= 200)) {
            auto text = client->read_message();
            ASSERT_TRUE(text) << text.error().message();
            const auto message = json::parse(*text, nullptr, false);
            ASSERT_TRUE(message.is_object()) << text->substr(0, 200);
            const json& id = velmora_testpool::member(message, "id");
            if (id == 2) {
                EXPECT_EQ(message["result"]["id"], "job-2");
                job_answered = true;
            } else if (id == 3) {
                // Only the presence of a verdict matters here, not which one it is.
                EXPECT_TRUE(message["result"].contains("accepted"));
                share_answered = true;
            } else {
                ASSERT_TRUE(flood_shaped(message)) << text->substr(0, 200);
                if (kind == Flood::maximum) {
                    ASSERT_EQ(text->size(), velmora_testpool::MINER_MESSAGE_MAX);
                }
                ++flood;
            }
        }
        // At least, not equal: the pool may have sent messages that this client has not read.
        EXPECT_GE(pool->summary().flood_messages, flood);
        EXPECT_EQ(pool->log().shares.size(), 1U) << "the share was verified meanwhile";
    }
}

// The most a socket pair may hold: the pool's send buffer at its largest and the client's
// receive buffer, with room for the message being written and the next one.
std::size_t socket_capacity(int receive_buffer) {
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0;
    std::size_t initial = 0;
    // Four MiB, kept if the file cannot be opened, because extraction from a failed stream leaves
    // the variables untouched.
    std::size_t largest = 4 << 20;
    limits >> low >> initial >> largest;
    // The receive buffer counts four times, as Linux doubles the size asked for and the bound
    // should stay generous. With 16384 bytes that is 65536 on top of the send buffer.
    return largest + 4 * static_cast<std::size_t>(receive_buffer) +
           2 * velmora_testpool::MINER_MESSAGE_MAX;
}

TEST(ProtocolTest, AFloodWaitsForAClientThatDoesNotRead) {
    ProtocolOptions options;
    options.flood = Flood::maximum;
    // Kept small so that the client's side fills quickly and the pool soon has to wait.
    constexpr int RECEIVE_BUFFER = 16384;
    auto [pool, client] = subscribed(options, RECEIVE_BUFFER);
    ASSERT_TRUE(pool && client);

    // Without back-pressure the pool would write ahead without limit, thousands of messages
    // a second; with it, no more than the sockets hold.
    const std::size_t bound = socket_capacity(RECEIVE_BUFFER) / velmora_testpool::MINER_MESSAGE_MAX;
    std::size_t held = 0;
    // Twenty looks over about two seconds. Checking the count at each look stops a runaway flood
    // early instead of letting it pile up.
    for (int look = 0; look < 20; ++look) {
        std::this_thread::sleep_for(100ms);
        held = pool->summary().flood_messages;
        ASSERT_LE(held, bound) << "after " << (look + 1) * 100 << " ms";
    }
    // Without this, a pool that never flooded would pass the upper bound.
    EXPECT_GT(held, 0U);
    // Reading lets the flood go on.
    for (std::size_t read = 0; read < held + 50; ++read) {
        auto text = client->read_message();
        ASSERT_TRUE(text) << text.error().message();
    }
    // The 50 messages beyond those counted while the client was idle can only have been written
    // after reading made room.
    EXPECT_GE(pool->summary().flood_messages, held + 50);
}

TEST(ProtocolTest, EveryAnswerFollowsCopiesForUnknownIds) {
    ProtocolOptions options;
    options.unknown_ids = true;
    // The subscribed() helper does not fit here: it expects the subscription's answer first, but
    // in this mode the copies come before it.
    auto pool = start_pool(options);
    ASSERT_TRUE(pool);
    auto client = connect(*pool);
    ASSERT_TRUE(client);
    // The ids 1, 2 and 3 must keep step with the counter below, which is compared with each
    // answer.
    const std::string requests[] = {subscription(1), get_job(2),
                                    submission(3, "job-1", nonce_text(1))};
    std::uint64_t id = 1;
    for (const auto& request : requests) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(client->send_text(request));
        std::vector<json> copies;
        // The copies are expected in exactly this order. For request 2 the ids are 0, TOP and
        // 4294967298.
        for (const std::uint64_t unknown : {std::uint64_t{0}, TOP, id + (std::uint64_t{1} << 32)}) {
            copies.push_back(next(*client));
            EXPECT_EQ(copies.back()["id"], unknown);
        }
        const json answer = next(*client);
        EXPECT_EQ(answer["id"], id);
        for (auto& copy : copies) {
            // The copy takes on the real id, so that comparing whole messages leaves no other
            // difference unnoticed.
            copy["id"] = id;
            EXPECT_EQ(copy, answer) << "a copy differs in more than its id";
        }
        // Only the subscription is followed by a job notification, and it comes without copies,
        // being no answer. It has to be read here or the next round would take it for a copy.
        if (id == 1) {
            EXPECT_EQ(next(*client)["method"], "mining.notify");
        }
        ++id;
    }
    // Each copy is logged under the id it carries.
    const Log log = pool->log();
    const auto sent_with = [&log](std::uint64_t wanted) {
        return std::count_if(log.events.begin(), log.events.end(), [wanted](const auto& event) {
            return event.kind == velmora_testpool::Event::Kind::sent && event.id == wanted;
        });
    };
    // Three answers, each with one copy under 0 and one under TOP. Id 2 was sent once, in the real
    // answer; the request with that id is a received event and is not counted.
    EXPECT_EQ(sent_with(0), 3);
    EXPECT_EQ(sent_with(TOP), 3);
    EXPECT_EQ(sent_with(2), 1);
}

// Whether `text` carries the tricks a terminal falls for.
bool tricky(const std::string& text) {
    // All of them must occur. The NUL is built by count because a C string literal would end at
    // it. The last two are U+202E and U+2066 in UTF-8, an override and an isolate that change the
    // direction of text.
    for (const std::string& trick :
         {std::string(1, '\0'), std::string("\x1b["), std::string("\x7f"), std::string("\xc2\x9b"),
          std::string("\xe2\x80\xae"), std::string("\xe2\x81\xa6")}) {
        if (text.find(trick) == std::string::npos) {
            return false;
        }
    }
    return true;
}

TEST(ProtocolTest, HostileTextFillsEveryFieldAMinerPrints) {
    ProtocolOptions options;
    options.hostile_text = true;
    options.job_answer = velmora_testpool::JobAnswer::error;
    options.share_answer = velmora_testpool::ShareAnswer::reject;
    auto pool = start_pool(options);
    ASSERT_TRUE(pool);
    auto client = connect(*pool);
    ASSERT_TRUE(client);

    std::vector<std::string> texts;
    // Keeps the raw text of each message besides parsing it, so that the sizes on the wire can be
    // checked at the end.
    const auto take = [&]() -> json {
        auto text = client->read_message();
        if (!text) {
            ADD_FAILURE() << text.error().message();
            return nullptr;
        }
        texts.push_back(*text);
        return json::parse(*text, nullptr, false);
    };
    ASSERT_TRUE(client->send_text(subscription()));
    const json answer = take();
    EXPECT_EQ(answer["result"]["protocol"], "tamberline-pool/2") << "still a correct answer";
    EXPECT_TRUE(tricky(answer["result"]["message"].get<std::string>()));

    // After the answer, the pool sends a job, a pause, a cancel and another job, without being
    // asked. The reads depend on that order.
    const json first_job = take();
    const json pause = take();
    const json cancel = take();
    const json second_job = take();
    for (const json* job : {&first_job, &second_job}) {
        ASSERT_EQ((*job)["method"], "mining.notify");
        const std::string id = (*job)["params"]["id"];
        // The id is filled to the exact maximum, while the job number at its start still tells the
        // two jobs apart.
        EXPECT_EQ(id.size(), velmora_testpool::JOB_ID_MAX);
        EXPECT_TRUE(tricky(id));
    }
    EXPECT_TRUE(first_job["params"]["id"].get<std::string>().starts_with("job-1 "));
    EXPECT_TRUE(second_job["params"]["id"].get<std::string>().starts_with("job-2 "));
    EXPECT_EQ(pause["method"], "mining.pause");
    EXPECT_TRUE(tricky(pause["params"]["reason"].get<std::string>()));
    EXPECT_EQ(cancel["method"], "mining.cancel");
    ASSERT_TRUE(cancel["params"]["reason"].is_object());
    // Here the reason is an object, so text from the pool can reach a miner's output through a key
    // as well as a value. The two are joined because the tricks may be spread over both.
    for (const auto& [key, value] : cancel["params"]["reason"].items()) {
        EXPECT_TRUE(tricky(key + value.get<std::string>()));
    }

    ASSERT_TRUE(client->send_text(get_job(2)));
    const json refused = take();
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("no job available: "));
    EXPECT_TRUE(tricky(refused["error"]));
    // A good share of the current job, rejected all the same; the log keeps the true verdict.
    ASSERT_TRUE(client->send_text(submission(3, second_job["params"]["id"], nonce_text(1))));
    const json rejected = take();
    EXPECT_EQ(rejected["result"]["accepted"], false);
    const auto shares = pool->log().shares;
    ASSERT_EQ(shares.size(), 1U);
    // The answer begins with the logged error if the share was truly bad, and otherwise with
    // "share refused". The log therefore decides which prefix is right, and the forced rejection
    // does not show in it.
    const std::string expected_start =
        (shares[0].verdict == Verdict::rejected ? shares[0].error : "share refused") + ": ";
    EXPECT_TRUE(rejected["error"].get<std::string>().starts_with(expected_start));
    EXPECT_TRUE(tricky(rejected["error"]));

    for (const auto& text : texts) {
        EXPECT_LE(text.size(), velmora_testpool::MINER_MESSAGE_MAX) << "a miner would refuse it";
    }
}

TEST(ProtocolTest, HostileSubscriptionAnswerFailsTheCheckAndIsLong) {
    ProtocolOptions options;
    options.subscribe = velmora_testpool::SubscribeAnswer::hostile_protocol;
    auto pool = start_pool(options);
    ASSERT_TRUE(pool);
    auto client = connect(*pool);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_text(subscription()));
    auto text = client->read_message();
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), velmora_testpool::MINER_MESSAGE_MAX);
    const json answer = json::parse(*text);
    const std::string protocol = answer["result"]["protocol"];
    // Measured after parsing, so escapes no longer count and the full hostile text must have
    // survived the trip.
    EXPECT_EQ(protocol.size(), velmora_testpool::HOSTILE_TEXT_BYTES);
    EXPECT_TRUE(tricky(protocol));
    // The GPU list is still the one subscribed with, which leaves the protocol name as the field
    // to be refused.
    EXPECT_EQ(answer["result"]["gpus"], json({0}));
}

}  // namespace
