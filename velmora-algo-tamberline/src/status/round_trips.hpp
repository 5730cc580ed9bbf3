#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "status/snapshot.hpp"

namespace velmora_algo_tamberline::status {

// How many of the latest share answers the round-trip figures look at.
inline constexpr std::size_t ROUND_TRIP_SAMPLES = 100;

// The round-trip times of the latest ROUND_TRIP_SAMPLES answered shares. Not thread-safe: the
// Board guards it.
class RoundTrips {
  public:
    void record(Duration round_trip);

    std::size_t size() const { return count_; }
    // The median (the mean of the middle two for an even count) and the maximum, in seconds;
    // absent before the first answer.
    std::optional<double> median_seconds() const;
    std::optional<double> max_seconds() const;

  private:
    std::array<Duration, ROUND_TRIP_SAMPLES> latest_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

// Counts one answer in the histogram: in every bucket whose bound it is within, and in the
// count and sum.
void add_round_trip(RoundTripHistogram& histogram, Duration round_trip);

}  // namespace velmora_algo_tamberline::status
