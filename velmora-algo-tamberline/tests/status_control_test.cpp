// The control routes: the token and its file, the one authorisation check with its slowing of
// failed tokens, and the route table, through the real endpoint on loopback.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status/api_server.hpp"
#include "status/api_token.hpp"
#include "status/control_desk.hpp"
#include "status/failure_throttle.hpp"
#include "status_http_client.hpp"
#include "token_files.hpp"

namespace velmora_algo_tamberline::status {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_http::Client;
using ::testing::HasSubstr;
using velmora_test::TokenFiles;

// Near misses are cut from this value (one character more, one fewer), and answers are searched
// for it, so it must be text that no message would contain by chance.
const std::string TOKEN = "c0ntrol-T0ken_for.tests~";
// The throttle tests count from this fixed instant and pass it in by hand, so waits and minutes of
// quiet go by without sleeping or reading a clock.
const velmora_runtime::Instant T0 = velmora_runtime::Instant{} + 1000h;

// EXPECT stands here because ASSERT can't be used in a function that returns a value. The result
// is dereferenced either way, so `text` must be a valid token.
ApiToken token_of(const std::string& text) {
    auto token = ApiToken::from_text(text, "the test");
    EXPECT_TRUE(token) << token.error().message();
    return *token;
}

// Records every call and answers as told.
class FakeControls final : public Controls {
  public:
    ControlResult pause(std::optional<std::uint64_t> gpu) override { return note("pause", gpu); }
    ControlResult resume(std::optional<std::uint64_t> gpu) override { return note("resume", gpu); }
    // The index becomes an optional that is always set, so a pool switch is recorded with its
    // number even for index 0.
    ControlResult switch_pool(std::size_t index) override { return note("pool", index); }
    ControlResult reload() override { return note("reload", std::nullopt); }

    // Returns a copy taken under the lock, since requests are handled on a thread other than the
    // test's.
    std::vector<std::string> calls() {
        const std::lock_guard guard(mutex_);
        return calls_;
    }
    // Given back by every control call until changed. Tests write it without the lock, so set it
    // only between requests.
    ControlResult result{ControlOutcome::done, "done as asked"};

  private:
    // The optional is tested for presence, not for its value: an absent gpu records "pause", while
    // index 0 records "pool 0". All four controls pass through here, so one lock covers both the
    // list and the answer.
    ControlResult note(const std::string& what, std::optional<std::uint64_t> value) {
        const std::lock_guard guard(mutex_);
        calls_.push_back(value ? what + " " + std::to_string(*value) : what);
        return result;
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// An endpoint with the control routes, its desk holding `token`.
struct Endpoint {
    // The request handler keeps `this`, so an Endpoint must stay where it was built: copying or
    // moving it would leave the server calling into the old object.
    explicit Endpoint(std::optional<ApiToken> token, ThrottleLimits limits = {})
        : desk(std::move(token), controls, limits) {
        // Port 0 lets the system pick a free port, which ask() then gets from the server, so tests
        // running side by side don't collide. The read handler gives the same small JSON for any
        // route, because only the status of those answers is checked.
        auto started = ApiServer::start(
            ListenAddress{.host = "127.0.0.1", .port = 0},
            [](Route) { return std::string("{\"status\":true}"); },
            [this](const ControlRequest& request) {
                return desk.handle(request, std::chrono::steady_clock::now());
            });
        EXPECT_TRUE(started) << started.error().message();
        server.emplace(std::move(*started));
    }

    // Opens a new connection for each request and asks for it to be closed afterwards.
    // `extra_fields` is pasted in between header lines, so every field in it must end with its own
    // \r\n. Gives none when connecting or sending fails, or when no whole response arrives within
    // the client's time limit.
    std::optional<test_http::Response> ask(const std::string& method, const std::string& target,
                                           const std::string& extra_fields = "") {
        Client client(server->port());
        if (!client.send(method + " " + target + " HTTP/1.1\r\nHost: rig\r\n" + extra_fields +
                         "Connection: close\r\n\r\n")) {
            return std::nullopt;
        }
        return client.response();
    }

    // The order of these three members matters. The desk is constructed from the controls, so they
    // come first; the server comes last so that it is destroyed first, while the desk its handler
    // calls still exists.
    FakeControls controls;
    ControlDesk desk;
    std::optional<ApiServer> server;
};

// Yields a complete header line with its line end, ready to be passed to ask() or joined with
// further fields.
std::string bearer(const std::string& token) {
    return "Authorization: Bearer " + token + "\r\n";
}

// Failed tokens cost no wait here: the table checks each answer on its own.
const ThrottleLimits NO_WAIT{.first_wait = 0ms, .longest_wait = 0ms};

// All cases share two endpoints and run in order from one address, so several wrong tokens come in
// a row. With a wait configured, later cases would be answered 429 instead of the status they are
// meant to show.
TEST(ControlRoutes, AnswerByTokenMethodRouteAndQuery) {
    Endpoint guarded(token_of(TOKEN), NO_WAIT);
    Endpoint open_to_none(std::nullopt);
    struct Case {
        Endpoint& endpoint;
        std::string method;
        std::string target;
        std::string fields;
        int status;
        std::string call;  // what reached the controls; empty: nothing
        // "(none)" is what the test client returns for an absent header, so each case without its
        // own value also checks that no Allow field was sent.
        std::string allow = "(none)";
    };
    const std::string right = bearer(TOKEN);
    // Some rows probe less obvious edges. 9999999999 would fit the 64-bit gpu number, yet is
    // refused as a value. "%31" is the percent-encoded "1", so its 400 shows that queries are not
    // decoded. The last row announces two body bytes but never sends them, so the 413 has to come
    // from the headers alone.
    const Case cases[] = {
        // Without a configured token control is off, whatever is presented; reading stays open.
        {open_to_none, "POST", "/control/pause", "", 403, ""},
        {open_to_none, "POST", "/control/pause", right, 403, ""},
        {open_to_none, "GET", "/status", "", 200, ""},
        // With one: only the right bearer token passes.
        {guarded, "POST", "/control/pause", "", 401, ""},
        {guarded, "POST", "/control/pause", bearer("wrong"), 401, ""},
        {guarded, "POST", "/control/pause", bearer(TOKEN + "x"), 401, ""},
        {guarded, "POST", "/control/pause", bearer(TOKEN.substr(1)), 401, ""},
        {guarded, "POST", "/control/pause", "Authorization: Basic " + TOKEN + "\r\n", 401, ""},
        {guarded, "POST", "/control/pause", "Authorization: " + TOKEN + "\r\n", 401, ""},
        {guarded, "GET", "/status", "", 200, ""},
        // Routes and queries.
        {guarded, "POST", "/control/pause", right, 200, "pause"},
        {guarded, "POST", "/control/pause?gpu=1", right, 200, "pause 1"},
        {guarded, "POST", "/control/resume", right, 200, "resume"},
        {guarded, "POST", "/control/resume?gpu=12", right, 200, "resume 12"},
        {guarded, "POST", "/control/pool?index=0", right, 200, "pool 0"},
        {guarded, "POST", "/control/pool?index=2", right, 200, "pool 2"},
        {guarded, "POST", "/control/reload", right, 200, "reload"},
        {guarded, "POST", "/control/pause?gpu=", right, 400, ""},
        {guarded, "POST", "/control/pause?gpu=x", right, 400, ""},
        {guarded, "POST", "/control/pause?gpu=-1", right, 400, ""},
        {guarded, "POST", "/control/pause?gpu=1.0", right, 400, ""},
        {guarded, "POST", "/control/pause?gpu=9999999999", right, 400, ""},
        {guarded, "POST", "/control/pause?gpu=1&gpu=2", right, 400, ""},
        {guarded, "POST", "/control/pause?index=1", right, 400, ""},
        {guarded, "POST", "/control/resume?gpu=%31", right, 400, ""},
        {guarded, "POST", "/control/pool", right, 400, ""},
        {guarded, "POST", "/control/pool?index=a", right, 400, ""},
        {guarded, "POST", "/control/pool?gpu=1", right, 400, ""},
        {guarded, "POST", "/control/reload?now=1", right, 400, ""},
        {guarded, "POST", "/control/reload?=1", right, 400, ""},
        {guarded, "POST", "/control/stop", right, 404, ""},
        // Methods: control takes POST alone; the read routes keep theirs.
        {guarded, "GET", "/control/pause", right, 405, "", "POST"},
        {guarded, "PUT", "/control/pool?index=1", right, 405, "", "POST"},
        {guarded, "POST", "/status", right, 405, "", "GET, HEAD"},
        {guarded, "POST", "/metrics", "", 405, "", "GET, HEAD"},
        // A control request carries no body.
        {guarded, "POST", "/control/pause", right + "Content-Length: 2\r\n", 413, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " with " + c.fields);
        // Calls pile up across the cases of an endpoint, so each case compares against the count
        // just before its own request.
        const auto before = c.endpoint.controls.calls().size();
        const auto response = c.endpoint.ask(c.method, c.target, c.fields);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("allow"), c.allow);
        const auto calls = c.endpoint.controls.calls();
        if (c.call.empty()) {
            EXPECT_EQ(calls.size(), before);
        } else {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), c.call);
        }
        EXPECT_THAT(response->body, ::testing::Not(HasSubstr(TOKEN)));
        // The JSON form is checked for control answers with 200, 400, 401, 403 and 404; the 405
        // and 413 answers are not held to it.
        if (c.target.starts_with("/control/") && c.status != 405 && c.status != 413) {
            EXPECT_EQ(response->header("content-type"), "application/json");
            const json body = json::parse(response->body);
            EXPECT_EQ(body["ok"], c.status == 200);
            EXPECT_TRUE(body.contains(c.status == 200 ? "message" : "error")) << response->body;
            // The Bearer challenge belongs to 401 alone. A 403 from the desk without a token must
            // not carry it, since no token would help there.
            EXPECT_EQ(response->header("www-authenticate"), c.status == 401 ? "Bearer" : "(none)");
        }
    }
}

TEST(ControlRoutes, TheControlsResultDecidesTheAnswer) {
    Endpoint endpoint(token_of(TOKEN));
    struct Case {
        ControlOutcome outcome;
        int status;
    };
    for (const Case c : {Case{ControlOutcome::done, 200}, Case{ControlOutcome::bad_value, 400},
                         Case{ControlOutcome::refused, 409}}) {
        SCOPED_TRACE(c.status);
        // The text holds quotes and a byte that is not valid UTF-8. Copied raw into the body,
        // either would make json::parse throw below.
        endpoint.controls.result = {c.outcome, "what happened: \"quoted\" \xff"};
        const auto response = endpoint.ask("POST", "/control/reload", bearer(TOKEN));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        const json body = json::parse(response->body);
        // The quotes come back unchanged after parsing, and the lone \xff has become U+FFFD, whose
        // UTF-8 bytes are EF BF BD.
        EXPECT_EQ(body[c.status == 200 ? "message" : "error"],
                  "what happened: \"quoted\" \xef\xbf\xbd");
    }
}

// The first failure is free, the second costs 100ms, and each further one doubles that: 200, 400,
// 800. The next doubling would be 1600ms, so the limit of 1000ms applies and stays.
TEST(ControlThrottle, EachWrongTokenInARowDoublesTheWaitUpToTheLongest) {
    FailureThrottle throttle(ThrottleLimits{
        .first_wait = 100ms, .longest_wait = 1000ms, .forget_after = 60s, .clients = 8});
    const std::string client = "192.0.2.7";
    // The wait after each failure in a row.
    const std::chrono::milliseconds waits[] = {0ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
    velmora_runtime::Instant now = T0;
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(throttle.wait(client, now), velmora_runtime::Duration::zero());
        throttle.failed(client, now);
        EXPECT_EQ(throttle.wait(client, now), velmora_runtime::Duration(waits[i]));
        EXPECT_EQ(throttle.wait("192.0.2.8", now), velmora_runtime::Duration::zero())
            << "another client is never slowed";
        // Moves to the exact instant the wait ends, where the check at the top of the loop expects
        // zero: a client may try again at that moment, not just after it. The steps add up to
        // 3.5s, far below the 60s after which failures are forgotten.
        now += waits[i];
    }
    throttle.passed(client);
    // Without the reset this failure would cost another 1000ms; a wait of zero shows it counts as
    // a first one again.
    throttle.failed(client, now);
    EXPECT_EQ(throttle.wait(client, now), velmora_runtime::Duration::zero())
        << "a right token forgets the failures";
}

// A hundred clients fail one millisecond apart while only four may be remembered. Each fails twice
// because the first failure brings no wait, so a wait above zero proves that the newcomer was
// recorded even with the table full.
TEST(ControlThrottle, RemembersABoundedNumberOfClientsAndForgetsQuietOnes) {
    FailureThrottle throttle(ThrottleLimits{
        .first_wait = 100ms, .longest_wait = 1000ms, .forget_after = 60s, .clients = 4});
    for (int i = 0; i < 100; ++i) {
        const std::string client = "10.0.0." + std::to_string(i);
        throttle.failed(client, T0 + std::chrono::milliseconds(i));
        throttle.failed(client, T0 + std::chrono::milliseconds(i));
        EXPECT_GT(throttle.wait(client, T0 + std::chrono::milliseconds(i)),
                  velmora_runtime::Duration::zero());
        EXPECT_LE(throttle.remembered(), 4u);
    }
    // Ten minutes is well past forget_after, so recording this client leaves it as the only entry.
    throttle.failed("10.9.9.9", T0 + 10min);
    EXPECT_EQ(throttle.remembered(), 1u) << "the others have been quiet for minutes";
}

TEST(ControlThrottle, AWaitingClientIsAnsweredAtOnceAndNobodyElseWaits) {
    // A wait far longer than the test's bound on any answer: were the endpoint to sleep it
    // out, no answer would come in time.
    Endpoint endpoint(
        token_of(TOKEN),
        ThrottleLimits{
            .first_wait = 600s, .longest_wait = 600s, .forget_after = 3600s, .clients = 8});
    // Two failures are needed: the first is free and the second starts the 600s wait. Both are
    // still checked and answered 401, as no wait is running when they arrive.
    for (int failure = 0; failure < 2; ++failure) {
        const auto refused = endpoint.ask("POST", "/control/pause", bearer("guess"));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
    }
    // Even the right token waits its turn: no guess is checked during the wait.
    const auto waiting = endpoint.ask("POST", "/control/pause", bearer(TOKEN));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, 429);
    // A moment has already passed since the second failure, yet the header is expected to say 600
    // and not 599.
    EXPECT_EQ(waiting->header("retry-after"), "600");
    EXPECT_TRUE(endpoint.controls.calls().empty());
    // The read routes are not slowed.
    const auto read = endpoint.ask("GET", "/status");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    // Another client (the desk keys by address) is checked as ever.
    const auto other = endpoint.desk.handle(
        ControlRequest{
            .target = "/control/resume", .authorization = "Bearer " + TOKEN, .client = "192.0.2.1"},
        std::chrono::steady_clock::now());
    EXPECT_EQ(other.status, 200u);
    EXPECT_EQ(endpoint.controls.calls(), std::vector<std::string>{"resume"});
}

// White space around the token is trimmed, but inside it is refused. The limit is inclusive: 1024
// bytes pass and 1025 do not. The row with a NUL gives its length of 8, since the string would
// otherwise end at the NUL.
TEST(ApiTokenText, OnlyVisibleAsciiOfAHeadersLengthIsAToken) {
    struct Case {
        std::string text;
        std::optional<std::string> error;  // a part of the message; none: accepted
        std::string presented = {};        // what must match when accepted
    };
    const Case cases[] = {
        {"abc", std::nullopt, "abc"},
        {"  abc\r\n", std::nullopt, "abc"},
        {"a~!#$%&'*+-./0123456789:;<=>?@[]^_`{|}z", std::nullopt,
         "a~!#$%&'*+-./0123456789:;<=>?@[]^_`{|}z"},
        {std::string(1024, 'x'), std::nullopt, std::string(1024, 'x')},
        {"", "is empty"},
        {" \n\t", "is empty"},
        {std::string(1025, 'x'), "longer than 1024 bytes"},
        {"two words", "cannot go in an Authorization header"},
        {"caf\xc3\xa9", "cannot go in an Authorization header"},
        {std::string("nul\0byte", 8), "cannot go in an Authorization header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto token = ApiToken::from_text(c.text, "ULMINER_API_TOKEN");
        if (c.error) {
            ASSERT_FALSE(token);
            EXPECT_THAT(token.error().message(), HasSubstr(*c.error));
            // The second argument of from_text names the source of the text, and the message must
            // repeat it so that the user knows which setting to correct.
            EXPECT_THAT(token.error().message(), HasSubstr("ULMINER_API_TOKEN"));
            continue;
        }
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_TRUE(token->matches(c.presented));
        // Matching is exact. For "abc", neither "abcx" nor "bc" nor an empty string may pass, so
        // comparing only a common prefix would fail here.
        EXPECT_FALSE(token->matches(c.presented + "x"));
        EXPECT_FALSE(token->matches(c.presented.substr(1)));
        EXPECT_FALSE(token->matches(""));
    }
}

// Any permission bit for group or others is enough to refuse the file, even the lone execute bit
// of 0601. Owner-only modes pass, with or without write permission, and a trailing newline is not
// part of the token.
TEST(ApiTokenFile, AFileOthersMayReadIsRefusedWithTheFix) {
    TokenFiles files;
    struct Case {
        std::string name;
        std::string text;
        mode_t mode;
        std::optional<std::string> error;  // the message; none: read
        std::string hint = {};
    };
    const Case cases[] = {
        {"owner-only", TOKEN + "\n", 0600, std::nullopt},
        {"read-only", TOKEN, 0400, std::nullopt},
        {"group-readable", TOKEN, 0640, "is open to other users (mode 0640)", "chmod 600"},
        {"world-readable", TOKEN, 0644, "is open to other users (mode 0644)", "chmod 600"},
        {"group-writable", TOKEN, 0620, "is open to other users (mode 0620)", "chmod 600"},
        {"other-executable", TOKEN, 0601, "is open to other users (mode 0601)", "chmod 600"},
        {"empty", "\n", 0600, "is empty", "openssl rand -hex 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = files.write(c.name, c.text, c.mode);
        const auto read = read_api_token(path, std::nullopt);
        if (!c.error) {
            ASSERT_TRUE(read) << read.error().message();
            // Two layers are checked: the outer result says whether reading succeeded, the inner
            // optional whether there is a token at all.
            ASSERT_TRUE(*read);
            EXPECT_TRUE((*read)->matches(TOKEN));
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error().message(), HasSubstr(path));
        EXPECT_THAT(read.error().message(), HasSubstr(*c.error));
        EXPECT_THAT(read.error().hint(), HasSubstr(c.hint));
        // The refused files, apart from the empty one, do contain the token, so the full report
        // must not quote what was read.
        EXPECT_THAT(read.error().report(), ::testing::Not(HasSubstr(TOKEN)));
    }
}

TEST(ApiTokenFile, TheFileComesBeforeTheVariableAndNeitherGivesNone) {
    TokenFiles files;
    const std::string path = files.write("token", TOKEN, 0600);
    const auto from_file = read_api_token(path, std::string("from-the-variable"));
    ASSERT_TRUE(from_file && *from_file);
    EXPECT_TRUE((*from_file)->matches(TOKEN));
    const auto from_variable = read_api_token(std::nullopt, std::string("from-the-variable"));
    ASSERT_TRUE(from_variable && *from_variable);
    EXPECT_TRUE((*from_variable)->matches("from-the-variable"));
    // Neither source is a success without a token, not an error; a desk built with none answers
    // control requests with 403.
    const auto none = read_api_token(std::nullopt, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A variable that is set but empty differs from an unset one: it is an error, so a blank
    // setting doesn't quietly turn control off.
    const auto empty_variable = read_api_token(std::nullopt, std::string());
    ASSERT_FALSE(empty_variable);
    EXPECT_THAT(empty_variable.error().message(), HasSubstr("ULMINER_API_TOKEN is empty"));
    // A given path that can't be read as a file, here a missing one and a folder, must fail and
    // name the path instead of counting as no token.
    for (const std::string& unreadable : {files.folder() + "/missing", files.folder()}) {
        SCOPED_TRACE(unreadable);
        const auto read = read_api_token(unreadable, std::nullopt);
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error().message(), HasSubstr(unreadable));
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::status
