/*
 * Keeps recent round-trip times in a fixed ring for the median and maximum, and counts answers
 * into histograms separately. The ring forgets old answers; a histogram only grows.
 */
#include "status/round_trips.hpp"

#include <algorithm>
#include <chrono>

namespace velmora_algo_tamberline::status {

namespace {

double seconds(Duration duration) {
    return std::chrono::duration<double>(duration).count();
}

}  // namespace

void RoundTrips::record(Duration round_trip) {
    latest_[next_] = round_trip;
    // Once the ring is full, the next slot holds the oldest time, which the next record
    // overwrites.
    next_ = (next_ + 1) % latest_.size();
    count_ = std::min(count_ + 1, latest_.size());
}

std::optional<double> RoundTrips::median_seconds() const {
    if (count_ == 0) {
        return std::nullopt;
    }
    // Which slots are filled does not matter: before the ring wraps they are the first count_.
    std::array<Duration, ROUND_TRIP_SAMPLES> sorted = latest_;
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count_);
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
    // Leaves nothing larger before the middle, so the largest there is the lower middle value: 1,
    // 2, 3 and 4 seconds give 3 and 2, hence 2.5.
    std::nth_element(sorted.begin(), middle, end);
    if (count_ % 2 == 1) {
        return seconds(*middle);
    }
    const Duration below = *std::max_element(sorted.begin(), middle);
    return (seconds(below) + seconds(*middle)) / 2.0;
}

void add_round_trip(RoundTripHistogram& histogram, Duration round_trip) {
    const double taken = seconds(round_trip);
    for (std::size_t i = 0; i < ROUND_TRIP_BUCKETS.size(); ++i) {
        if (taken <= ROUND_TRIP_BUCKETS[i]) {
            ++histogram.within[i];
        }
    }
    ++histogram.count;
    histogram.sum_seconds += taken;
}

std::optional<double> RoundTrips::max_seconds() const {
    if (count_ == 0) {
        return std::nullopt;
    }
    // Unfilled slots hold zero and stay outside the range.
    return seconds(
        *std::max_element(latest_.begin(), latest_.begin() + static_cast<std::ptrdiff_t>(count_)));
}

}  // namespace velmora_algo_tamberline::status
