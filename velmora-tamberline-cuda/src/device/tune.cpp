// Measuring the device at start: the kernels' rates on the device's own clock, the fastest one,
// and a launch size of whole waves that runs for about TARGET_LAUNCH_SECONDS.

#include <algorithm>
#include <array>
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
// A measurement shorter than this on the device's clock is repeated with four times the nonces:
// the events' resolution and the gap before the launch would weigh too much.
constexpr float SHORTEST_TIMING_MS = 2.0f;
constexpr Kernel ALL_KERNELS[] = {Kernel::sha256, Kernel::prepared, Kernel::specialized};

// The parameter block of `kernel` for a message and target of zeros: no digest lies below a
// target of zero, so a timing launch records nothing.
ParameterBlock timing_block(Kernel kernel) {
    const std::array<std::uint8_t, blocks::MESSAGE_BYTES> message{};
    const std::array<std::uint8_t, blocks::TARGET_BYTES> target{};
    return assemble_parameter_block(kernel, blocks::scan_block(message, target));
}

struct Candidate {
    Kernel kernel;
    CUfunction function;
    std::uint64_t wave;  // nonces the device runs at once
    double rate = 0;     // nonces per second
};

}  // namespace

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
    std::vector<Candidate> candidates;
    for (const Kernel kernel : ALL_KERNELS) {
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
        candidates.push_back(Candidate{kernel, function, wave});
    }

    // Kept for the scanner's life: a release that failed here would leave them behind.
    for (CUevent* event : {&s.timing_start, &s.timing_end}) {
        if (*event == nullptr) {
            if (auto created = api.call(api.cuEventCreate, event, TIMING_EVENT_FLAGS); !created) {
                *event = nullptr;
                return created;
            }
        }
    }
    // Times one launch of `count` nonces between the two events, on the device's clock.
    Slot& slot = s.slots.front();
    const auto time_launch = [&](const Candidate& candidate,
                                 std::uint32_t count) -> velmora_runtime::Result<float> {
        slot.block = timing_block(candidate.kernel);
        slot.count = count;
        if (auto recorded = api.call(api.cuEventRecord, s.timing_start, CUstream{}); !recorded) {
            return std::unexpected(recorded.error());
        }
        if (auto launched = s.launch(slot, candidate.function); !launched) {
            return std::unexpected(launched.error());
        }
        if (auto recorded = api.call(api.cuEventRecord, s.timing_end, CUstream{}); !recorded) {
            return std::unexpected(recorded.error());
        }
        if (auto waited = api.call(api.cuEventSynchronize, s.timing_end); !waited) {
            return std::unexpected(waited.error());
        }
        float milliseconds = 0;
        if (auto timed =
                api.call(api.cuEventElapsedTime, &milliseconds, s.timing_start, s.timing_end);
            !timed) {
            return std::unexpected(timed.error());
        }
        return milliseconds;
    };
    // A stop while measuring is taken between launches: a whole measurement can take seconds.
    const auto stopped = [stop] {
        return stop != nullptr && stop->load(std::memory_order_relaxed);
    };
    const auto one_wave = [](const Candidate& c) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(c.wave, MAX_BATCH_COUNT));
    };
    // The device may still be waking up (clocks, the module's first use): one launch untimed.
    if (stopped()) {
        return {};
    }
    if (auto warmed = time_launch(candidates.front(), one_wave(candidates.front())); !warmed) {
        return std::unexpected(warmed.error());
    }
    for (Candidate& candidate : candidates) {
        std::uint32_t count = one_wave(candidate);
        while (true) {
            if (stopped()) {
                return {};
            }
            const auto milliseconds = time_launch(candidate, count);
            if (!milliseconds) {
                return std::unexpected(milliseconds.error());
            }
            if (*milliseconds >= SHORTEST_TIMING_MS || count == MAX_BATCH_COUNT) {
                candidate.rate = *milliseconds > 0 ? count / (*milliseconds / 1000.0) : 0;
                break;
            }
            count = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::uint64_t{count} * 4, MAX_BATCH_COUNT));
        }
    }

    const Candidate& best = *std::ranges::max_element(candidates, {}, &Candidate::rate);
    if (best.kernel != s.kernel) {
        s.kernel = best.kernel;
        s.kernel_text = std::string(kernel_text(best.kernel));
        s.function = best.function;
        s.cache_key.reset();
    }
    s.measured_rate = best.rate;
    s.batch_cap = tuned_batch(best.rate, best.wave, batch);
    return {};
}

}  // namespace velmora_tamberline_cuda::device
