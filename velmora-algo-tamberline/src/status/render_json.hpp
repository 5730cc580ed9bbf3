#pragma once

#include <string>

#include "status/snapshot.hpp"

namespace velmora_algo_tamberline::status {

// The layout version of the JSON document; it changes only when a field changes meaning or
// disappears (new fields may appear without it).
inline constexpr int JSON_LAYOUT_VERSION = 1;

// The snapshot as one compact JSON document with snake_case keys in byte order: "version"
// (JSON_LAYOUT_VERSION), "miner_version", "revision", "worker", "wallet", "uptime_seconds",
// "gpus" (one object per lane, in lane order), "pool" and "process". An absent figure is null;
// text that is not valid UTF-8 has the bad bytes replaced by U+FFFD. docs/operating.md lists
// every field.
std::string render_json(const Snapshot& snapshot);

}  // namespace velmora_algo_tamberline::status
