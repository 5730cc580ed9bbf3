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

// The upper bounds, in seconds, of the share round-trip histogram's buckets: from a pool next
// door to one across the world that is struggling.
inline constexpr std::array<double, 10> ROUND_TRIP_BUCKETS{0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,  1.0,   2.5,  5.0, 10.0};

// Why a GPU's clocks are held down: one bit each, as the management library numbers them.
struct ClockReason {
    std::string_view name;
    std::uint64_t bit;
};
inline constexpr std::array<ClockReason, 9> CLOCK_REASONS{{
    {"gpu_idle", 0x1},
    {"applications_clocks_setting", 0x2},
    {"sw_power_cap", 0x4},
    {"hw_slowdown", 0x8},
    {"sync_boost", 0x10},
    {"sw_thermal_slowdown", 0x20},
    {"hw_thermal_slowdown", 0x40},
    {"hw_power_brake_slowdown", 0x80},
    {"display_clock_setting", 0x100},
}};

// What an opened device is, known once the worker has opened it.
struct GpuIdentity {
    std::string name;
    // As the CUDA driver gives it ("0000:01:00.0") and as the management library and its tools
    // print it ("00000000:01:00.0"), which is what the GPU exporters label their series with.
    std::string pci_bus_id;
    std::string bus_id{};
    // "GPU-" and 32 hex digits in groups, as the vendor's tools print it: the key that joins
    // the miner's series with the GPU exporters'.
    std::string uuid{};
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
    // The mask of CLOCK_REASONS bits holding the clocks down (0: none).
    std::optional<std::uint64_t> clock_reasons{};
    // PCIe transfers repeated since the driver loaded.
    std::optional<std::uint64_t> pcie_replays{};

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
    // The work the pool credited: over the accepted shares, the sum of 2^256 / share target,
    // i.e. the hashes each share stands for.
    double credited_hashes = 0.0;
    // 2^256 / the lowest digest of a share found; absent before the first share.
    std::optional<double> best_share_difficulty;
    GpuHealth health;
    bool thermal_idle = false;
    // Paused by the operator: it starts no launch until resumed.
    bool paused = false;
};

// Share round trips to one pool: how many answers came within each of ROUND_TRIP_BUCKETS
// (cumulative, as the exposition format counts them), all of them and their total time.
struct RoundTripHistogram {
    std::array<std::uint64_t, ROUND_TRIP_BUCKETS.size()> within{};
    std::uint64_t count = 0;
    double sum_seconds = 0.0;

    friend bool operator==(const RoundTripHistogram&, const RoundTripHistogram&) = default;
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
    // One per configured pool, in the order of `urls`, since the start.
    std::vector<RoundTripHistogram> round_trips{};
    // Bytes of requests accepted for sending and not yet taken by the socket: a pool that
    // stops reading makes it grow until the connection's limit ends the connection.
    std::uint64_t send_queue_bytes = 0;
};

// What the run is, fixed at its start.
struct RunIdentity {
    std::string miner_version{};
    // The source commit the miner was built from; "unknown" when the build had none.
    std::string revision = "unknown";
    std::string worker{};
    std::string wallet{};
};

// The miner process as the operating system sees it, read when asked. A figure the system
// does not give is absent.
struct ProcessStatus {
    std::optional<double> cpu_seconds;
    std::optional<double> resident_memory_bytes;
    std::optional<double> virtual_memory_bytes;
    // Since the Unix epoch.
    std::optional<double> start_time_seconds;
    std::optional<std::uint64_t> open_fds;
    std::optional<std::uint64_t> max_fds;

    friend bool operator==(const ProcessStatus&, const ProcessStatus&) = default;
};

// Everything the status endpoint shows, as one plain value.
struct Snapshot {
    RunIdentity run;
    double uptime_seconds = 0.0;
    std::vector<GpuStatus> gpus;
    PoolStatus pool;
    ProcessStatus process;
};

}  // namespace velmora_algo_tamberline::status
