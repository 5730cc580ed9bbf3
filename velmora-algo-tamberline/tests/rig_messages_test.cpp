/*
 * Pins down the JSON that the rig exchanges with a pool, in both directions. Outgoing requests are
 * built, written compactly and compared as exact text; incoming texts are parsed first and then
 * sorted into notices, responses and ignorable messages, searched for a pause reason, or checked
 * as the answer to a subscription. The tests are tables whose rows run under a scoped trace, so a
 * failure names its row, and they share no state.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/json.hpp"
#include "rig/messages.hpp"

namespace velmora_algo_tamberline::rig {
namespace {

using nlohmann::json;

// A text that does not parse is recorded as a failure but does not end the test: the caller gets a
// null JSON value and the remaining rows still run.
json parsed(const std::string& text) {
    auto value = protocol::parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json();
}

// Byte 31 is the least significant, so a low of 5 is written as 0x, 63 zeros and a 5.
protocol::Uint256 small_nonce(std::uint8_t low) {
    protocol::Uint256 nonce{};
    nonce[31] = low;
    return nonce;
}

TEST(MessagesTest, RequestsAreWrittenCompactWithSortedKeys) {
    protocol::Job job;
    job.id = "j";
    protocol::Job awkward;
    // Covers a quote, a backslash, a control character and a two-byte UTF-8 letter. The first
    // three must come out escaped, the letter as its raw bytes. The space also ends the \x01
    // escape in the source.
    awkward.id = "q\"\\\x01 \xc3\xa9";
    protocol::Uint256 mixed{};
    // Setting only the first and last byte shows up a reversed byte order, and 0x0F shows up a
    // dropped leading zero: the wire text must start with 0xab and end with 0f.
    mixed[0] = 0xAB;
    mixed[31] = 0x0F;
    // The gap between 0 and 2 tells device ordinals from list positions, which would be written as
    // 0 and 1.
    const std::vector<std::uint64_t> two = {0, 2};
    const std::vector<std::uint64_t> one = {7};

    const struct {
        const char* name;
        json request;
        std::string wire;
    } cases[] = {
        {"subscription for GPUs 0 and 2", subscribe_request(two, "W", "K"),
         R"({"id":1,"method":"mining.subscribe","params":{"gpus":[0,2],"wallet":"W","worker":"K"}})"},
        {"subscription keeps the wallet as typed, escaped",
         subscribe_request(one, "0xAbC\"\\", "rig-01.a_b"),
         R"({"id":1,"method":"mining.subscribe","params":{"gpus":[7],"wallet":"0xAbC\"\\","worker":"rig-01.a_b"}})"},
        {"job request", get_job_request(2), R"({"id":2,"method":"mining.get_job","params":{}})"},
        {"job request with a large id", get_job_request(18446744073709551615ULL),
         R"({"id":18446744073709551615,"method":"mining.get_job","params":{}})"},
        {"share from GPU 3, gpu first", share_request(7, job, small_nonce(5), 3),
         R"({"id":7,"method":"mining.submit","params":{"gpu":3,"jobId":"j","nonce":"0x0000000000000000000000000000000000000000000000000000000000000005"}})"},
        {"share with an id that needs escapes and a mixed nonce",
         share_request(9, awkward, mixed, 0),
         "{\"id\":9,\"method\":\"mining.submit\",\"params\":{\"gpu\":0,\"jobId\":"
         "\"q\\\"\\\\\\u0001 "
         "\xc3\xa9\",\"nonce\":"
         "\"0xab0000000000000000000000000000000000000000000000000000000000000f\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing text rather than JSON values makes key order, spacing and number format part
        // of the check. The largest 64-bit id, for one, must appear with all its digits and not as
        // a float or a negative number.
        EXPECT_EQ(protocol::compact(c.request), c.wire);
    }
}

// A known method name wins over an id, so a mining.notify with id 5 is still a notice. The name
// must match exactly: a different case, a trailing space or a non-string method leaves the id to
// decide. An id counts only as an integer from 0 to 18446744073709551615; -0 is read as 0, while
// 1.0, 1e0 and one past the top are ignored.
TEST(MessagesTest, RecognisesNotificationsAndResponses) {
    enum Expect { ignored, pause, cancel, notify, response };
    const struct {
        const char* text;
        Expect expect;
        // Compared only in rows that expect a response; the others leave it at 0.
        std::uint64_t id = 0;
    } cases[] = {
        {R"({"method":"mining.pause"})", pause},
        {R"({"method":"mining.cancel","params":{"reason":"x"}})", cancel},
        {R"({"method":"mining.notify","params":{}})", notify},
        {R"({"method":"mining.notify","id":5})", notify},
        {R"({"method":"Mining.Notify","id":5})", response, 5},
        {R"({"method":"mining.notify ","id":5})", response, 5},
        {R"({"method":"mining.unknown","id":3})", response, 3},
        {R"({"method":7,"id":3})", response, 3},
        {R"({"id":1,"result":true})", response, 1},
        {R"({"id":0})", response, 0},
        {R"({"id":18446744073709551615})", response, 18446744073709551615ULL},
        {R"({"id":-0})", response, 0},
        {R"({"id":"1"})", ignored},
        {R"({"id":1.0})", ignored},
        {R"({"id":1e0})", ignored},
        {R"({"id":-1})", ignored},
        {R"({"id":18446744073709551616})", ignored},
        {R"({"id":null})", ignored},
        {R"({"id":[1]})", ignored},
        {R"({"result":{"accepted":true}})", ignored},
        {R"([{"id":1}])", ignored},
        {R"("mining.notify")", ignored},
        {R"(1)", ignored},
        {R"(null)", ignored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Recognised got = recognise(parsed(c.text));
        switch (c.expect) {
            case ignored:
                EXPECT_TRUE(std::holds_alternative<Ignored>(got));
                break;
            case pause:
            case cancel:
            case notify: {
                const auto kind = c.expect == pause    ? Notification::pause
                                  : c.expect == cancel ? Notification::cancel
                                                       : Notification::notify;
                // This has to be fatal, because std::get throws when the variant holds another
                // type. It also ends the whole test, so later rows are not run after such a
                // failure.
                ASSERT_TRUE(std::holds_alternative<Notice>(got));
                EXPECT_EQ(std::get<Notice>(got).kind, kind);
                break;
            }
            case response:
                ASSERT_TRUE(std::holds_alternative<Response>(got));
                EXPECT_EQ(std::get<Response>(got).id, c.id);
                break;
        }
    }
}

// The reason is returned as JSON text, so a string keeps its quotes and an object is rewritten
// without spaces and with sorted keys. A missing reason, missing params or params that are not an
// object give the same "null" as an explicit null.
TEST(MessagesTest, PauseReasonIsCompactJsonOrNull) {
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {R"({"method":"mining.pause","params":{"reason":"maintenance"}})", R"("maintenance")"},
        {R"({"method":"mining.pause","params":{"reason":{ "z" : 1, "a" : [ 2 ] }}})",
         R"({"a":[2],"z":1})"},
        {R"({"method":"mining.pause","params":{"reason":null}})", "null"},
        {R"({"method":"mining.pause","params":{}})", "null"},
        {R"({"method":"mining.pause"})", "null"},
        {R"({"method":"mining.pause","params":"reason"})", "null"},
        {R"({"method":"mining.pause","params":["reason"]})", "null"},
        {R"({"method":"mining.pause","params":{"reason":1.5}})", "1.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pause_reason(parsed(c.text)), c.reason);
    }
}

TEST(MessagesTest, SubscriptionCheckComparesIntegersOnly) {
    const std::vector<std::uint64_t> gpus = {0, 2};
    // Every answer carries a non-null error member, so the accepted rows also prove that
    // acceptance rests on the result alone.
    const auto answer = [](const std::string& result) {
        return parsed(R"({"id":1,"error":"ignored","result":)" + result + "}");
    };
    const struct {
        const char* name;
        std::string result;
        bool accepted;
    } cases[] = {
        {"exact", R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[0,2]})",
         true},
        {"extra members",
         R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[0,2],"x":1})",
         true},
        {"other protocol",
         R"({"protocol":"tamberline-pool/1","noncePartition":"equal-v1","gpus":[0,2]})", false},
        {"protocol in upper case",
         R"({"protocol":"TAMBERLINE-POOL/2","noncePartition":"equal-v1","gpus":[0,2]})", false},
        {"other partition",
         R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v2","gpus":[0,2]})", false},
        {"reordered gpus",
         R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[2,0]})", false},
        {"gpus as floats",
         R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[0.0,2.0]})", false},
        {"gpus as strings",
         R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":["0","2"]})", false},
        {"negative gpu",
         R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[0,-2]})", false},
        {"one gpu too many",
         R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[0,2,2]})", false},
        {"one gpu missing",
         R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[0]})", false},
        {"gpus missing", R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1"})", false},
        {"protocol missing", R"({"noncePartition":"equal-v1","gpus":[0,2]})", false},
        {"protocol not a string",
         R"({"protocol":["tamberline-pool/2"],"noncePartition":"equal-v1","gpus":[0,2]})", false},
        {"result null", "null", false},
        {"result an array", R"(["tamberline-pool/2","equal-v1",[0,2]])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list must repeat the requested ordinals in the same order and number, while unknown
        // extra members do no harm. The float row matters because nlohmann's == treats 0.0 and 0
        // as equal, so a plain comparison of JSON values would let [0.0,2.0] pass.
        EXPECT_EQ(subscription_accepted(answer(c.result), gpus), c.accepted);
    }
    // The largest ordinal must not be confused with -1 (nlohmann's == calls them equal).
    const std::vector<std::uint64_t> largest = {18446744073709551615ULL};
    EXPECT_TRUE(subscription_accepted(
        answer(
            R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[18446744073709551615]})"),
        largest));
    // Converted to an unsigned 64-bit integer, -1 wraps round to 18446744073709551615, so the sign
    // has to be checked before the values are compared.
    EXPECT_FALSE(subscription_accepted(
        answer(R"({"protocol":"tamberline-pool/2","noncePartition":"equal-v1","gpus":[-1]})"),
        largest));
}

}  // namespace
}  // namespace velmora_algo_tamberline::rig
