#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "health/reader.hpp"
#include "rig/hub.hpp"
#include "runner/live_settings.hpp"
#include "status/board.hpp"
#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

inline constexpr std::chrono::seconds SAMPLE_PERIOD{1};        // rate windows
inline constexpr std::chrono::seconds HEALTH_PERIOD{5};        // health readings
inline constexpr std::chrono::seconds HEALTH_LINE_PERIOD{10};  // --debug health lines
inline constexpr std::chrono::milliseconds MONITOR_POLL{100};  // stop flag

// One round of health readings, one entry per lane.
using ReadHealth =
    std::function<std::vector<std::optional<velmora_tamberline_cuda::health::Reading>>()>;

// What the monitor needs of the machine. `system()` reads the NVIDIA management library; tests
// give readings of their own, a virtual clock and a recording console.
struct MonitorSeams {
    // Opens the health readings of the GPUs with these PCI bus ids, in lane order; an error
    // when the library cannot give any.
    std::function<velmora_runtime::Result<ReadHealth>(std::span<const std::string> bus_ids)>
        open_health;
    std::shared_ptr<velmora_runtime::Clock> clock;
    velmora_runtime::Console console;

    static MonitorSeams system(velmora_runtime::Console console);
};

struct MonitorSettings {
    bool debug = false;                       // a health line per GPU every HEALTH_LINE_PERIOD
    std::optional<std::uint32_t> temp_limit;  // degrees C; none: GPUs are never held
    // When given, debug and each lane's limit are read from it every round instead (a reload
    // changes them); it outlives the monitor.
    const LiveSettings* live = nullptr;
};

// The monitor thread's body, off the mining threads. Until `stop`: every SAMPLE_PERIOD records
// the hash totals for the rate windows; once every lane's device is open (its PCI bus id known
// to the board) or its worker has ended (the lane is retired), opens the health readings, and
// then every HEALTH_PERIOD reads them into the board and applies the temperature limit to every
// lane not retired: a GPU that reaches it is held idle (rig::Hold::temperature) until it is
// RESUME_MARGIN_C cooler, with a line each way. A temperature that cannot be read is said once
// on standard error and its return on standard output; what missing readings do to the GPU is
// TemperatureLimit's rule, each change with its line. Without the management library the miner
// runs as before: said once with --debug, and on standard error when a limit was asked for.
void monitor(status::Board& board, rig::Hub& hub, const MonitorSettings& settings,
             const std::atomic<bool>& stop, const MonitorSeams& seams);

}  // namespace velmora_algo_tamberline::runner
