/*
 * Turns a snapshot into the JSON status document. render_json builds one object per GPU, one for
 * the pool and one for the process, each through its own helper, then writes the tree out as text.
 * Absent figures pass through or_null, so a key stays in the document with a null value when its
 * reading is missing. The helpers only read the snapshot and keep no state between calls.
 */
#include "status/render_json.hpp"

#include <nlohmann/json.hpp>

namespace velmora_algo_tamberline::status {

namespace {

using nlohmann::json;

// The value keeps its own JSON type, so an integer reading is written as an integer and not as a
// floating-point number.
template <typename T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// Reasons with a count of 0 are written too, so the keys are the same for every GPU. The
// enumerator's value is the index into the counts, so the two must stay in step.
json loss_object(const LossCounts& counts) {
    json object = json::object();
    for (const LossReason reason : LOSS_REASONS) {
        object[std::string(name(reason))] = counts[static_cast<std::size_t>(reason)];
    }
    return object;
}

// The names of the reasons in the mask, in CLOCK_REASONS order; null without a reading.
json clock_reasons(const std::optional<std::uint64_t>& mask) {
    if (!mask) {
        return nullptr;
    }
    json names = json::array();
    for (const ClockReason& reason : CLOCK_REASONS) {
        // A reading with no listed bit set gives an empty array, which differs from the null of a
        // missing reading. Bits that CLOCK_REASONS does not list are left out.
        if ((*mask & reason.bit) != 0) {
            names.push_back(reason.name);
        }
    }
    return names;
}

// A GPU without an identity still gets its object: the fields taken from the identity are null,
// while the counters and health readings are written as usual. The Prometheus text leaves such a
// GPU out instead.
json gpu_object(const GpuStatus& gpu) {
    const auto& identity = gpu.identity;
    json object = {
        {"ordinal", gpu.ordinal},
        {"name", identity ? json(identity->name) : json(nullptr)},
        {"uuid", identity ? json(identity->uuid) : json(nullptr)},
        {"pci_bus_id", identity ? json(identity->pci_bus_id) : json(nullptr)},
        {"bus_id", identity ? json(identity->bus_id) : json(nullptr)},
        {"kernel", identity ? json(identity->kernel) : json(nullptr)},
        {"threads_per_block", identity ? json(identity->threads_per_block) : json(nullptr)},
        {"batch", identity ? json(identity->batch) : json(nullptr)},
        {"hashes", gpu.hashes},
        {"shares_found", gpu.shares_found},
        {"candidates_found", gpu.candidates_found},
        {"accepted", gpu.accepted},
        {"candidates_accepted", gpu.candidates_accepted},
        {"rejected", gpu.rejected},
        {"last_rejection", or_null(gpu.last_rejection)},
        {"dropped", gpu.dropped},
        {"shares_lost", loss_object(gpu.shares_lost)},
        {"candidates_lost", loss_object(gpu.candidates_lost)},
        {"recheck_failures", gpu.recheck_failures},
        {"credited_hashes", gpu.credited_hashes},
        {"best_share_difficulty", or_null(gpu.best_share_difficulty)},
        {"temperature_celsius", or_null(gpu.health.temperature_celsius)},
        {"power_watts", or_null(gpu.health.power_watts)},
        {"fan_percent", or_null(gpu.health.fan_percent)},
        {"sm_clock_mhz", or_null(gpu.health.sm_clock_mhz)},
        {"clock_throttle_reasons", clock_reasons(gpu.health.clock_reasons)},
        {"pcie_replays", or_null(gpu.health.pcie_replays)},
        {"thermal_idle", gpu.thermal_idle},
        {"paused", gpu.paused},
    };
    // The keys follow RATE_WINDOWS, so renaming a window there renames a field of the document.
    for (std::size_t w = 0; w < RATE_WINDOW_COUNT; ++w) {
        object["hash_rate_" + std::string(RATE_WINDOWS[w].name)] = or_null(gpu.hash_rates[w]);
    }
    return object;
}

// The buckets are cumulative and stop at the last finite bound. Slower answers show only in
// "count": if the last bucket holds 8 and the count is 10, two answers took longer than the last
// bound.
json histogram_object(const RoundTripHistogram& histogram) {
    json buckets = json::array();
    for (std::size_t i = 0; i < ROUND_TRIP_BUCKETS.size(); ++i) {
        buckets.push_back({{"le", ROUND_TRIP_BUCKETS[i]}, {"count", histogram.within[i]}});
    }
    return {{"buckets", std::move(buckets)},
            {"count", histogram.count},
            {"sum_seconds", histogram.sum_seconds}};
}

json pool_object(const PoolStatus& pool) {
    // An active index at or past the end of the list means no pool can be named. The check guards
    // the lookup in urls below and makes both "active" and "url" null.
    const bool has_active = pool.active < pool.urls.size();
    json histograms = json::array();
    // The histograms carry no URL of their own; a reader can tell them apart only by position, so
    // the order must be kept.
    for (const RoundTripHistogram& histogram : pool.round_trips) {
        histograms.push_back(histogram_object(histogram));
    }
    return {
        {"urls", pool.urls},
        {"active", has_active ? json(pool.active) : json(nullptr)},
        {"url", has_active ? json(pool.urls[pool.active]) : json(nullptr)},
        {"address", or_null(pool.address)},
        {"connected_seconds", or_null(pool.connected_seconds)},
        {"reconnects", pool.reconnects},
        {"last_error", or_null(pool.last_error)},
        {"last_error_age_seconds", or_null(pool.last_error_age_seconds)},
        {"jobs", pool.jobs},
        {"last_job_age_seconds", or_null(pool.last_job_age_seconds)},
        {"round_trip_median_seconds", or_null(pool.round_trip_median_seconds)},
        {"round_trip_max_seconds", or_null(pool.round_trip_max_seconds)},
        {"round_trip_samples", pool.round_trip_samples},
        {"round_trip_histograms", std::move(histograms)},
        {"send_queue_bytes", pool.send_queue_bytes},
    };
}

json process_object(const ProcessStatus& process) {
    return {
        {"cpu_seconds", or_null(process.cpu_seconds)},
        {"resident_memory_bytes", or_null(process.resident_memory_bytes)},
        {"virtual_memory_bytes", or_null(process.virtual_memory_bytes)},
        {"start_time_seconds", or_null(process.start_time_seconds)},
        {"open_fds", or_null(process.open_fds)},
        {"max_fds", or_null(process.max_fds)},
    };
}

}  // namespace

// The GPU array is moved into the document once filled, so it must not be read after that. An
// indent of -1 puts the whole document on one line.
std::string render_json(const Snapshot& snapshot) {
    json gpus = json::array();
    for (const GpuStatus& gpu : snapshot.gpus) {
        gpus.push_back(gpu_object(gpu));
    }
    const json document = {
        {"version", JSON_LAYOUT_VERSION},
        {"miner_version", snapshot.run.miner_version},
        {"revision", snapshot.run.revision},
        {"worker", snapshot.run.worker},
        {"wallet", snapshot.run.wallet},
        {"uptime_seconds", snapshot.uptime_seconds},
        {"gpus", std::move(gpus)},
        {"pool", pool_object(snapshot.pool)},
        {"process", process_object(snapshot.process)},
    };
    // Device names and pool texts come from outside: never let a stray byte fail the answer.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmora_algo_tamberline::status
