/*
 * Checks how `Job::parse` turns a JSON value from the pool into a job, and which message it gives
 * when it refuses one. Most tests are tables of small edits to one valid object: `run_cases`
 * applies each edit to a fresh copy, parses it and compares the result with `expected_job` or with
 * the exact error. Together the tables fix the order of the checks: value types, missing fields,
 * algorithm and comparison, the decoders, the id, the targets and the nonce range. The remaining
 * tests cover id lengths, bare values, repeated keys and job equality.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/job.hpp"
#include "protocol/json.hpp"
#include "protocol_test_support.hpp"

namespace velmora_algo_tamberline::protocol {
namespace {

using nlohmann::json;
using test::digits;
using test::MAX;
using test::number;

// The parser takes this text exactly: another letter case, a trailing space or a trailing NUL is
// refused.
constexpr const char* ALGORITHM = "sha256-packed-address-u256-bytes32";
// Bytes 1 to 20. `expected_job` builds the same bytes with a loop, so the two must change
// together.
constexpr const char* MINER = "0x0102030405060708090a0b0c0d0e0f1011121314";
// Bytes 0x21 to 0x40, which `expected_job` also rebuilds with a loop.
constexpr const char* CHALLENGE =
    "0x2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";
// The order matters: it is the order of the elements when a job arrives as an array, and
// `as_array` relies on it. The first seven are the required fields, in the order in which a
// missing one is reported.
constexpr const char* KEYS[] = {
    "id",         "miner",    "challenge", "target",         "shareTarget",
    "nonceStart", "nonceEnd", "algorithm", "strictLessThan", "clean_jobs"};

// The base that the edits start from. It must describe the same job as `expected_job`: 0x1388 is
// 5000, and the share target is in hex while the other numbers are decimal, so both forms are read
// in every unedited parse.
json valid_object() {
    return json{
        {"id", "job-1"},       {"miner", MINER},          {"challenge", CHALLENGE},
        {"target", "1000"},    {"shareTarget", "0x1388"}, {"nonceStart", "100"},
        {"nonceEnd", "109"},   {"algorithm", ALGORITHM},  {"strictLessThan", true},
        {"clean_jobs", false},
    };
}

// The object's values by position.
json as_array(const json& object, std::size_t length) {
    // Starts as an explicit empty array: a default json value is null and would stay null for
    // length 0, which would test a different error.
    json array = json::array();
    for (std::size_t i = 0; i < length; ++i) {
        // `length` can be at most 10, the number of keys, and `object` must hold each key used,
        // because `at` throws for one that is absent.
        array.push_back(object.at(KEYS[i]));
    }
    return array;
}

// The job that `valid_object` must parse to. The algorithm and strictLessThan have no counterpart
// here, as they are checked during the parse and not set on the job.
Job expected_job() {
    Job job;
    job.id = "job-1";
    for (std::size_t i = 0; i < job.miner.size(); ++i) {
        job.miner[i] = static_cast<std::uint8_t>(i + 1);
    }
    for (std::size_t i = 0; i < job.challenge.size(); ++i) {
        job.challenge[i] = static_cast<std::uint8_t>(0x21 + i);
    }
    job.target = number(1000);
    job.share_target = number(5000);
    job.nonce_start = number(100);
    job.nonce_end = number(109);
    job.clean_jobs = false;
    return job;
}

// One row of a table: an edit to the base value, and either the error it must cause or the change
// it must make to the parsed job.
struct Case {
    const char* name;
    std::function<void(json&)> edit;
    // Empty: the parse must succeed and give `expected_job()` changed by `expect`.
    std::string error;
    // Does nothing by default, so a row whose edit leaves the job the same, or makes the parse
    // fail, can leave it out.
    std::function<void(Job&)> expect = [](Job&) {};
};

// Runs each row on its own copy of `base`. The array is taken by reference so that its size N is
// deduced from the table.
template <std::size_t N>
void run_cases(const Case (&cases)[N], const json& base = valid_object()) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per row, so one edit cannot leak into the next.
        json value = base;
        c.edit(value);
        const auto job = Job::parse(value);
        if (c.error.empty()) {
            // A failed ASSERT leaves this function, so the rows after it are not run. It also
            // guards the dereference of `job` below.
            ASSERT_TRUE(job) << job.error().message();
            Job expected = expected_job();
            c.expect(expected);
            EXPECT_EQ(*job, expected);
        } else {
            ASSERT_FALSE(job) << "parsed";
            EXPECT_EQ(job.error().message(), c.error);
            // The message must be the whole error, with no chain of causes behind it.
            EXPECT_TRUE(job.error().causes().empty());
        }
    }
}

// Returns an edit that outlives this call, so both arguments are captured by value. For `key` that
// copies just the pointer, which is why it should be a string literal. A nullptr passed as `value`
// becomes JSON null.
auto set(const char* key, json value) {
    return [key, value](json& job) { job[key] = value; };
}
auto erase(std::initializer_list<const char*> keys) {
    // The names are copied into strings because the array behind an initializer_list is gone once
    // the calling expression ends, while the edit runs later.
    std::vector<std::string> names(keys.begin(), keys.end());
    return [names](json& job) {
        for (const auto& name : names) {
            job.erase(name);
        }
    };
}

// Covers what may vary without an error: number bases, leading zeros, absent optional fields and
// unknown keys. The limits are inclusive, so a share target equal to the target and a range whose
// start equals its end both parse. A null strictLessThan counts as absent.
TEST(JobParse, ValidObjectGivesEveryField) {
    const Case cases[] = {
        {"as sent", [](json&) {}, ""},
        {"clean_jobs true", set("clean_jobs", true), "", [](Job& j) { j.clean_jobs = true; }},
        {"clean_jobs absent", erase({"clean_jobs"}), ""},
        {"strictLessThan absent", erase({"strictLessThan"}), ""},
        {"strictLessThan null", set("strictLessThan", nullptr), ""},
        {"other keys ignored whatever their values",
         [](json& j) {
             j["extra"] = json{{"id", 5}};
             j["ID"] = 5;
             // Would cause a type error if keys were matched without regard to case. The other
             // near misses here have wrong types for the same reason.
             j["Target"] = nullptr;
             j["clean-jobs"] = "yes";
             j["nonce_start"] = 7;
         },
         ""},
        {"hex target equals decimal target", set("target", "0x00000003e8"), ""},
        {"decimal share target equals hex", set("shareTarget", "5000"), ""},
        {"share target equal to target", set("shareTarget", "0x3e8"), "",
         [](Job& j) { j.share_target = number(1000); }},
        {"range of one nonce", set("nonceEnd", "100"), "",
         [](Job& j) { j.nonce_end = number(100); }},
        {"whole 256-bit range",
         [](json& j) {
             // The widest range there is, 0 to 2^256 - 1. Its count of 2^256 nonces does not fit
             // in 256 bits, so the range has to be accepted without that count.
             j["nonceStart"] = "0";
             j["nonceEnd"] = "0x" + std::string(64, 'f');
         },
         "",
         [](Job& j) {
             j.nonce_start = number(0);
             j.nonce_end = MAX;
         }},
        {"largest targets",
         [](json& j) { j["target"] = j["shareTarget"] = "0x" + std::string(64, 'F'); }, "",
         [](Job& j) { j.target = j.share_target = MAX; }},
    };
    run_cases(cases);
}

// The limit is 512 bytes, not characters: 256 two-byte characters are exactly 512 and pass, while
// 171 three-byte characters make 513 and fail. The text itself is free, so a lone NUL, quotes and
// newlines are accepted.
TEST(JobParse, IdLengthIsCountedInBytes) {
    std::string two_byte_512;
    for (int i = 0; i < 256; ++i) {
        two_byte_512 += "\xc3\xa9";
    }
    std::string three_byte_513;
    for (int i = 0; i < 171; ++i) {
        three_byte_513 += "\xe2\x82\xac";
    }
    const std::string ids_ok[] = {"a", std::string(512, 'x'), two_byte_512, std::string("\0", 1),
                                  "\"\\\n"};
    for (const auto& id : ids_ok) {
        // Traces the size rather than the id, which may be long or hold control characters.
        SCOPED_TRACE(id.size());
        json value = valid_object();
        value["id"] = id;
        const auto job = Job::parse(value);
        ASSERT_TRUE(job) << job.error().message();
        EXPECT_EQ(job->id, id);
    }
    // Zero bytes, and three ways to reach 513. Adding one letter to the 512-byte id gives 257
    // characters but 513 bytes, just over the limit.
    const std::string ids_bad[] = {"", std::string(513, 'x'), two_byte_512 + "a", three_byte_513};
    for (const auto& id : ids_bad) {
        SCOPED_TRACE(id.size());
        json value = valid_object();
        value["id"] = id;
        const auto job = Job::parse(value);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().message(), "invalid job id");
    }
}

// The message names the kind of value found and shows scalars in a fixed form. Numbers show how
// they were read: 5e0 is a float printed as `5.0`, and 2^64, one past the largest unsigned value,
// arrives as a float as well.
TEST(JobParse, NamesTheKindOfAWrongValue) {
    const auto id_as = [](const char* text) {
        // Goes through `parse_json` so that the reader decides whether a number is an integer or a
        // float. The result is dereferenced unchecked, so `text` must be valid JSON.
        return [text](json& j) { j["id"] = *parse_json(text); };
    };
    const Case cases[] = {
        {"null id", set("id", nullptr), "invalid type: null, expected a string"},
        {"boolean id", set("id", true), "invalid type: boolean `true`, expected a string"},
        {"false id", set("id", false), "invalid type: boolean `false`, expected a string"},
        {"integer id", id_as("5"), "invalid type: integer `5`, expected a string"},
        {"negative id", id_as("-3"), "invalid type: integer `-3`, expected a string"},
        {"largest unsigned", id_as("18446744073709551615"),
         "invalid type: integer `18446744073709551615`, expected a string"},
        {"smallest signed", id_as("-9223372036854775808"),
         "invalid type: integer `-9223372036854775808`, expected a string"},
        {"beyond 64 bits arrives as float", id_as("18446744073709551616"),
         "invalid type: floating point `18446744073709551616.0`, expected a string"},
        {"float with zero fraction", id_as("5.0"),
         "invalid type: floating point `5.0`, expected a string"},
        {"float", id_as("0.1"), "invalid type: floating point `0.1`, expected a string"},
        {"negative float", id_as("-2.5"), "invalid type: floating point `-2.5`, expected a string"},
        {"exponent", id_as("5e0"), "invalid type: floating point `5.0`, expected a string"},
        {"huge float", id_as("1e300"),
         "invalid type: floating point `1.0e+300`, expected a string"},
        {"tiny float", id_as("1.5e-10"),
         "invalid type: floating point `1.5e-10`, expected a string"},
        {"array id", set("id", json::array({"x"})), "invalid type: sequence, expected a string"},
        {"object id", set("id", json::object()), "invalid type: map, expected a string"},
        {"number target", set("target", 1000), "invalid type: integer `1000`, expected a string"},
        {"number nonceEnd", set("nonceEnd", 109), "invalid type: integer `109`, expected a string"},
        {"number algorithm", set("algorithm", 1), "invalid type: integer `1`, expected a string"},
        {"string clean_jobs with escapes", set("clean_jobs", "a\"b"),
         "invalid type: string \"a\\\"b\", expected a boolean"},
        {"string with backslash, controls and UTF-8", set("clean_jobs", "x\\\n\t\x01\x7f\xc3\xa9'"),
         "invalid type: string \"x\\\\\\n\\t\\u{1}\\u{7f}\xc3\xa9'\", expected a boolean"},
        {"null clean_jobs", set("clean_jobs", nullptr), "invalid type: null, expected a boolean"},
        {"text strictLessThan", set("strictLessThan", "true"),
         "invalid type: string \"true\", expected a boolean"},
        {"integer strictLessThan", set("strictLessThan", 1),
         "invalid type: integer `1`, expected a boolean"},
        {"type error beats a missing field",
         [](json& j) {
             // Two faults at once: the id is missing and clean_jobs is a number. The wrong type
             // wins, so missing fields are reported after the types of the values present have
             // been checked.
             j.erase("id");
             j["clean_jobs"] = 0;
         },
         "invalid type: integer `0`, expected a boolean"},
    };
    run_cases(cases);
}

// The order is that of the fields, not of the edit: erasing challenge and then miner still reports
// miner. The algorithm is not in this table because its absence gives "unsupported algorithm"
// instead.
TEST(JobParse, ReportsTheFirstMissingFieldInFieldOrder) {
    const Case cases[] = {
        {"id", erase({"id"}), "missing field `id`"},
        {"miner", erase({"miner"}), "missing field `miner`"},
        {"challenge", erase({"challenge"}), "missing field `challenge`"},
        {"target", erase({"target"}), "missing field `target`"},
        {"shareTarget", erase({"shareTarget"}), "missing field `shareTarget`"},
        {"nonceStart", erase({"nonceStart"}), "missing field `nonceStart`"},
        {"nonceEnd", erase({"nonceEnd"}), "missing field `nonceEnd`"},
        {"miner before challenge", erase({"challenge", "miner"}), "missing field `miner`"},
        {"shareTarget before nonceEnd", erase({"nonceEnd", "shareTarget"}),
         "missing field `shareTarget`"},
        {"id before target", erase({"target", "id"}), "missing field `id`"},
        {"empty object", [](json& j) { j = json::object(); }, "missing field `id`"},
        {"keys differ in case",
         [](json& j) {
             // Moves the value to a key that differs in one letter's case, which must not count as
             // the id.
             j["Id"] = j["id"];
             j.erase("id");
         },
         "missing field `id`"},
        {"missing beats a bad algorithm",
         [](json& j) {
             // A missing required field is reported before the algorithm is compared.
             j.erase("nonceStart");
             j["algorithm"] = "other";
         },
         "missing field `nonceStart`"},
    };
    run_cases(cases);
}

// Each row is a JSON text and its error. A bare scalar or null is refused as a whole, before any
// field is looked at, and the message names the type `WireJob`.
TEST(JobParse, AcceptsOnlyValuesThatAreObjectsOrArrays) {
    const char* texts[][2] = {
        {"null", "invalid type: null, expected struct WireJob"},
        {"true", "invalid type: boolean `true`, expected struct WireJob"},
        {"7", "invalid type: integer `7`, expected struct WireJob"},
        {"7.5", "invalid type: floating point `7.5`, expected struct WireJob"},
        {"\"job\"", "invalid type: string \"job\", expected struct WireJob"},
    };
    for (const auto& [text, error] : texts) {
        SCOPED_TRACE(text);
        const auto value = parse_json(text);
        ASSERT_TRUE(value);
        const auto job = Job::parse(*value);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().message(), error);
    }
}

// A job may also be an array in the order of `KEYS`. Lengths 8 to 10 parse, as the last two
// elements are optional. Length 7 is read but then lacks an algorithm, shorter ones fail on the
// length, and 11 is too many.
TEST(JobParse, ReadsArraysByPosition) {
    const json object = valid_object();
    const auto array_of = [&](std::size_t length) {
        // Holds `object` by reference, which works because the edits run inside `run_cases`, while
        // the object is still alive.
        return [&object, length](json& j) { j = as_array(object, length); };
    };
    // An array of `length` elements with one replaced. `index` must be below `length`, since
    // writing past the end would make the JSON array longer.
    const auto with = [&](std::size_t length, std::size_t index, json value) {
        return [&object, length, index, value](json& j) {
            j = as_array(object, length);
            j[index] = value;
        };
    };
    // Null means different things by position: at 8, strictLessThan, it counts as absent; at 7 the
    // algorithm is then unsupported; at 9, clean_jobs, it is a type error. Elements are read
    // before the length is judged, so the number at index 1 of a three-element array is reported
    // rather than the short length.
    const Case cases[] = {
        {"10 elements", array_of(10), ""},
        {"9 elements", array_of(9), ""},
        {"8 elements", array_of(8), ""},
        {"clean_jobs true by position", with(10, 9, true), "", [](Job& j) { j.clean_jobs = true; }},
        {"strictLessThan null by position", with(9, 8, nullptr), ""},
        {"strictLessThan false by position", with(9, 8, false), "unsupported target comparison"},
        {"algorithm null by position", with(8, 7, nullptr), "unsupported algorithm"},
        {"clean_jobs null by position", with(10, 9, nullptr),
         "invalid type: null, expected a boolean"},
        {"7 elements read but lack the algorithm", array_of(7), "unsupported algorithm"},
        {"6 elements", array_of(6), "invalid length 6, expected struct WireJob with 10 elements"},
        {"1 element", array_of(1), "invalid length 1, expected struct WireJob with 10 elements"},
        {"empty", array_of(0), "invalid length 0, expected struct WireJob with 10 elements"},
        {"11 elements",
         [&object](json& j) {
             j = as_array(object, 10);
             // `KEYS` has ten entries, so the eleventh element is added by hand.
             j.push_back("extra");
         },
         "invalid length 11, expected fewer elements in array"},
        {"bad element before a short length", with(3, 1, 5),
         "invalid type: integer `5`, expected a string"},
        {"number by position", with(10, 3, 1000),
         "invalid type: integer `1000`, expected a string"},
        {"swapped positions are decoded as placed", with(10, 1, CHALLENGE), "expected 20 bytes"},
    };
    run_cases(cases);
}

// These two checks come before any hex or number is decoded, the algorithm first. Without an
// algorithm the job is refused, while strictLessThan is refused only when it is false.
TEST(JobParse, AlgorithmAndComparisonAreCheckedBeforeDecoding) {
    const Case cases[] = {
        {"algorithm absent", erase({"algorithm"}), "unsupported algorithm"},
        {"algorithm null", set("algorithm", nullptr), "unsupported algorithm"},
        {"algorithm upper case", set("algorithm", "SHA256-PACKED-ADDRESS-U256-BYTES32"),
         "unsupported algorithm"},
        {"algorithm trailing space", set("algorithm", std::string(ALGORITHM) + " "),
         "unsupported algorithm"},
        {"algorithm empty", set("algorithm", ""), "unsupported algorithm"},
        {"algorithm with NUL", set("algorithm", std::string(ALGORITHM) + std::string("\0", 1)),
         "unsupported algorithm"},
        {"strictLessThan false", set("strictLessThan", false), "unsupported target comparison"},
        {"algorithm before comparison",
         [](json& j) {
             // Both checks would fail here, and the algorithm's message must win.
             j["algorithm"] = "sha256";
             j["strictLessThan"] = false;
         },
         "unsupported algorithm"},
        {"comparison before miner",
         [](json& j) {
             j["strictLessThan"] = false;
             // Would give "missing 0x" if the miner were decoded first.
             j["miner"] = "bad";
         },
         "unsupported target comparison"},
    };
    run_cases(cases);
}

// The fields are decoded in the order miner, challenge, target, shareTarget, nonceStart, nonceEnd.
// After that come the id, the targets and the range. Rows with two faults choose them so that the
// two messages differ, and the one reported shows which check ran first.
TEST(JobParse, ValidatesInOrderWithTheDecodersOwnMessages) {
    const Case cases[] = {
        {"miner of 38 digits", set("miner", "0x" + digits(38)), "expected 20 bytes"},
        {"challenge of 40 digits", set("challenge", "0x" + digits(40)), "expected 32 bytes"},
        {"miner without 0x", set("miner", digits(40)), "missing 0x"},
        {"challenge bad character", set("challenge", "0x" + digits(63) + "g"),
         "Invalid character 'g' at position 63"},
        {"target not a number", set("target", "ten"), "invalid uint256"},
        {"shareTarget overflow",
         set("shareTarget",
             "115792089237316195423570985008687907853269984665640564039457584007913129639936"),
         "uint256 overflow"},
        {"nonceStart signed", set("nonceStart", "-1"), "invalid uint256"},
        {"nonceEnd upper-case X", set("nonceEnd", "0X10"), "invalid uint256"},
        {"empty id with bad miner reports the miner",
         [](json& j) {
             j["id"] = "";
             j["miner"] = "0x12";
         },
         "expected 20 bytes"},
        {"miner before challenge",
         [](json& j) {
             // One digit gives "Odd number of digits", while the challenge below would give
             // "missing 0x".
             j["miner"] = "0x1";
             j["challenge"] = "x";
         },
         "Odd number of digits"},
        {"challenge before target",
         [](json& j) {
             j["challenge"] = "0x";
             j["target"] = "";
         },
         "expected 32 bytes"},
        {"target before shareTarget",
         [](json& j) {
             // "0x" without digits is malformed, while 78 nines are well formed but too large, so
             // the two fields cannot be confused.
             j["target"] = "0x";
             j["shareTarget"] = std::string(78, '9');
         },
         "invalid uint256"},
        {"shareTarget before nonceStart",
         [](json& j) {
             j["shareTarget"] = std::string(78, '9');
             j["nonceStart"] = "";
         },
         "uint256 overflow"},
        {"nonceEnd before id",
         [](json& j) {
             j["nonceEnd"] = "";
             j["id"] = "";
         },
         "invalid uint256"},
        {"id before targets",
         [](json& j) {
             // The zero target decodes without error and is refused only by the later comparison
             // of targets, so the empty id is reported first.
             j["id"] = "";
             j["target"] = "0";
         },
         "invalid job id"},
        {"zero target", set("target", "0"), "invalid targets"},
        {"zero hex target", set("target", "0x00"), "invalid targets"},
        {"zero target and share target", [](json& j) { j["target"] = j["shareTarget"] = "0"; },
         "invalid targets"},
        {"share target below target", set("shareTarget", "999"), "invalid targets"},
        {"targets before range",
         [](json& j) {
             j["target"] = "0";
             // Above the base's end of 109, so the range is wrong as well, but the targets are
             // judged first.
             j["nonceStart"] = "200";
         },
         "invalid targets"},
        {"start above end", set("nonceStart", "110"), "invalid nonce range"},
        {"start far above end",
         [](json& j) {
             // The start is 2^252 and the end 2^252 - 1. The start's first byte is larger (0x10
             // against 0x0f) but all its other bytes are smaller, so a comparison that does not
             // let the most significant byte decide would accept the range.
             j["nonceStart"] = "0x1" + std::string(63, '0');
             j["nonceEnd"] = "0x" + std::string(63, 'f');
         },
         "invalid nonce range"},
    };
    run_cases(cases);
}

// Built as text because a json object holds one value per key and could not express the repeat. An
// earlier value is dropped without being checked: a target of 1000 as a number causes no type
// error when a string follows it.
TEST(JobParse, RepeatedKeyInTheTextKeepsItsLastValue) {
    // Ends with a comma, so each row adds its target entries and the closing brace. strictLessThan
    // and clean_jobs are left out, which still gives the job in `expected_job`.
    const std::string head = std::string(R"({"id":"job-1","miner":")") + MINER +
                             R"(","challenge":")" + CHALLENGE + R"(","algorithm":")" + ALGORITHM +
                             R"(","shareTarget":"5000","nonceStart":"100","nonceEnd":"109",)";
    struct TextCase {
        const char* name;
        std::string text;
        const char* error;
    };
    const TextCase cases[] = {
        {"bad then good", head + R"("target":"0","target":"1000"})", ""},
        {"good then bad", head + R"("target":"1000","target":"0"})", "invalid targets"},
        {"number then string", head + R"("target":1000,"target":"1000"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = parse_json(c.text);
        ASSERT_TRUE(value) << value.error().message();
        const auto job = Job::parse(*value);
        // An empty message marks a row that must parse.
        if (*c.error == '\0') {
            ASSERT_TRUE(job) << job.error().message();
            EXPECT_EQ(*job, expected_job());
        } else {
            ASSERT_FALSE(job);
            EXPECT_EQ(job.error().message(), c.error);
        }
    }
}

// Guards against a field being left out of the comparison, which the other tests would not notice
// because they rely on the same equality.
TEST(JobEquality, ComparesEveryField) {
    const Job base = expected_job();
    // One change for each field that `expected_job` sets. A field added to Job needs its own entry
    // here. The flipped bits lie in first, middle and last bytes, so comparing just a part of an
    // array would show up.
    const std::function<void(Job&)> changes[] = {
        [](Job& j) { j.id += "x"; },           [](Job& j) { j.challenge[31] ^= 1; },
        [](Job& j) { j.target[0] ^= 1; },      [](Job& j) { j.share_target[31] ^= 1; },
        [](Job& j) { j.nonce_start[5] ^= 1; }, [](Job& j) { j.nonce_end[31] ^= 1; },
        [](Job& j) { j.miner[0] ^= 1; },       [](Job& j) { j.clean_jobs = !j.clean_jobs; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        // A new copy each time, so exactly one field differs from `base`.
        Job changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base);
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::protocol
