// Measuring the device at start: the kernels' rates on the device's own clock, the fastest of every
// entry of the image, and a launch size of whole waves that runs for about
// TARGET_LAUNCH_SECONDS.

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/scanner.hpp"
#include "device/scanner_state.hpp"
#include "kernels/block_assembly.hpp"

namespace velmora_tamberline_cuda::device {

namespace {

// Timing events: a blocking wait, timestamps on.
constexpr unsigned int TIMING_EVENT_FLAGS = CU_EVENT_BLOCKING_SYNC;
// A measurement shorter than this on the device's clock is repeated with four times the nonces,
// or, at the largest launch, twice the launches: the events' resolution would weigh too much.
constexpr float SHORTEST_TIMING_MS = 2.0f;
// Launches of one measurement at most, should a device run even those faster than the above.
constexpr unsigned MOST_TIMED_LAUNCHES = 64;
// Runs of a chain at most when the host may have kept the device waiting (timing_chain).
constexpr unsigned MOST_CHAIN_RUNS = 3;

// The parameter block of `kernel` for a message and target of zeros: no digest lies below a
// target of zero, so a timing launch records nothing.
ParameterBlock timing_block(Kernel kernel) {
    const std::array<std::uint8_t, blocks::MESSAGE_BYTES> message{};
    const std::array<std::uint8_t, blocks::TARGET_BYTES> target{};
    return assemble_parameter_block(kernel, blocks::scan_block(message, target));
}

}  // namespace

struct TimingCandidate {
    Kernel kernel;
    CUfunction function;
    std::uint64_t wave;     // nonces the device runs at once
    std::uint32_t count;    // nonces per timed launch
    unsigned launches = 1;  // timed launches
    double rate = 0;        // nonces per second, once measured
};

// Times the candidates in one chain on the device: an untimed launch first (the device may still
// be waking up, and it keeps the device busy while the host queues the rest), then each
// candidate's launches between two events, back to back. So each interval holds that
// candidate's work alone, with no host delay in it, provided the host queued everything before the
// device finished the first launch; a single wait ends the chain. Returns the candidates' times in
// milliseconds and whether the host was that quick.
velmora_runtime::Result<Scanner::State::ChainTimes> Scanner::State::time_chain(
    const std::vector<TimingCandidate*>& chain) {
    while (timing_events.size() < chain.size() + 1) {
        // Kept for the scanner's life: a release that failed here would leave them behind.
        CUevent event = nullptr;
        if (auto created = api.call(api.cuEventCreate, &event, TIMING_EVENT_FLAGS); !created) {
            return std::unexpected(created.error());
        }
        timing_events.push_back(event);
    }
    Slot& slot = slots.front();
    const auto queue = [&](const TimingCandidate& candidate) {
        slot.block = timing_block(candidate.kernel);
        slot.count = candidate.count;
        return launch(slot, candidate.function);
    };
    const auto queueing = std::chrono::steady_clock::now();
    // As long as the first candidate's own work, so the host has that long to queue the rest.
    for (unsigned n = 0; n < chain.front()->launches; ++n) {
        if (auto queued = queue(*chain.front()); !queued) {
            return std::unexpected(queued.error());
        }
    }
    for (std::size_t i = 0; i <= chain.size(); ++i) {
        if (auto recorded = api.call(api.cuEventRecord, timing_events[i], CUstream{}); !recorded) {
            return std::unexpected(recorded.error());
        }
        for (unsigned n = 0; i < chain.size() && n < chain[i]->launches; ++n) {
            if (auto queued = queue(*chain[i]); !queued) {
                return std::unexpected(queued.error());
            }
        }
    }
    const std::chrono::duration<float, std::milli> queued_in =
        std::chrono::steady_clock::now() - queueing;
    if (auto waited = api.call(api.cuEventSynchronize, timing_events[chain.size()]); !waited) {
        return std::unexpected(waited.error());
    }
    ChainTimes times;
    times.milliseconds.resize(chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (auto timed = api.call(api.cuEventElapsedTime, &times.milliseconds[i], timing_events[i],
                                  timing_events[i + 1]);
            !timed) {
            return std::unexpected(timed.error());
        }
    }
    // The first launch took as long as the first candidate's work.
    times.host_kept_up = queued_in.count() < times.milliseconds.front();
    return times;
}

velmora_runtime::Result<void> Scanner::autotune(std::uint32_t batch, KernelChoice choice,
                                                const std::atomic<bool>* stop) {
    State& s = *state_;
    const Driver& api = s.api;
    if (!s.in_flight.empty()) {
        return velmora_runtime::fail("autotune with batches in flight");
    }
    if (auto current = s.make_current(); !current) {
        return current;
    }
    int multiprocessors = 0;
    if (auto read = api.call(api.cuDeviceGetAttribute, &multiprocessors,
                             CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, s.device);
        !read) {
        return read;
    }
    std::vector<TimingCandidate> candidates;
    for (const Kernel kernel : ALL_ENTRIES) {
        if (kernel != s.kernel && choice == KernelChoice::keep) {
            continue;
        }
        CUfunction function = s.function;
        if (kernel != s.kernel) {
            const std::string entry(entry_name(kernel));
            if (auto found = api.call(api.cuModuleGetFunction, &function, s.module, entry.c_str());
                !found) {
                return found;
            }
        }
        int resident = 0;
        if (auto read = api.call(api.cuOccupancyMaxActiveBlocksPerMultiprocessor, &resident,
                                 function, static_cast<int>(s.threads), std::size_t{0});
            !read) {
            return read;
        }
        const std::uint64_t wave = std::uint64_t(std::max(multiprocessors, 1)) *
                                   std::uint64_t(std::max(resident, 1)) * s.threads;
        const auto one_wave =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(wave, MAX_BATCH_COUNT));
        candidates.push_back(TimingCandidate{kernel, function, wave, one_wave});
    }

    // A wave or more each, until the device's own clock sees a couple of milliseconds.
    std::vector<TimingCandidate*> chain;
    for (TimingCandidate& candidate : candidates) {
        chain.push_back(&candidate);
    }
    // A stop while measuring is taken between two timed chains: a whole measurement can take
    // seconds, and what the scanner had stays in use.
    const auto stopped = [stop] {
        return stop != nullptr && stop->load(std::memory_order_relaxed);
    };
    while (!chain.empty()) {
        // A host that fell behind while queueing (a loaded CPU) makes the device wait inside
        // some interval, which only ever lengthens it: the chain runs again and each candidate
        // keeps its shortest time.
        std::vector<float> milliseconds(chain.size(), std::numeric_limits<float>::infinity());
        for (unsigned run = 0; run < MOST_CHAIN_RUNS; ++run) {
            if (stopped()) {
                return {};
            }
            const auto times = s.time_chain(chain);
            if (!times) {
                return std::unexpected(times.error());
            }
            for (std::size_t i = 0; i < chain.size(); ++i) {
                milliseconds[i] = std::min(milliseconds[i], times->milliseconds[i]);
            }
            if (times->host_kept_up) {
                break;
            }
        }
        std::vector<TimingCandidate*> again;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            TimingCandidate& candidate = *chain[i];
            const float ms = milliseconds[i];
            if (ms >= SHORTEST_TIMING_MS || candidate.launches >= MOST_TIMED_LAUNCHES) {
                const double nonces = double(candidate.count) * candidate.launches;
                candidate.rate = ms > 0 ? nonces / (ms / 1000.0) : 0;
            } else {
                if (candidate.count < MAX_BATCH_COUNT) {
                    candidate.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                        std::uint64_t{candidate.count} * 4, MAX_BATCH_COUNT));
                } else {
                    candidate.launches *= 2;
                }
                again.push_back(&candidate);
            }
        }
        chain = std::move(again);
    }

    // Fastest first; a tie keeps the table's order, which puts the balanced entries first.
    std::ranges::stable_sort(candidates, std::greater<>{}, &TimingCandidate::rate);
    const TimingCandidate& best = candidates.front();
    if (best.kernel != s.kernel) {
        s.use(best.kernel, best.function);
    }
    s.measured_rate = best.rate;
    s.batch_cap = tuned_batch(best.rate, best.wave, batch);
    if (s.launching == Launching::pipelined) {
        const double launch_seconds = best.rate > 0 ? s.batch_cap / best.rate : 0;
        s.depth = std::max(s.depth, pipeline_depth(launch_seconds));
    }
    s.timings.clear();
    for (const TimingCandidate& candidate : candidates) {
        s.timings.push_back(
            KernelTiming{std::string(kernel_text(candidate.kernel)), candidate.rate});
    }
    return {};
}

}  // namespace velmora_tamberline_cuda::device
