/*
 * Settles what each selected GPU runs with before any mining starts. Values come from three
 * layers: the option for all GPUs, the GPU's entry in a comma list, then its own table, and they
 * are range-checked only once merged. Comma lists follow the order typed in --gpus while the
 * result follows the `gpus` argument, so entries are matched by ordinal rather than by index. The
 * settings are later laid over a copy of the options, one copy per lane.
 */
#include "runner/lanes.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runner/validate.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"
#include "velmora_runtime/ascii.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

using velmora_runtime::Result;

// The selected GPUs in the order --gpus names them, each once; the text has passed the checks.
std::vector<std::uint64_t> named_order(std::string_view gpus,
                                       std::span<const std::uint64_t> selected) {
    if (velmora_runtime::equal_ignoring_ascii_case(gpus, "all")) {
        return {selected.begin(), selected.end()};
    }
    std::vector<std::uint64_t> order;
    // The pass without a comma handles the last entry, since substr(0, npos) takes all that is
    // left. "2, 0,2" gives {2, 0}: blanks are trimmed and the repeated 2 is skipped, so it takes
    // up no position in a comma list.
    for (;;) {
        const auto comma = gpus.find(',');
        const auto ordinal =
            text::parse_decimal(text::trim_white_space(gpus.substr(0, comma)),
                                std::numeric_limits<std::uint64_t>::max(), text::PlusSign::allowed);
        if (ordinal && std::ranges::find(order, *ordinal) == order.end()) {
            order.push_back(*ordinal);
        }
        if (comma == std::string_view::npos) {
            return order;
        }
        gpus.remove_prefix(comma + 1);
    }
}

// The value of a comma list for the GPU at `position` of --gpus; one value is for all.
template <typename T>
Result<void> check_count(const std::vector<T>& each, std::string_view option,
                         std::span<const std::uint64_t> order) {
    // An empty list means that the single value applies to all GPUs. A list of one entry passes
    // only when one GPU is selected; it is not spread over several.
    if (each.empty() || each.size() == order.size()) {
        return {};
    }
    return std::unexpected(
        velmora_runtime::Error(
            fmt::format("{} needs one value, or one per selected GPU", option.substr(2)))
            .with_hint(fmt::format("{} {}: {} values for {} GPU{} ({})", option,
                                   fmt::join(each, ","), each.size(), order.size(),
                                   order.size() == 1 ? "" : "s", fmt::join(order, ", "))));
}

}  // namespace

Result<std::vector<LaneSettings>> lane_settings(const Cli& cli,
                                                std::span<const std::uint64_t> gpus) {
    const std::vector<std::uint64_t> order = named_order(cli.gpus, gpus);
    // All four checks run before the loop starts; with several bad lists, the first in this order
    // is reported.
    for (const auto& checked : {check_count(cli.kernels, "--kernel", order),
                                check_count(cli.threads_per_gpu, "--threads", order),
                                check_count(cli.batch_per_gpu, "--batch", order),
                                check_count(cli.temp_limits, "--temp-limit", order)}) {
        if (!checked) {
            return std::unexpected(checked.error());
        }
    }
    std::vector<LaneSettings> lanes;
    for (const std::uint64_t ordinal : gpus) {
        // With --gpus "2,0" and `gpus` {0, 2}, `order` is {2, 0}: GPU 0 gets position 1 and so the
        // second value of each list. Each ordinal in `gpus` must occur in `order`, or the position
        // would lie past the end of the lists.
        const auto position =
            static_cast<std::size_t>(std::ranges::find(order, ordinal) - order.begin());
        const auto pick = [position](const auto& each, const auto& one) {
            using Value = std::remove_cvref_t<decltype(one)>;
            // Value is the type of the shared option, so a plain list entry is wrapped where that
            // option is an optional.
            return each.empty() ? one : Value(each[position]);
        };
        LaneSettings lane{
            .kernel = pick(cli.kernels, cli.kernel),
            .threads = pick(cli.threads_per_gpu, cli.threads),
            .batch = pick(cli.batch_per_gpu, cli.batch),
            .temp_limit = pick(cli.temp_limits, cli.temp_limit),
            .enabled = true,
        };
        // A table replaces only the fields it sets. Leaving out kernel or temp_limit keeps the
        // earlier value, so a table cannot clear either back to none.
        if (const auto table = cli.gpu_tables.find(ordinal); table != cli.gpu_tables.end()) {
            lane.kernel = table->second.kernel ? table->second.kernel : lane.kernel;
            lane.threads = table->second.threads.value_or(lane.threads);
            lane.batch = table->second.batch.value_or(lane.batch);
            lane.temp_limit = table->second.temp_limit ? table->second.temp_limit : lane.temp_limit;
            lane.enabled = table->second.enabled.value_or(true);
        }
        // Checked after the merge, so one test covers all three sources. A disabled GPU is checked
        // too: it still gets a lane and merely starts paused.
        if (lane.batch < 1 || lane.batch > MAX_BATCH) {
            return std::unexpected(velmora_runtime::Error("batch must be 1..16777216")
                                       .with_hint(fmt::format("GPU {}: batch {}: give 1..{}",
                                                              ordinal, lane.batch, MAX_BATCH)));
        }
        // Both bounds are allowed, and no limit at all skips the check. LiveSettings stores "no
        // limit" as 0, so a real limit must never be 0.
        if (lane.temp_limit &&
            (*lane.temp_limit < MIN_TEMP_LIMIT || *lane.temp_limit > MAX_TEMP_LIMIT)) {
            return std::unexpected(
                velmora_runtime::Error(fmt::format("temp-limit must be {}..{} degrees C",
                                                   MIN_TEMP_LIMIT, MAX_TEMP_LIMIT))
                    .with_hint(fmt::format("GPU {}: temp-limit {}: give {}..{} degrees C", ordinal,
                                           *lane.temp_limit, MIN_TEMP_LIMIT, MAX_TEMP_LIMIT)));
        }
        lanes.push_back(std::move(lane));
    }
    return lanes;
}

// `enabled` is not carried over, as Cli gets only the four values here; mine() reads it from the
// lane settings to pause the GPU.
Cli lane_options(const Cli& cli, const LaneSettings& lane) {
    Cli options = cli;
    options.kernel = lane.kernel;
    options.threads = lane.threads;
    options.batch = lane.batch;
    options.temp_limit = lane.temp_limit;
    return options;
}

}  // namespace velmora_algo_tamberline::runner
