#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace velmora_runtime {

// An event for a telemetry sink: two texts and one tagged value. Nothing in the miner emits one
// yet; the type exists so that sinks have a stable contract.
struct TelemetryEvent {
    std::string source;
    std::string name;
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string> value;
};

class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    virtual void emit(TelemetryEvent event) = 0;
};

// Accepts every event and drops it.
class NoopTelemetry final : public TelemetrySink {
public:
    void emit(TelemetryEvent event) override;
};

}  // namespace velmora_runtime
