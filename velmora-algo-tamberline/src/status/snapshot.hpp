#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_algo_tamberline::status {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Why a share never got an answer from the pool. Each reason has its own counter per lane.
enum class LossReason : std::uint8_t {
    // Sent, or still queued to be sent, when the connection ended: the pool never answered.
    unanswered_at_disconnect,
    // Found or queued for a job that was replaced before it could be sent.
    discarded_on_job_change,
    // Still queued or unanswered when the run stopped.
    discarded_at_stop,
};
inline constexpr std::size_t LOSS_REASON_COUNT = 3;
inline constexpr std::array<LossReason, LOSS_REASON_COUNT> LOSS_REASONS{
    LossReason::unanswered_at_disconnect, LossReason::discarded_on_job_change,
    LossReason::discarded_at_stop};

// The reason's snake_case name, as the JSON document and the metric labels show it.
std::string_view name(LossReason reason);

// Counts indexed by LossReason.
using LossCounts = std::array<std::uint64_t, LOSS_REASON_COUNT>;

// The hash rate windows, shortest first; `name` is how the JSON fields and metric labels say it.
struct RateWindow {
    std::string_view name;
    std::chrono::seconds length;
};
inline constexpr std::size_t RATE_WINDOW_COUNT = 3;
inline constexpr std::array<RateWindow, RATE_WINDOW_COUNT> RATE_WINDOWS{{
    {"10s", std::chrono::seconds(10)},
    {"60s", std::chrono::seconds(60)},
    {"15m", std::chrono::minutes(15)},
}};

// What an opened device is, known once the worker has opened it.
struct GpuIdentity {
    std::string name;
    std::string pci_bus_id;
    std::string kernel;
    std::uint32_t threads_per_block = 0;
    std::uint32_t batch = 0;

    friend bool operator==(const GpuIdentity&, const GpuIdentity&) = default;
};

// One reading of a GPU's sensors; a figure the device or its library does not give is absent.
struct GpuHealth {
    std::optional<double> temperature_celsius;
    std::optional<double> power_watts;
    std::optional<std::uint32_t> fan_percent;
    std::optional<std::uint32_t> sm_clock_mhz;

    friend bool operator==(const GpuHealth&, const GpuHealth&) = default;
};

// One GPU lane at the moment of the snapshot. Counters count from the start of the run.
struct GpuStatus {
    std::uint64_t ordinal = 0;
    // Absent until the lane's worker has opened its device.
    std::optional<GpuIdentity> identity;
    std::uint64_t hashes = 0;
    // Hashes per second over each of RATE_WINDOWS; absent when no time has passed yet.
    std::array<std::optional<double>, RATE_WINDOW_COUNT> hash_rates{};
    std::uint64_t shares_found = 0;
    std::uint64_t candidates_found = 0;
    std::uint64_t accepted = 0;
    std::uint64_t candidates_accepted = 0;
    std::uint64_t rejected = 0;
    std::optional<std::string> last_rejection;
    std::uint64_t dropped = 0;
    // Every lost share, candidates included, and the candidates among them.
    LossCounts shares_lost{};
    LossCounts candidates_lost{};
    std::uint64_t recheck_failures = 0;
    GpuHealth health;
    bool thermal_idle = false;
};

// The pool side of the run. Durations are in seconds.
struct PoolStatus {
    // The configured pools in order, and the index of the one in use.
    std::vector<std::string> urls;
    std::size_t active = 0;
    // The peer address while connected.
    std::optional<std::string> address;
    std::optional<double> connected_seconds;
    std::uint64_t reconnects = 0;
    std::optional<std::string> last_error;
    // How long ago that error happened.
    std::optional<double> last_error_age_seconds;
    std::uint64_t jobs = 0;
    std::optional<double> last_job_age_seconds;
    // Over the last ROUND_TRIP_SAMPLES answered shares; absent before the first answer.
    std::optional<double> round_trip_median_seconds;
    std::optional<double> round_trip_max_seconds;
    std::size_t round_trip_samples = 0;
    // Bytes of requests accepted for sending and not yet taken by the socket: a pool that
    // stops reading makes it grow until the connection's limit ends the connection.
    std::uint64_t send_queue_bytes = 0;
};

// Everything the status endpoint shows, as one plain value.
struct Snapshot {
    std::string miner_version;
    double uptime_seconds = 0.0;
    std::vector<GpuStatus> gpus;
    PoolStatus pool;
};

}  // namespace velmora_algo_tamberline::status
