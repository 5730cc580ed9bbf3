#pragma once

#include <string>

#include "status/snapshot.hpp"

namespace velmora_algo_tamberline::status {

// The snapshot in the Prometheus text exposition format 0.0.4: every family with its HELP and
// TYPE lines, names prefixed "ulminer_" (the standard "process_" series apart), counters ending
// in "_total", base units (seconds, watts, celsius, hertz, ratios). Per-GPU series carry the
// labels `gpu` (device ordinal), `name` (device name) and `uuid` (the device's identifier as
// the GPU exporters label it), and appear once the device is open. Label values are
// escaped and invalid UTF-8 is replaced by U+FFFD. A figure that is absent has no series. Free
// texts (rejection reasons, pool errors) appear only in the JSON document. docs/operating.md
// lists every family.
std::string render_prometheus(const Snapshot& snapshot);

}  // namespace velmora_algo_tamberline::status
