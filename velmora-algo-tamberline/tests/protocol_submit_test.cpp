/*
 * Pins down the text of a share submission: the hex form of the nonce, the exact JSON around it
 * and the escaping of the job id. The tests build a job with job_named and a nonce with number,
 * hand both to submit, and compare the compact text or the JSON members. One test also reads the
 * text back through parse_json, so that writer and reader are held to the same id.
 */
#include "protocol/submit.hpp"

#include <string>

#include <gtest/gtest.h>

#include "protocol/json.hpp"
#include "protocol_test_support.hpp"

namespace velmora_algo_tamberline::protocol {
namespace {

using test::MAX;
using test::number;

// Callers vary just the id; the exact-text test shows that the other fields set here leave no
// trace in the request.
Job job_named(std::string id) {
    Job job;
    job.id = std::move(id);
    job.miner.fill(0x11);
    job.challenge.fill(0x22);
    job.target = number(1);
    job.share_target = number(2);
    job.nonce_end = MAX;
    return job;
}

TEST(ToHex, WritesAllDigitsLowerCase) {
    Uint256 ab{};
    ab.fill(0xAB);
    // Bytes run from most to least significant: number puts 0A F0 9C in bytes 29 to 31 and 0xF0
    // goes into byte 0, so reversed bytes or swapped digits would show.
    Uint256 mixed = number(0x0AF09C);
    mixed[0] = 0xF0;
    struct Case {
        const char* name;
        Uint256 value;
        std::string hex;
    };
    const Case cases[] = {
        {"zero", number(0), "0x" + std::string(64, '0')},
        {"five", number(5), "0x" + std::string(63, '0') + "5"},
        {"every byte AB", ab,
         "0x" +
             [] {
                 std::string s;
                 for (int i = 0; i < 32; ++i) {
                     s += "ab";
                 }
                 return s;
             }()},
        {"high nibble first, both ends", mixed, "0xf0" + std::string(56, '0') + "0af09c"},
        {"largest", MAX, "0x" + std::string(64, 'f')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(c.value), c.hex);
        EXPECT_EQ(to_hex(c.value).size(), 66U);
    }
}

TEST(Submit, ExactWireText) {
    const auto request = submit(7, job_named("j"), number(5));
    EXPECT_EQ(compact(request),
              R"({"id":7,"method":"mining.submit","params":{"jobId":"j","nonce":"0x)" +
                  std::string(63, '0') + R"(5"}})");
    EXPECT_TRUE(request["id"].is_number_unsigned());
    // The largest 64-bit id, 2^64 - 1, must come out digit for digit; a signed 64-bit integer or a
    // double could not hold it.
    EXPECT_EQ(
        compact(submit(18446744073709551615ULL, job_named("j"), number(0))),
        R"({"id":18446744073709551615,"method":"mining.submit","params":{"jobId":"j","nonce":"0x)" +
            std::string(64, '0') + R"("}})");
}

TEST(Submit, CarriesTheJobIdExactly) {
    struct Case {
        const char* name;
        std::string id;
        std::string written;
    };
    // The NUL is added as a string of explicit length 1, because a plain literal would be cut off
    // there.
    const Case cases[] = {
        {"quotes and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"control characters", "t\tn\nnul" + std::string("\0", 1) + "\x1f",
         R"("t\tn\nnul\u0000\u001f")"},
        {"non-ASCII", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = compact(submit(1, job_named(c.id), number(9)));
        EXPECT_NE(text.find(R"("jobId":)" + c.written + ","), std::string::npos) << text;
        const auto back = parse_json(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ((*back)["params"]["jobId"].get<std::string>(), c.id);
    }
}

TEST(Submit, SharesOfOneJobDifferOnlyInIdAndNonce) {
    const Job job = job_named("same");
    auto first = submit(1, job, number(10));
    auto second = submit(2, job, number(11));
    EXPECT_NE(first, second);
    EXPECT_EQ(second["params"]["nonce"], to_hex(number(11)));
    // With id and nonce made equal, a remaining difference could come only from another part of
    // the request.
    second["id"] = 1;
    second["params"]["nonce"] = first["params"]["nonce"];
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), 3U);
    EXPECT_EQ(first["params"].size(), 2U);
}

}  // namespace
}  // namespace velmora_algo_tamberline::protocol
