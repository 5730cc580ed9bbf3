/*
 * Formats a run's figures as text for the operator. with_prefix does the scaling behind both hash
 * rates and hashes per joule; detail_line describes one GPU at one moment, and exit_summary
 * describes the whole run, adding the GPUs' counts up for its pool line. Absent readings are shown
 * as "n/a" or left out, and a zero divisor gives a zero figure or no figure. Finished lines end in
 * a newline, while the helpers return bare pieces of text.
 */
#include "runner/status_lines.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace velmora_algo_tamberline::runner {

namespace {

// Positions in GpuStatus::hash_rates. They must follow the order in which that array holds its
// time windows, or the labels in detail_line would name the wrong rate.
constexpr std::size_t RATE_60S = 1;
constexpr std::size_t RATE_15M = 2;

// Keeps "no rate yet" apart from a measured zero, which reads "0 H/s".
std::string optional_rate(const std::optional<double>& rate) {
    return rate ? scaled_rate(*rate) : std::string("n/a");
}

std::uint64_t total(const status::LossCounts& counts) {
    std::uint64_t sum = 0;
    for (const std::uint64_t count : counts) {
        sum += count;
    }
    return sum;
}

// Without the zero case, a GPU with no answers yet would divide 0 by 0 and show "nan". One of 40
// gives "2.5 %".
std::string percent(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? std::string("0.0 %")
                      : fmt::format("{:.1f} %",
                                    100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// "64 C, 231.5 W, fan 55 %, 5.71 MH/J": what the sensors gave; empty when none.
std::string sensors(const status::GpuStatus& gpu) {
    std::string out;
    // Puts the comma before each part but the first, so a missing reading leaves no stray
    // separator.
    const auto add = [&out](const std::string& part) {
        out += out.empty() ? "" : ", ";
        out += part;
    };
    const status::GpuHealth& health = gpu.health;
    if (health.temperature_celsius) {
        add(fmt::format("{:.0f} C", *health.temperature_celsius));
    }
    if (health.power_watts) {
        add(fmt::format("{:.1f} W", *health.power_watts));
    }
    if (health.fan_percent) {
        add(fmt::format("fan {} %", *health.fan_percent));
    }
    const auto& rate = gpu.hash_rates[RATE_60S];
    // Hashes per second over watts is hashes per joule: 1 GH/s at 200 W gives "5.00 MH/J". A power
    // reading of 0 is left out, as it cannot be divided by.
    if (health.power_watts && *health.power_watts > 0 && rate) {
        add(with_prefix(*rate / *health.power_watts) + "H/J");
    }
    return out;
}

}  // namespace

std::string with_prefix(double value) {
    constexpr std::array<const char*, 6> PREFIXES{"", "k", "M", "G", "T", "P"};
    std::size_t prefix = 0;
    // The limit is 999.5, not 1000, because 999.6 would round to a four-digit "1000": 999600
    // becomes 999.6 k, then 0.9996 M, shown as "1.00 M". Past the last prefix the loop stops and
    // the number simply grows longer.
    while (std::abs(value) >= 999.5 && prefix + 1 < PREFIXES.size()) {
        value /= 1000;
        ++prefix;
    }
    // Three significant digits: 1.32, 13.2, 132; whole hashes need no fraction.
    const int decimals = prefix == 0                ? 0
                         : std::abs(value) >= 99.95 ? 0
                         : std::abs(value) >= 9.995 ? 1
                                                    : 2;
    // The limits for the decimals also sit where rounding would add a digit: 9.996 with two
    // decimals would read "10.00", but with one it reads "10.0".
    return fmt::format("{:.{}f} {}", value, decimals, PREFIXES[prefix]);
}

std::string scaled_rate(double hashes_per_second) {
    return with_prefix(hashes_per_second) + "H/s";
}

std::string duration_text(double seconds) {
    // Negative input is raised to 0 first, since casting a negative double to an unsigned type is
    // undefined. Fractions are cut, not rounded: 59.9 gives "59s".
    const auto whole = static_cast<std::uint64_t>(std::max(seconds, 0.0));
    const std::uint64_t hours = whole / 3600;
    const std::uint64_t minutes = whole % 3600 / 60;
    const std::uint64_t rest = whole % 60;
    // Units after the first are padded and kept even when zero: 3605 seconds give "1h 00m 05s".
    if (hours != 0) {
        return fmt::format("{}h {:02}m {:02}s", hours, minutes, rest);
    }
    if (minutes != 0) {
        return fmt::format("{}m {:02}s", minutes, rest);
    }
    return fmt::format("{}s", rest);
}

std::string detail_line(const status::GpuStatus& gpu, const status::PoolStatus& pool,
                        std::uint64_t accepted_before, double minutes) {
    const std::uint64_t answered = gpu.accepted + gpu.rejected;
    // The min keeps the unsigned subtraction from wrapping if the earlier count is the larger one;
    // the rate is then 0. With 130 accepted now, 118 before and 2 minutes between, it is 6.0.
    const double per_minute =
        minutes > 0
            ? static_cast<double>(gpu.accepted - std::min(gpu.accepted, accepted_before)) / minutes
            : 0.0;
    std::string line = fmt::format(
        "GPU {}: 60s {}, 15m {}; accepted {}, rejected {} ({}); {:.1f} shares/min", gpu.ordinal,
        optional_rate(gpu.hash_rates[RATE_60S]), optional_rate(gpu.hash_rates[RATE_15M]),
        gpu.accepted, gpu.rejected, percent(gpu.rejected, answered), per_minute);
    // The median belongs to the pool, not to this GPU, so lines built from the same pool status
    // repeat it. It is held in seconds: 0.042 is shown as "42 ms".
    if (pool.round_trip_median_seconds) {
        line += fmt::format("; round trip {:.0f} ms", *pool.round_trip_median_seconds * 1000);
    }
    if (const std::string read = sensors(gpu); !read.empty()) {
        line += "; " + read;
    }
    if (gpu.paused) {
        line += "; paused";
    }
    return line + "\n";
}

std::vector<std::string> exit_summary(const status::Snapshot& figures) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("summary: ran {}\n", duration_text(figures.uptime_seconds)));
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t candidates = 0;
    std::uint64_t lost = 0;
    // A benchmark mines for no pool: nothing was sent, accepted or lost.
    const bool pool = !figures.pool.urls.empty();
    for (const status::GpuStatus& gpu : figures.gpus) {
        // Averaged over the run's whole uptime, so time a GPU spent paused lowers it.
        const double average = figures.uptime_seconds > 0
                                   ? static_cast<double>(gpu.hashes) / figures.uptime_seconds
                                   : 0.0;
        if (!pool) {
            lines.push_back(fmt::format(
                "summary: GPU {}: {} hashes, {} on average; found {}, re-check failures {}\n",
                gpu.ordinal, gpu.hashes, scaled_rate(average), gpu.shares_found,
                gpu.recheck_failures));
            // Skips the totals below, which would have no pool line to go to.
            continue;
        }
        lines.push_back(fmt::format(
            "summary: GPU {}: {} hashes, {} on average; found {}, accepted {}, rejected {}, "
            "stale or unanswered {}, candidates accepted {}, candidates lost {}, dropped {}, "
            "re-check failures {}\n",
            gpu.ordinal, gpu.hashes, scaled_rate(average), gpu.shares_found, gpu.accepted,
            gpu.rejected, total(gpu.shares_lost), gpu.candidates_accepted,
            total(gpu.candidates_lost), gpu.dropped, gpu.recheck_failures));
        // These sums cover all GPUs of the snapshot and feed the pool line, whose job and
        // reconnect counts come from the pool's own status instead.
        accepted += gpu.accepted;
        rejected += gpu.rejected;
        candidates += gpu.candidates_accepted;
        lost += total(gpu.candidates_lost);
    }
    if (!pool) {
        return lines;
    }
    // The "s" is dropped only for exactly one: "1 job, 0 reconnects".
    lines.push_back(fmt::format(
        "summary: pool: accepted {}, rejected {}, candidates accepted {}, candidates lost {}; "
        "{} job{}, {} reconnect{}\n",
        accepted, rejected, candidates, lost, figures.pool.jobs, figures.pool.jobs == 1 ? "" : "s",
        figures.pool.reconnects, figures.pool.reconnects == 1 ? "" : "s"));
    return lines;
}

}  // namespace velmora_algo_tamberline::runner
