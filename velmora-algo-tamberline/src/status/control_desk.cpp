/*
 * Turns a control request into a JSON answer: the token is checked first, then the path picks a
 * route, its query is read, and the result of the Controls call is mapped to a status. Every
 * refusal returns early, so controls_ is reached only after the token matched and the path and
 * query were accepted. What one request leaves behind for the next is the throttle's record of
 * failed tokens. The free helpers keep no state, and the views they return point into the caller's
 * text, so they must not outlive the request.
 */
#include "status/control_desk.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora_algo_tamberline::status {

namespace {

using nlohmann::json;

constexpr std::string_view BEARER = "Bearer ";

ControlAnswer answer(unsigned status, const json& body) {
    // What a client sent may come back in an error: replace bytes that are not UTF-8.
    ControlAnswer out;
    out.status = status;
    // Indent -1 keeps the object on one line, closed by the newline. The replace handler matters
    // even for well-formed input: read_query cuts quoted text at 32 bytes, which can split a
    // multi-byte character, and the default strict handler would throw on it.
    out.body = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    return out;
}

ControlAnswer refusal(unsigned status, std::string_view error) {
    return answer(status, json{{"ok", false}, {"error", error}});
}

ControlAnswer from_result(const ControlResult& result) {
    switch (result.outcome) {
        case ControlOutcome::done:
            return answer(200, json{{"ok", true}, {"message", result.message}});
        case ControlOutcome::bad_value:
            return refusal(400, result.message);
        case ControlOutcome::refused:
            // Leaves the switch for the 409 below, so the function also returns a value for an
            // outcome that matches no case.
            break;
    }
    return refusal(409, result.message);
}

// The token a request presents: what follows "Bearer " (the scheme in any letter case).
std::optional<std::string_view> presented_token(std::string_view authorization) {
    // With "<=" the bare scheme with nothing after it counts as no token, so a returned token is
    // never empty. The size test must come first, as the comparison relies on a full prefix being
    // there.
    if (authorization.size() <= BEARER.size() ||
        !std::ranges::equal(authorization.substr(0, BEARER.size()), BEARER, [](char a, char b) {
            // tolower is undefined for negative values other than EOF, which a plain char above
            // 127 may be, hence the casts.
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        })) {
        return std::nullopt;
    }
    return authorization.substr(BEARER.size());
}

struct Parameter {
    std::string_view name;
    std::string_view value;
};

// Splits at each '&' and then at the first '=', without percent-decoding: "gpu=1&x" gives {gpu, 1}
// and {x, empty}, and "a=b=c" gives a the value "b=c".
std::vector<Parameter> parameters(std::string_view query) {
    std::vector<Parameter> out;
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        const std::size_t equals = pair.find('=');
        out.push_back({pair.substr(0, equals), equals == std::string_view::npos
                                                   ? std::string_view()
                                                   : pair.substr(equals + 1)});
        // The npos test ends the loop: npos + 1 wraps to 0, which would take the same query again
        // forever.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    }
    return out;
}

// A whole number of at most nine digits: any GPU number or pool index fits.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    // Nine digits reach at most 999999999, so from_chars cannot overflow and its result needs no
    // check. Signs and spaces are refused; leading zeros pass, so "007" is 7.
    if (text.empty() || text.size() > 9 ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The one parameter a route may take, when given: the route's query must hold nothing else.
struct Query {
    // Empty without an error means the parameter was not given. Test error first: after a repeated
    // parameter, value still holds the first number.
    std::optional<std::uint64_t> value;
    std::optional<std::string> error;
};

Query read_query(std::string_view query, std::string_view allowed, std::string_view what) {
    Query read;
    bool seen = false;
    for (const Parameter& parameter : parameters(query)) {
        // Passes over the empty pieces that "&&" or a leading '&' leaves, and a lone "=".
        if (parameter.name.empty() && parameter.value.empty()) {
            continue;
        }
        // When no parameter is allowed, the name in "=5" equals the empty allowed name, so the
        // second test is what refuses it.
        if (parameter.name != allowed || parameter.name.empty()) {
            read.error = allowed.empty()
                             ? fmt::format("this route takes no parameter, not '{}'",
                                           parameter.name.substr(0, 32))
                             : fmt::format("unknown parameter '{}': this route takes only {}",
                                           parameter.name.substr(0, 32), allowed);
            return read;
        }
        if (seen) {
            read.error = fmt::format("{} is given twice", allowed);
            return read;
        }
        seen = true;
        read.value = whole_number(parameter.value);
        if (!read.value) {
            read.error = fmt::format("{} must be {}, not '{}'", allowed, what,
                                     parameter.value.substr(0, 32));
            return read;
        }
    }
    return read;
}

}  // namespace

ControlAnswer ControlDesk::handle(const ControlRequest& request, velmora_runtime::Instant now) {
    if (!token_) {
        return refusal(403,
                       "control is off: start the miner with --api-token-file PATH or "
                       "ULMINER_API_TOKEN to allow it");
    }
    {
        const std::lock_guard guard(mutex_);
        // The wait is tested before the token, so even the right token gets 429 until the wait is
        // over.
        if (const auto wait = throttle_.wait(request.client, now); wait > wait.zero()) {
            // Rounded up so that a client retrying after that many seconds is not early: 250 ms
            // becomes 1 s, not 0.
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
            ControlAnswer busy = refusal(
                429,
                fmt::format("too many failed tokens from this address: retry in {} s", seconds));
            busy.retry_after_seconds = static_cast<std::uint64_t>(seconds);
            return busy;
        }
        const auto presented = presented_token(request.authorization);
        if (!presented || !token_->matches(*presented)) {
            // Only a guess counts against the client: a request without a token guessed nothing.
            if (presented) {
                throttle_.failed(request.client, now);
            }
            ControlAnswer denied =
                refusal(401, presented ? "wrong token"
                                       : "a token is required: Authorization: Bearer <token>");
            denied.challenge = true;
            return denied;
        }
        // A match clears the client's count, so only failures in a row add up. The lock ends with
        // this block, before act calls into controls_.
        throttle_.passed(request.client);
    }
    return act(request.target);
}

ControlAnswer ControlDesk::act(std::string_view target) {
    // Without a '?', mark is npos and path is the whole target. Paths are compared exactly, so a
    // trailing slash gives 404.
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    if (path == "/control/pause" || path == "/control/resume") {
        const Query gpu = read_query(query, "gpu", "a GPU number as printed, e.g. ?gpu=1");
        if (gpu.error) {
            return refusal(400, *gpu.error);
        }
        // An absent gpu is passed on as an empty optional, which means every GPU.
        return from_result(path == "/control/pause" ? controls_.pause(gpu.value)
                                                    : controls_.resume(gpu.value));
    }
    if (path == "/control/pool") {
        const Query index =
            read_query(query, "index", "a pool's place in the list, 0 for the primary");
        if (index.error) {
            return refusal(400, *index.error);
        }
        // Tests whether a value is present, not the number, because index 0 is valid.
        if (!index.value) {
            return refusal(400, "index is required: ?index=N, 0 for the primary pool");
        }
        return from_result(controls_.switch_pool(static_cast<std::size_t>(*index.value)));
    }
    if (path == "/control/reload") {
        const Query none = read_query(query, "", "");
        if (none.error) {
            return refusal(400, *none.error);
        }
        return from_result(controls_.reload());
    }
    return refusal(404,
                   "no such control route: use /control/pause, /control/resume, "
                   "/control/pool or /control/reload");
}

}  // namespace velmora_algo_tamberline::status
