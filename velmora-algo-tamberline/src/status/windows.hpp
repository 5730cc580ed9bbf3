#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "status/snapshot.hpp"

namespace velmora_algo_tamberline::status {

// Samples closer together than this are skipped, so that the ring always reaches back over the
// longest window however often `record` is called.
inline constexpr std::chrono::milliseconds MIN_SAMPLE_SPACING{500};

// Per-lane hash totals sampled over time in one fixed ring, from which the rate over a window
// ending now is computed. Holds enough samples for the longest of RATE_WINDOWS. Not
// thread-safe: the Board guards it.
class RateWindows {
  public:
    // The first sample: every lane at 0 at `start`.
    RateWindows(std::size_t lanes, Instant start);

    // Records the totals (one per lane) at `at`. Ignored when `at` is less than
    // MIN_SAMPLE_SPACING after the newest sample.
    void record(Instant at, std::span<const std::uint64_t> totals);

    // Hashes per second of each lane over `length` ending at `now`, `totals` being the lanes'
    // totals at `now`. The base is the oldest sample no older than `length`, so a window at
    // start-up covers only the time since the start; when no sample falls inside the window (the
    // sampler stalled), the newest older one is used and the window covers more. Absent when no
    // sample is older than `now`.
    std::optional<std::vector<double>> rates(Instant now, Duration length,
                                             std::span<const std::uint64_t> totals) const;

  private:
    std::size_t lanes_;
    // Slot i holds its instant in times_[i] and lane l's total in totals_[i * lanes_ + l].
    std::vector<Instant> times_;
    std::vector<std::uint64_t> totals_;
    std::size_t newest_ = 0;
    std::size_t count_ = 0;
};

}  // namespace velmora_algo_tamberline::status
