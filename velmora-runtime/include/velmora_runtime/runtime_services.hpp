#pragma once

#include <atomic>
#include <memory>

#include "velmora_runtime/telemetry.hpp"

namespace velmora_runtime {

// What the launcher hands to an algorithm runner. The runner owns it until `run` returns.
struct RuntimeServices {
    std::shared_ptr<std::atomic<bool>> shared_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TelemetrySink> telemetry = std::make_shared<NoopTelemetry>();
};

}  // namespace velmora_runtime
