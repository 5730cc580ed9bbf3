#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "protocol/job.hpp"
#include "protocol/uint256.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::rig {

// The pool protocol this miner speaks and the nonce split it expects the pool to use.
inline constexpr std::string_view POOL_PROTOCOL = "tamberline-pool/2";
inline constexpr std::string_view NONCE_PARTITION = "equal-v1";
// The subscription is always the first request of a connection.
inline constexpr std::uint64_t SUBSCRIBE_ID = 1;

// Outgoing requests. Each is a JSON object whose compact text (protocol::compact) is the wire
// text: no whitespace, keys in ascending byte order. All of them are pure; any thread.

// {"id":1,"method":"mining.subscribe","params":{"gpus":[...],"wallet":...,"worker":...}}
nlohmann::json subscribe_request(std::span<const std::uint64_t> gpus, std::string_view wallet,
                                 std::string_view worker);

// {"id":id,"method":"mining.get_job","params":{}}
nlohmann::json get_job_request(std::uint64_t id);

// The share submission of protocol::submit with "params"."gpu" set to the device ordinal.
nlohmann::json share_request(std::uint64_t id, const protocol::Job& job,
                             const protocol::Uint256& nonce, std::uint64_t gpu);

// Incoming messages, as recognised from one parsed JSON document.
enum class Notification { pause, cancel, notify };

struct Ignored {};  // not an object, or a response whose id cannot match any request
struct Notice {
    Notification kind;
};
struct Response {
    std::uint64_t id;
};
using Recognised = std::variant<Ignored, Notice, Response>;

// A "method" equal byte for byte to "mining.pause", "mining.cancel" or "mining.notify" makes a
// notification (the id is not looked at). Anything else is a response, matched by an "id" that
// is a JSON integer from 0 to 2^64-1; a float, string, negative or missing id gives Ignored, as
// does a document that is not an object.
Recognised recognise(const nlohmann::json& message);

// The compact text of "params"."reason", or "null" when either member is missing.
std::string pause_reason(const nlohmann::json& message);

// The subscription answer's check: "result" holds "protocol" == POOL_PROTOCOL,
// "noncePartition" == NONCE_PARTITION and "gpus" equal to `gpus` as JSON integers in the same
// order. Floats never equal integers here (nlohmann's own == would call 1 and 1.0 equal).
bool subscription_accepted(const nlohmann::json& message, std::span<const std::uint64_t> gpus);

// The job in `value` (a notification's "params" or a job request's "result") if the miner can
// mine it on `lanes` GPUs: Job::parse's errors, or "nonce range too small for GPUs" when the
// range cannot be shared by the lanes.
velmora_runtime::Result<protocol::Job> usable_job(const nlohmann::json& value, std::size_t lanes);

// The member `key` of an object, or null when the value is no object or lacks the member.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key);

}  // namespace velmora_algo_tamberline::rig
