/*
 * One loop polls a stop flag and, on each pass, lets a single Monitor object decide from the clock
 * what is due: a hash sample, an attempt to open the health readings, or a round of readings. A
 * round copies each lane's figures to the board, brings the lane's limit in line with the
 * settings, then feeds it the temperature. The limit's verdict travels back through the hub, which
 * holds or releases the lane, and through the board, which shows it. The timing and limit state
 * belongs to the monitoring thread alone, so it has no lock.
 */
#include "runner/monitor.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "health/temperature_limit.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

using velmora_runtime::Instant;
using velmora_tamberline_cuda::health::LimitChange;
using velmora_tamberline_cuda::health::Reading;
using velmora_tamberline_cuda::health::TemperatureLimit;

// A missing reading gives default figures, so no number from an earlier round is carried into this
// one.
status::GpuHealth as_figures(const std::optional<Reading>& reading) {
    if (!reading) {
        return {};
    }
    status::GpuHealth health;
    if (reading->temperature_c) {
        health.temperature_celsius = *reading->temperature_c;
    }
    health.power_watts = reading->power_w;
    health.fan_percent = reading->fan_percent;
    health.sm_clock_mhz = reading->sm_clock_mhz;
    health.clock_reasons = reading->clock_reasons;
    health.pcie_replays = reading->pcie_replays;
    return health;
}

template <typename T>
std::string or_unknown(const std::optional<T>& value, std::string_view unit) {
    return value ? fmt::format("{}{}", *value, unit) : std::string("n/a");
}

// An absent reading becomes an empty Reading here, so a GPU that gave nothing still gets its line,
// with n/a in all four places.
std::string health_line(std::uint64_t ordinal, const std::optional<Reading>& reading) {
    const Reading r = reading.value_or(Reading{});
    return fmt::format("GPU {}: temperature {}, power {}, fan {}, SM clock {}\n", ordinal,
                       or_unknown(r.temperature_c, " C"), or_unknown(r.power_w, " W"),
                       or_unknown(r.fan_percent, " %"), or_unknown(r.sm_clock_mhz, " MHz"));
}

// Holds the board, hub, settings and seams by reference, so all four must outlive it. limits_ is
// indexed by lane, like hub_.gpus, and an empty entry means the lane has no limit.
class Monitor {
  public:
    Monitor(status::Board& board, rig::Hub& hub, const MonitorSettings& settings,
            const MonitorSeams& seams)
        : board_(board), hub_(hub), settings_(settings), seams_(seams), limits_(hub.gpus.size()) {
        for (std::size_t lane = 0; lane < limits_.size(); ++lane) {
            if (const auto limit = wanted_limit(lane)) {
                limits_[lane].emplace(*limit);
            }
        }
    }

    void step(Instant now) {
        // An unset last_sample_ makes the first step sample at once. After that the period counts
        // from the last sample taken, so a late step moves the following ones instead of causing a
        // burst.
        if (!last_sample_ || now - *last_sample_ >= SAMPLE_PERIOD) {
            board_.sample(now);
            last_sample_ = now;
        }
        if (!health_tried_) {
            try_open_health(now);
        }
        // When try_open_health has just succeeded it has already read with this same now, so the
        // difference is zero and the devices are not read twice in one step.
        if (read_health_ && now - last_reading_ >= HEALTH_PERIOD) {
            read(now);
        }
    }

  private:
    // Waits for every device to be open (the bus ids come with the devices), except those of
    // workers that ended before: a GPU that failed must not leave the others unwatched.
    void try_open_health(Instant now) {
        // One id is pushed per lane, even for a retired one, because the readings come back in
        // this order and are matched to lanes by index. Leaving a lane out would shift every later
        // GPU's temperature onto its neighbour.
        std::vector<std::string> bus_ids;
        const auto figures = board_.snapshot(now);
        for (std::size_t lane = 0; lane < figures.gpus.size(); ++lane) {
            const auto& identity = figures.gpus[lane].identity;
            if (!identity && !retired(lane)) {
                return;
            }
            // An empty id is no bus id: that lane gets no reading.
            bus_ids.push_back(identity ? identity->pci_bus_id : std::string());
        }
        // Set before the outcome is known, so opening is tried once per run. After a failure
        // read_health_ stays empty, which is what keeps step from calling it.
        health_tried_ = true;
        auto opened = seams_.open_health(bus_ids);
        if (!opened) {
            if (any_limit()) {
                say_err(
                    fmt::format("GPU health: not available, so the temperature limit cannot "
                                "be applied: {}\n",
                                opened.error().chain()));
            } else if (debug()) {
                say_out(fmt::format("GPU health: not available: {}\n", opened.error().chain()));
            }
            return;
        }
        read_health_ = std::move(*opened);
        // Reads straight away, so the board and the limits do not wait a full HEALTH_PERIOD for
        // their first values.
        read(now);
    }

    bool retired(std::size_t lane) const { return hub_.held(lane, rig::Hold::retired); }

    bool debug() const { return settings_.live ? settings_.live->debug() : settings_.debug; }

    std::optional<std::uint32_t> wanted_limit(std::size_t lane) const {
        return settings_.live ? settings_.live->temp_limit(lane) : settings_.temp_limit;
    }

    bool any_limit() const {
        return std::ranges::any_of(limits_, [](const auto& limit) { return limit.has_value(); });
    }

    // A reload changed the lane's limit: the new one starts from its first reading, and a GPU
    // the old one idled mines again until that reading says otherwise.
    void follow_limit(std::size_t lane) {
        const auto wanted = wanted_limit(lane);
        const auto current =
            limits_[lane] ? std::optional<std::uint32_t>(limits_[lane]->limit_c()) : std::nullopt;
        // An unchanged limit must keep its object, since that holds the idled state and the count
        // of missed readings. Rebuilding it every round would forget that the GPU is being held.
        if (wanted == current) {
            return;
        }
        // The hold has to be lifted while the old limit still knows it idled the lane; the object
        // replacing it starts without that knowledge. For example, a lane idled at 80 C whose
        // limit becomes 85 C is released here, then judged against 85 with the reading of this
        // same round.
        if (limits_[lane] && limits_[lane]->idled()) {
            hold(lane, false);
        }
        if (wanted) {
            limits_[lane].emplace(*wanted);
        } else {
            limits_[lane].reset();
        }
        say_out(wanted
                    ? fmt::format("GPU {}: temperature limit now {} C\n", hub_.gpus[lane], *wanted)
                    : fmt::format("GPU {}: temperature limit off\n", hub_.gpus[lane]));
    }

    void read(Instant now) {
        last_reading_ = now;
        const auto readings = read_health_();
        // Decided once before the loop, so that either every lane still in use gets its line this
        // round or none does. With readings 5 s apart and a 10 s line period, about every second
        // round prints.
        const bool line_due = debug() && (!last_line_ || now - *last_line_ >= HEALTH_LINE_PERIOD);
        for (std::size_t lane = 0; lane < readings.size() && lane < hub_.gpus.size(); ++lane) {
            if (retired(lane)) {
                continue;
            }
            board_.set_health(lane, as_figures(readings[lane]));
            if (line_due) {
                say_out(health_line(hub_.gpus[lane], readings[lane]));
            }
            // Must come before the check below: it may create or remove the lane's limit, and a
            // new one should already judge this reading.
            follow_limit(lane);
            if (limits_[lane]) {
                apply_limit(lane, readings[lane]);
            }
        }
        if (line_due) {
            last_line_ = now;
        }
    }

    void apply_limit(std::size_t lane, const std::optional<Reading>& reading) {
        const std::optional<unsigned> temperature = reading ? reading->temperature_c : std::nullopt;
        TemperatureLimit& limit = *limits_[lane];
        const std::uint64_t ordinal = hub_.gpus[lane];
        // Called once per round and lane, with an empty value when there is no temperature,
        // because the limit counts missed readings by these calls.
        const auto step = limit.observe(temperature);
        if (step.lost) {
            say_err(limit.last_c() ? fmt::format("GPU {}: temperature cannot be read (last {} C)\n",
                                                 ordinal, *limit.last_c())
                                   : fmt::format("GPU {}: temperature cannot be read\n", ordinal));
        }
        if (step.back) {
            say_out(
                fmt::format("GPU {}: temperature readable again: {} C\n", ordinal, *temperature));
        }
        // Since the first reading that had no temperature.
        const auto unknown_for = [&] { return (limit.missed() - 1) * HEALTH_PERIOD.count(); };
        // The count includes the first miss, at which no time had yet passed: with 4 readings
        // missed in a row, the message says (4 - 1) * 5 = 15 s. The idle and resume cases print
        // *temperature, so they rely on observe choosing them only when this reading has one.
        switch (step.change) {
            case LimitChange::idle:
                hold(lane, true);
                say_err(fmt::format("GPU {}: {} C reached the temperature limit of {} C; idling\n",
                                    ordinal, *temperature, limit.limit_c()));
                break;
            case LimitChange::idle_unknown:
                hold(lane, true);
                say_err(fmt::format(
                    "GPU {}: temperature unknown for {} s near the limit of {} C; idling\n",
                    ordinal, unknown_for(), limit.limit_c()));
                break;
            case LimitChange::resume:
                hold(lane, false);
                say_out(
                    fmt::format("GPU {}: cooled to {} C; mining again\n", ordinal, *temperature));
                break;
            case LimitChange::resume_unknown:
                hold(lane, false);
                say_err(fmt::format(
                    "GPU {}: temperature unknown for {} s; mining again without the limit\n",
                    ordinal, unknown_for()));
                break;
            case LimitChange::none:
                break;
        }
    }

    // The one place where a thermal hold changes, so the hub's hold and the idle mark on the board
    // move together. It names only the temperature reason and leaves pausing and retiring to their
    // own callers.
    void hold(std::size_t lane, bool held) {
        if (held) {
            hub_.hold(lane, rig::Hold::temperature);
        } else {
            hub_.unhold(lane, rig::Hold::temperature);
        }
        board_.set_thermal_idle(lane, held);
    }

    // A line that cannot be written is dropped; watching the temperatures goes on regardless.
    void say_out(const std::string& line) const { static_cast<void>(seams_.console.out(line)); }
    void say_err(const std::string& line) const { static_cast<void>(seams_.console.err(line)); }

    status::Board& board_;
    rig::Hub& hub_;
    const MonitorSettings& settings_;
    const MonitorSeams& seams_;
    std::vector<std::optional<TemperatureLimit>> limits_;  // per lane, when it has a limit
    std::optional<Instant> last_sample_;
    bool health_tried_ = false;
    ReadHealth read_health_;
    Instant last_reading_{};
    std::optional<Instant> last_line_;
};

}  // namespace

MonitorSeams MonitorSeams::system(velmora_runtime::Console console) {
    return MonitorSeams{
        .open_health =
            [](std::span<const std::string> bus_ids) -> velmora_runtime::Result<ReadHealth> {
            auto reader = velmora_tamberline_cuda::health::Reader::open(bus_ids);
            if (!reader) {
                return std::unexpected(reader.error());
            }
            // std::function needs a callable that can be copied, so the reader sits behind a
            // shared pointer. Copies of the ReadHealth share one reader, which lives until the
            // last of them is gone.
            auto shared =
                std::make_shared<velmora_tamberline_cuda::health::Reader>(std::move(*reader));
            return ReadHealth([shared] { return shared->read(); });
        },
        .clock = std::make_shared<velmora_runtime::SteadyClock>(),
        .console = std::move(console),
    };
}

void monitor(status::Board& board, rig::Hub& hub, const MonitorSettings& settings,
             const std::atomic<bool>& stop, const MonitorSeams& seams) {
    Monitor watch(board, hub, settings, seams);
    // Relaxed order is enough because the flag carries no other data. Sleeping in short polls, not
    // whole periods, lets a stop be noticed about 100 ms after the current step ends.
    while (!stop.load(std::memory_order_relaxed)) {
        watch.step(seams.clock->now());
        seams.clock->sleep_for(MONITOR_POLL);
    }
}

}  // namespace velmora_algo_tamberline::runner
