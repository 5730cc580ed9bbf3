#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::protocol {

// A job exactly as the pool sent it, before any decoding. Members carry the JSON key names.
struct WireJob {
    std::string id;
    std::string miner;
    std::string challenge;
    std::string target;
    std::string shareTarget;
    std::string nonceStart;
    std::string nonceEnd;
    std::optional<std::string> algorithm;  // null reads as absent
    std::optional<bool> strictLessThan;    // null reads as absent
    bool clean_jobs = false;               // absent reads as false; null is a type error

    friend bool operator==(const WireJob&, const WireJob&) = default;
};

// Reads an object (by key; other keys ignored) or an array (by position, 7 to 10 elements in the
// member order above). Messages: "missing field `id`", "invalid type: integer `5`, expected a
// string", "invalid length 6, expected struct WireJob with 10 elements", "invalid length 11,
// expected fewer elements in array". Any thread.
velmora_runtime::Result<WireJob> read_wire_job(const nlohmann::json& value);

// How a type error names a received value: "null", "boolean `true`", "integer `-3`",
// "floating point `5.0`", "string \"a\\\"b\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value);

}  // namespace velmora_algo_tamberline::protocol
