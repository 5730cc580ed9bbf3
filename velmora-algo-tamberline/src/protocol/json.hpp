#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::protocol {

// Reads exactly one JSON document (only whitespace may follow it). A repeated object key keeps
// its last value. A raw NUL byte anywhere is refused, since the reader would otherwise stop there
// silently. Failures carry the reader's message. Any thread.
velmora_runtime::Result<nlohmann::json> parse_json(std::string_view text);

// The compact text of a value (no whitespace, object keys in ascending byte order), as sent to
// the pool and as printed. Invalid UTF-8 in a string is written as U+FFFD instead of throwing;
// values read by `parse_json` never hold any.
std::string compact(const nlohmann::json& value);

}  // namespace velmora_algo_tamberline::protocol
