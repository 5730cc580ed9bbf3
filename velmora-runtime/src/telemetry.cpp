/*
 * Accepts a telemetry event and drops it; the cast keeps the unused parameter from raising a
 * warning.
 */
#include "velmora_runtime/telemetry.hpp"

namespace velmora_runtime {

void NoopTelemetry::emit(TelemetryEvent event) { static_cast<void>(event); }

}  // namespace velmora_runtime
