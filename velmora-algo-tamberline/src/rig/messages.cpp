/*
 * Builds the JSON requests for the pool, and classifies and checks the parsed messages that come
 * back. Incoming fields are read through member, which turns anything absent into null, so nested
 * lookups need no checks of their own and a missing field simply fails the type test that follows.
 * Numbers pass through unsigned_integer, which keeps ids and GPU ordinals exact.
 */
#include "rig/messages.hpp"

#include <optional>

#include "protocol/json.hpp"
#include "protocol/submit.hpp"

namespace velmora_algo_tamberline::rig {

namespace {

using nlohmann::json;

// The value of a JSON integer that is not negative; nothing for floats and every other type.
std::optional<std::uint64_t> unsigned_integer(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // A signed integer reaches here only as a negative number or as "-0".
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

bool is_string(const json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool same_gpus(const json& value, std::span<const std::uint64_t> gpus) {
    // The size test comes first because it keeps value[i] in range in the loop below.
    if (!value.is_array() || value.size() != gpus.size()) {
        return false;
    }
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        // An empty optional equals no ordinal, so [0, 1.0] does not match GPUs 0 and 1.
        if (unsigned_integer(value[i]) != gpus[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

json subscribe_request(std::span<const std::uint64_t> gpus, std::string_view wallet,
                       std::string_view worker) {
    json request = json::object();
    request["id"] = SUBSCRIBE_ID;
    request["method"] = "mining.subscribe";
    json params = json::object();
    // Set before the loop so that an empty GPU list is still sent as [] and the key is never
    // absent.
    params["gpus"] = json::array();
    for (std::uint64_t gpu : gpus) {
        params["gpus"].push_back(gpu);
    }
    params["wallet"] = std::string(wallet);
    params["worker"] = std::string(worker);
    request["params"] = std::move(params);
    return request;
}

json get_job_request(std::uint64_t id) {
    json request = json::object();
    request["id"] = id;
    request["method"] = "mining.get_job";
    request["params"] = json::object();
    return request;
}

json share_request(std::uint64_t id, const protocol::Job& job, const protocol::Uint256& nonce,
                   std::uint64_t gpu) {
    json request = protocol::submit(id, job, nonce);
    request["params"]["gpu"] = gpu;
    return request;
}

const json& member(const json& value, std::string_view key) {
    // Static, because the function returns a reference that must outlive the call. The other
    // return points into `value`, so the caller must keep that document alive while using the
    // result.
    static const json null_value;
    if (!value.is_object()) {
        return null_value;
    }
    const auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

Recognised recognise(const json& message) {
    if (!message.is_object()) {
        return Ignored{};
    }
    const json& method = member(message, "method");
    if (is_string(method, "mining.pause")) {
        return Notice{Notification::pause};
    }
    if (is_string(method, "mining.cancel")) {
        return Notice{Notification::cancel};
    }
    if (is_string(method, "mining.notify")) {
        return Notice{Notification::notify};
    }
    // Reached for unknown methods too: {"id":7,"method":"mining.other"} gives Response{7}.
    if (const auto id = unsigned_integer(member(message, "id"))) {
        return Response{*id};
    }
    return Ignored{};
}

std::string pause_reason(const json& message) {
    return protocol::compact(member(member(message, "params"), "reason"));
}

bool subscription_accepted(const json& message, std::span<const std::uint64_t> gpus) {
    // An answer without a result leaves null here, and the comparisons below then refuse it.
    const json& result = member(message, "result");
    return is_string(member(result, "protocol"), POOL_PROTOCOL) &&
           is_string(member(result, "noncePartition"), NONCE_PARTITION) &&
           same_gpus(member(result, "gpus"), gpus);
}

velmora_runtime::Result<protocol::Job> usable_job(const json& value, std::size_t lanes) {
    auto job = protocol::Job::parse(value);
    if (!job) {
        return job;
    }
    // A range the GPUs cannot share is the pool's fault like any other invalid job: it must end
    // the connection, never a worker (and with it the run).
    const auto count = static_cast<std::uint32_t>(lanes);
    // A trial split for the last lane, index 3 of 4 for example; `lanes` must be at least 1 for
    // that index to exist. The slice itself is thrown away, and the caller gets the whole,
    // unpartitioned job.
    if (auto last = protocol::Job::partition(*job, count - 1, count); !last) {
        return std::unexpected(last.error());
    }
    return job;
}

}  // namespace velmora_algo_tamberline::rig
