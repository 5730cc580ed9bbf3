/*
 * Writes a snapshot as Prometheus text. render_prometheus creates one Exposition and passes it
 * through the GPU, pool and process writers, which append to the same buffer in turn. A writer
 * first names a family, which emits the HELP and TYPE lines, and then adds that family's samples;
 * the order matters because a sample takes its name from the family named last. Values travel as a
 * variant, so counters stay exact integers while measurements are doubles. The GPU writers
 * dereference the device identity without a check and rely on render_prometheus to pass only GPUs
 * that have one.
 */
#include "status/render_prometheus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace velmora_algo_tamberline::status {

namespace {

using Value = std::variant<std::uint64_t, double>;
using Label = std::pair<std::string_view, std::string>;
using Labels = std::vector<Label>;

// A label value as the format wants it: backslash, double quote and line feed escaped, every
// byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string escape_label(std::string_view value) {
    // The reserved size is only a starting point: escapes and replacements make the result longer
    // than the input.
    std::string out;
    out.reserve(value.size());
    for (std::size_t at = 0; at < value.size();) {
        const auto decoded = text::decode_utf8(value.substr(at));
        if (!decoded) {
            // These three bytes are U+FFFD in UTF-8. Only one input byte is skipped, so decoding
            // resumes at the very next one: 'a', 0xFF, 'b' becomes 'a', U+FFFD, 'b', five bytes
            // from three.
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        const std::size_t length = decoded->length;
        // Looking at the first byte is enough, since the three escaped characters are ASCII and a
        // multi-byte UTF-8 sequence never starts with an ASCII byte.
        switch (value[at]) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                // Copies the whole sequence, which may be several bytes long, so a multi-byte
                // character is not split.
                out.append(value.substr(at, length));
        }
        at += length;
    }
    return out;
}

// Integers are printed from the integer itself; going through a double would round counters above
// 2^53.
std::string number(const Value& value) {
    if (const auto* count = std::get_if<std::uint64_t>(&value)) {
        return fmt::format("{}", *count);
    }
    const double real = std::get<double>(value);
    // The special values are spelled out because fmt would write "nan" and "inf", while the
    // format's own spellings are NaN, +Inf and -Inf.
    if (std::isnan(real)) {
        return "NaN";
    }
    if (std::isinf(real)) {
        return real > 0 ? "+Inf" : "-Inf";
    }
    // Without a precision, fmt writes the shortest digits that read back as the same double, so
    // 0.5 comes out as "0.5".
    return fmt::format("{}", real);
}

// Builds the text family by family; samples belong to the family named last.
class Exposition {
  public:
    // Only a view of the name is kept for the samples that follow, so its characters must outlive
    // them; the callers pass string literals. The help text goes in unescaped, so it must hold no
    // backslash or line feed.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = name;
        fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                       type);
    }

    // An empty suffix leaves the family's own name, as plain counters and gauges need.
    void sample(const Labels& labels, const Value& value) { sample_as("", labels, value); }

    // A sample of the family named last under its name plus `suffix`, as a histogram's
    // "_bucket", "_sum" and "_count" samples are.
    void sample_as(std::string_view suffix, const Labels& labels, const Value& value) {
        // With the family "x", the suffix "_bucket", the labels index 0 and le 2 and the value 3,
        // the line reads x_bucket{index="0",le="2"} 3. Without labels the braces are left out as
        // well. Label values are escaped here, so callers pass them raw; label names are written
        // as they are.
        text_ += name_;
        text_ += suffix;
        if (!labels.empty()) {
            text_ += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                fmt::format_to(std::back_inserter(text_), "{}{}=\"{}\"", i == 0 ? "" : ",",
                               labels[i].first, escape_label(labels[i].second));
            }
            text_ += '}';
        }
        fmt::format_to(std::back_inserter(text_), " {}\n", number(value));
    }

    // Moves the text out, so this is the last call on the object.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
    std::string_view name_;
};

// On every per-GPU series: the ordinal, the name and the identifier, which is what the GPU
// exporters' series carry too, so that the two join. Only for an opened GPU.
Labels gpu_labels(const GpuStatus& gpu) {
    return {{"gpu", fmt::format("{}", gpu.ordinal)},
            {"name", gpu.identity->name},
            {"uuid", gpu.identity->uuid}};
}

// Takes the labels by value and returns them extended, so a caller can build on a temporary or
// move its own set in without changing a shared one. The key is stored as a view and must outlive
// the labels; the callers pass literals.
Labels with(Labels labels, std::string_view key, std::string value) {
    labels.emplace_back(key, std::move(value));
    return labels;
}

// One row of the table of per-GPU families. The function picks the figure from a GPU's status, and
// an empty result means this GPU gets no sample in the family. It is a plain function pointer, so
// the lambdas in the table must not capture anything.
struct GpuFamily {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    std::optional<Value> (*value)(const GpuStatus&);
};

template <typename T>
std::optional<Value> scaled(const std::optional<T>& reading, double factor) {
    if (!reading) {
        return std::nullopt;
    }
    return Value(static_cast<double>(*reading) * factor);
}

// One series per GPU each; absent readings have none.
constexpr GpuFamily GPU_FAMILIES[] = {
    {"ulminer_gpu_hashes_total", "counter", "Nonces hashed by the GPU since the start.",
     [](const GpuStatus& g) { return std::optional<Value>(g.hashes); }},
    {"ulminer_gpu_shares_found_total", "counter",
     "Shares found by the GPU and verified on the CPU, block candidates included.",
     [](const GpuStatus& g) { return std::optional<Value>(g.shares_found); }},
    {"ulminer_gpu_block_candidates_found_total", "counter",
     "Shares found that also meet the block target.",
     [](const GpuStatus& g) { return std::optional<Value>(g.candidates_found); }},
    {"ulminer_gpu_shares_accepted_total", "counter", "Shares the pool accepted.",
     [](const GpuStatus& g) { return std::optional<Value>(g.accepted); }},
    {"ulminer_gpu_block_candidates_accepted_total", "counter",
     "Accepted shares the pool named block candidates.",
     [](const GpuStatus& g) { return std::optional<Value>(g.candidates_accepted); }},
    {"ulminer_gpu_shares_rejected_total", "counter", "Shares the pool rejected.",
     [](const GpuStatus& g) { return std::optional<Value>(g.rejected); }},
    {"ulminer_gpu_shares_dropped_total", "counter",
     "Ordinary shares dropped because the submission queue was full.",
     [](const GpuStatus& g) { return std::optional<Value>(g.dropped); }},
    {"ulminer_gpu_recheck_failures_total", "counter", "GPU hits that failed the CPU re-check.",
     [](const GpuStatus& g) { return std::optional<Value>(g.recheck_failures); }},
    {"ulminer_gpu_credited_hashes_total", "counter",
     "Work the pool credited: over accepted shares, the sum of 2^256 / share target.",
     [](const GpuStatus& g) { return std::optional<Value>(g.credited_hashes); }},
    {"ulminer_gpu_best_share_difficulty", "gauge",
     "Difficulty of the best share found (2^256 / its hash).",
     [](const GpuStatus& g) { return scaled(g.best_share_difficulty, 1.0); }},
    {"ulminer_gpu_temperature_celsius", "gauge", "GPU temperature.",
     [](const GpuStatus& g) { return scaled(g.health.temperature_celsius, 1.0); }},
    {"ulminer_gpu_power_watts", "gauge", "GPU power draw.",
     [](const GpuStatus& g) { return scaled(g.health.power_watts, 1.0); }},
    {"ulminer_gpu_fan_speed_ratio", "gauge", "GPU fan speed as a fraction of its maximum.",
     [](const GpuStatus& g) { return scaled(g.health.fan_percent, 0.01); }},
    {"ulminer_gpu_sm_clock_hertz", "gauge", "GPU streaming multiprocessor clock.",
     [](const GpuStatus& g) { return scaled(g.health.sm_clock_mhz, 1e6); }},
    {"ulminer_gpu_pcie_replays_total", "counter",
     "PCIe transfers the GPU's link repeated since the driver loaded.",
     [](const GpuStatus& g) {
         // Passed on without scaled, which would turn this counter into a double.
         return g.health.pcie_replays ? std::optional<Value>(*g.health.pcie_replays) : std::nullopt;
     }},
    {"ulminer_gpu_thermal_idle", "gauge",
     "1 while the GPU is idled by its temperature limit, else 0.",
     [](const GpuStatus& g) { return std::optional<Value>(std::uint64_t{g.thermal_idle}); }},
    {"ulminer_gpu_paused", "gauge", "1 while the operator has the GPU paused, else 0.",
     [](const GpuStatus& g) { return std::optional<Value>(std::uint64_t{g.paused}); }},
    {"ulminer_gpu_threads_per_block", "gauge", "Threads per block of the GPU's kernel.",
     [](const GpuStatus& g) {
         // Reads the identity without a check, as the batch row does, so the table may be applied
         // only to opened GPUs.
         return std::optional<Value>(std::uint64_t{g.identity->threads_per_block});
     }},
    {"ulminer_gpu_batch_nonces", "gauge", "Nonces per kernel launch.",
     [](const GpuStatus& g) { return std::optional<Value>(std::uint64_t{g.identity->batch}); }},
};

// Expects only GPUs with an identity. In every block the family is the outer step and the GPUs the
// inner loop, because the format wants the samples of one family together in one group; looping
// over GPUs first would scatter them.
void write_gpus(Exposition& out, const std::vector<GpuStatus>& gpus) {
    out.family("ulminer_gpu_info", "gauge",
               "Opened GPU with its PCI bus ids and kernel; always 1.");
    for (const GpuStatus& gpu : gpus) {
        // The bus ids and the kernel are labels on this one family only. Other series stay short
        // and can be joined to it by the labels from gpu_labels, and the constant value 1 leaves a
        // product unchanged.
        Labels labels = with(gpu_labels(gpu), "pci_bus_id", gpu.identity->pci_bus_id);
        labels = with(std::move(labels), "bus_id", gpu.identity->bus_id);
        out.sample(with(std::move(labels), "kernel", gpu.identity->kernel), std::uint64_t{1});
    }
    out.family("ulminer_gpu_hashes_per_second", "gauge",
               "GPU hash rate over the window named by the window label.");
    for (const GpuStatus& gpu : gpus) {
        for (std::size_t w = 0; w < RATE_WINDOW_COUNT; ++w) {
            // A window without a rate is skipped rather than written as 0, which would read as a
            // GPU that does no work.
            if (gpu.hash_rates[w]) {
                out.sample(with(gpu_labels(gpu), "window", std::string(RATE_WINDOWS[w].name)),
                           *gpu.hash_rates[w]);
            }
        }
    }
    // A new per-GPU figure with no extra label needs only a row in GPU_FAMILIES; this loop writes
    // its header and samples.
    for (const GpuFamily& family : GPU_FAMILIES) {
        out.family(family.name, family.type, family.help);
        for (const GpuStatus& gpu : gpus) {
            if (const auto value = family.value(gpu)) {
                out.sample(gpu_labels(gpu), *value);
            }
        }
    }
    out.family("ulminer_gpu_clock_throttle_active", "gauge",
               "1 while the reason named by the reason label holds the GPU's clocks down, else 0.");
    for (const GpuStatus& gpu : gpus) {
        // Without a reading the GPU has no series here. With one, each listed reason gets a
        // sample, 0 when its bit is clear, so "not throttled" and "not known" stay distinct.
        if (const auto mask = gpu.health.clock_reasons) {
            for (const ClockReason& reason : CLOCK_REASONS) {
                out.sample(with(gpu_labels(gpu), "reason", std::string(reason.name)),
                           std::uint64_t{(*mask & reason.bit) != 0});
            }
        }
    }
    // The pointer to member lets both loss families share one loop, as they differ only in their
    // texts and in which counts they read.
    struct LossFamily {
        const char* name;
        const char* help;
        LossCounts GpuStatus::*counts;
    };
    const LossFamily losses[] = {
        {"ulminer_gpu_shares_lost_total",
         "Shares that never got an answer from the pool, block candidates included, by reason.",
         &GpuStatus::shares_lost},
        {"ulminer_gpu_block_candidates_lost_total",
         "Block candidates that never got an answer from the pool, by reason.",
         &GpuStatus::candidates_lost},
    };
    for (const LossFamily& loss : losses) {
        out.family(loss.name, "counter", loss.help);
        for (const GpuStatus& gpu : gpus) {
            // Reasons that have not occurred are written as 0, so a series exists before its first
            // loss and the step from 0 to 1 can be seen as an increase.
            for (const LossReason reason : LOSS_REASONS) {
                out.sample(with(gpu_labels(gpu), "reason", std::string(name(reason))),
                           (gpu.*loss.counts)[static_cast<std::size_t>(reason)]);
            }
        }
    }
}

// Pool figures carry no GPU label. The series that differ between configured pools carry the
// pool's index; the rest have a single unlabelled sample.
void write_pool(Exposition& out, const PoolStatus& pool) {
    out.family("ulminer_pool_active", "gauge",
               "1 for the configured pool in use, 0 for the others.");
    // If the active index matches no configured pool, every sample is 0 and nothing is read out of
    // range.
    for (std::size_t i = 0; i < pool.urls.size(); ++i) {
        out.sample({{"index", fmt::format("{}", i)}, {"url", pool.urls[i]}},
                   std::uint64_t{i == pool.active});
    }
    out.family("ulminer_pool_connected", "gauge", "1 while connected to the pool, else 0.");
    // The presence of an address is what counts as connected; there is no separate flag.
    out.sample({}, std::uint64_t{pool.address.has_value()});
    const std::pair<const char*, const char*> gauges[] = {
        {"ulminer_pool_connected_seconds", "Age of the current pool connection."},
        {"ulminer_pool_last_job_age_seconds", "Time since the pool's last job."},
        {"ulminer_pool_share_round_trip_median_seconds",
         "Median time from sending a share to its answer, over the last 100 answers."},
        {"ulminer_pool_share_round_trip_max_seconds",
         "Longest time from sending a share to its answer, over the last 100 answers."},
    };
    // Matched to the gauges above by position, so an entry added, removed or moved in one array
    // needs the same change in the other. The loop takes its bound from the gauges.
    const std::optional<double> values[] = {pool.connected_seconds, pool.last_job_age_seconds,
                                            pool.round_trip_median_seconds,
                                            pool.round_trip_max_seconds};
    for (std::size_t i = 0; i < std::size(gauges); ++i) {
        out.family(gauges[i].first, "gauge", gauges[i].second);
        // The HELP and TYPE lines are written even when the value is absent; only the sample is
        // left out.
        if (values[i]) {
            out.sample({}, *values[i]);
        }
    }
    out.family("ulminer_pool_share_round_trip_seconds", "histogram",
               "Time from sending a share to its answer, by configured pool, since the start.");
    for (std::size_t i = 0; i < pool.round_trips.size(); ++i) {
        const RoundTripHistogram& histogram = pool.round_trips[i];
        const std::string index = fmt::format("{}", i);
        // The counts are already cumulative, as the format requires, so they are written without
        // summing. Summing them here would count an answer once for every bound it is within.
        for (std::size_t b = 0; b < ROUND_TRIP_BUCKETS.size(); ++b) {
            out.sample_as("_bucket",
                          {{"index", index}, {"le", fmt::format("{}", ROUND_TRIP_BUCKETS[b])}},
                          histogram.within[b]);
        }
        // The +Inf bucket takes in every answer and must equal "_count", so both use the same
        // field. With answers of 1 and 3 seconds, a bucket with the bound 2 holds 1 and +Inf holds
        // 2.
        out.sample_as("_bucket", {{"index", index}, {"le", "+Inf"}}, histogram.count);
        out.sample_as("_sum", {{"index", index}}, histogram.sum_seconds);
        out.sample_as("_count", {{"index", index}}, histogram.count);
    }
    out.family("ulminer_pool_reconnects_total", "counter",
               "Pool connections or connection attempts that failed, each followed by a "
               "reconnect.");
    out.sample({}, pool.reconnects);
    out.family("ulminer_pool_jobs_total", "counter", "Jobs received from the pool.");
    out.sample({}, pool.jobs);
    out.family("ulminer_pool_send_queue_bytes", "gauge",
               "Bytes accepted for sending to the pool and not yet taken by the socket.");
    out.sample({}, pool.send_queue_bytes);
}

// The series every Prometheus client library gives a process, under their usual names.
void write_process(Exposition& out, const ProcessStatus& process) {
    struct ProcessFamily {
        std::string_view name;
        std::string_view type;
        std::string_view help;
        std::optional<Value> value;
    };
    // Descriptor counts stay integers, while the figures that go through scaled are already
    // doubles.
    const auto count = [](const std::optional<std::uint64_t>& value) {
        return value ? std::optional<Value>(*value) : std::nullopt;
    };
    const ProcessFamily families[] = {
        {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
         scaled(process.cpu_seconds, 1.0)},
        {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         scaled(process.resident_memory_bytes, 1.0)},
        {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
         scaled(process.virtual_memory_bytes, 1.0)},
        {"process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.",
         scaled(process.start_time_seconds, 1.0)},
        {"process_open_fds", "gauge", "Number of open file descriptors.", count(process.open_fds)},
        {"process_max_fds", "gauge", "Maximum number of open file descriptors.",
         count(process.max_fds)},
    };
    for (const ProcessFamily& family : families) {
        out.family(family.name, family.type, family.help);
        // A figure that could not be read leaves its family with a header and no sample.
        if (family.value) {
            out.sample({}, *family.value);
        }
    }
}

}  // namespace

// Families that describe the run come first, then the GPUs, the pool and the process. The version,
// revision, worker and wallet are texts, which a sample cannot hold as its value, so they travel
// as labels on a constant 1.
std::string render_prometheus(const Snapshot& snapshot) {
    Exposition out;
    out.family("ulminer_build_info", "gauge",
               "The miner's version and the source revision it was built from; always 1.");
    out.sample({{"version", snapshot.run.miner_version}, {"revision", snapshot.run.revision}},
               std::uint64_t{1});
    out.family("ulminer_worker_info", "gauge",
               "The worker name and payout wallet the miner reports to the pool; always 1.");
    out.sample({{"worker", snapshot.run.worker}, {"wallet", snapshot.run.wallet}},
               std::uint64_t{1});
    out.family("ulminer_uptime_seconds", "gauge", "Time since the run started.");
    out.sample({}, snapshot.uptime_seconds);
    // A GPU's series start once it is open, so that each has one label set for the whole run
    // (its counters are all 0 before).
    std::vector<GpuStatus> opened;
    // This filter is what makes the unchecked identity reads in gpu_labels, write_gpus and
    // GPU_FAMILIES valid. It copies the statuses, so the snapshot keeps its full list.
    std::ranges::copy_if(snapshot.gpus, std::back_inserter(opened),
                         [](const GpuStatus& gpu) { return gpu.identity.has_value(); });
    write_gpus(out, opened);
    write_pool(out, snapshot.pool);
    write_process(out, snapshot.process);
    return out.take();
}

}  // namespace velmora_algo_tamberline::status
