/*
 * Builds the text shown before mining starts. read_start_up_facts asks the driver about itself and
 * the planned GPUs; start_up_summary and default_notes then turn facts, options and plan into
 * finished lines, each with its own newline, and leave the printing to the caller. A fact the
 * driver cannot give becomes an empty optional and is shown as "unknown" or "?", so it never stops
 * the start-up.
 */
#include "runner/start_up.hpp"

#include <fmt/format.h>

#include "build_info.hpp"
#include "transport/url.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

using velmora_tamberline_cuda::device::DeviceFacts;

// Divides by 2^30, not 10^9: 1610612736 bytes give "1.5 GiB".
std::string gibibytes(std::uint64_t bytes) {
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / double(1ULL << 30));
}

// Pool URLs as they may be shown: pools put access tokens in them.
std::string shown_urls(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += out.empty() ? "" : ", ";
        out += transport::redacted_url(item);
    }
    return out;
}

}  // namespace

StartUpFacts read_start_up_facts(const MiningPlan& plan) {
    StartUpFacts facts;
    // An error here is dropped and the version stays empty, since the summary can do without it.
    if (auto version = velmora_tamberline_cuda::device::driver_version()) {
        facts.driver_version = std::move(*version);
    }
    // A GPU that cannot be described still gets an entry, an empty one, so that devices[i] keeps
    // belonging to plan.gpus[i].
    for (const std::uint64_t ordinal : plan.gpus) {
        auto described = velmora_tamberline_cuda::device::describe(ordinal);
        facts.devices.push_back(described ? std::optional<DeviceFacts>(std::move(*described))
                                          : std::nullopt);
    }
    return facts;
}

// As git shows a commit in short: enough to find it, short enough for the first line.
constexpr std::size_t SHORT_REVISION = 12;

std::vector<std::string> start_up_summary(const Cli& cli, const MiningPlan& plan,
                                          const StartUpFacts& facts) {
    const BuildInfo& build = build_info();
    std::vector<std::string> lines;
    // substr stops at the end of a shorter text, so a revision of "unknown" is shown whole.
    lines.push_back(fmt::format("ulminer-tamberline {} (revision {}, {}); CUDA driver {}\n",
                                build.version, build.revision.substr(0, SHORT_REVISION),
                                build.compiler, facts.driver_version.value_or("unknown")));
    // The rows below repeat these column widths, so a width changed here must change there too.
    // Longer text is not cut; it pushes the later columns to the right.
    lines.push_back(fmt::format("  {:>3}  {:<16}  {:>9}  {:<7}  {}\n", "GPU", "PCI bus id",
                                "memory", "compute", "name"));
    for (std::size_t i = 0; i < plan.gpus.size(); ++i) {
        // With fewer facts than GPUs the row falls back to the "?" form instead of reading past
        // the end. The conditional yields a temporary optional, which the reference keeps alive
        // for this pass of the loop.
        const auto& device = i < facts.devices.size() ? facts.devices[i] : std::nullopt;
        if (!device) {
            lines.push_back(fmt::format("  {:>3}  {:<16}  {:>9}  {:<7}  {}\n", plan.gpus[i], "?",
                                        "?", "?", "(the driver cannot describe it)"));
            continue;
        }
        // Major and minor are joined first, so that a pair such as 8 and 6 is padded as the single
        // text "8.6".
        lines.push_back(fmt::format(
            "  {:>3}  {:<16}  {:>9}  {:<7}  {}\n", plan.gpus[i], device->pci_bus_id,
            gibibytes(device->memory_bytes),
            fmt::format("{}.{}", device->compute_major, device->compute_minor), device->name));
    }
    if (cli.benchmark) {
        lines.push_back(
            fmt::format("benchmark mode: {} s of mining after each GPU's self-test; no pool\n",
                        *cli.benchmark));
    } else {
        lines.push_back(fmt::format(
            "pool: {}; backup pools: {}\n", transport::redacted_url(cli.pool),
            cli.backup_pools.empty() ? std::string("none") : shown_urls(cli.backup_pools)));
        lines.push_back(fmt::format("worker: {}; wallet: {}\n", plan.worker, cli.wallet));
    }
    // Control is reported only along with an API address: a token without an address still shows
    // plain "off".
    lines.push_back(
        fmt::format("status API: {}; temperature limit: {}\n",
                    cli.api ? fmt::format("http://{}/status and /metrics, control {}", *cli.api,
                                          plan.api_token ? "with a token" : "off (no token)")
                            : std::string("off"),
                    cli.temp_limit ? fmt::format("{} C", *cli.temp_limit) : std::string("off")));
    return lines;
}

std::vector<std::string> default_notes(const Cli& cli) {
    std::vector<std::string> notes;
    // The test compares the value, so an operator who typed the default address out gets the note
    // as well. A benchmark uses no pool and gets none.
    if (!cli.benchmark && cli.pool == DEFAULT_POOL) {
        notes.push_back(fmt::format(
            "pool: {} is the built-in default, a test pool on this machine; give --pool to mine "
            "on a real pool\n",
            DEFAULT_POOL));
    }
    // A --threads equal to the default gets no note, because the GPUs run that number anyway.
    if (!cli.kernel && cli.threads != DEFAULT_THREADS) {
        notes.push_back(fmt::format(
            "--threads {}: used only with --kernel; without it each GPU runs {} threads per "
            "block\n",
            cli.threads, DEFAULT_THREADS));
    }
    return notes;
}

}  // namespace velmora_algo_tamberline::runner
