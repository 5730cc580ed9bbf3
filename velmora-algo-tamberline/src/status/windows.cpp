/*
 * Keeps timed per-lane totals in a ring and turns them into rates by differencing against one
 * chosen base sample. The constructor fills slot 0, record moves newest_ forward until it
 * overwrites the oldest slot, and rates walks back from newest_ over the count_ slots in use.
 */
#include "status/windows.hpp"

#include <algorithm>

namespace velmora_algo_tamberline::status {

namespace {

// Enough slots for the longest window at the closest spacing, plus the sample just before it.
constexpr std::size_t SLOTS =
    static_cast<std::size_t>(std::chrono::milliseconds(RATE_WINDOWS.back().length) /
                             MIN_SAMPLE_SPACING) +
    2;

}  // namespace

RateWindows::RateWindows(std::size_t lanes, Instant start)
    : lanes_(lanes), times_(SLOTS), totals_(SLOTS * lanes, 0), count_(1) {
    times_[0] = start;
}

void RateWindows::record(Instant at, std::span<const std::uint64_t> totals) {
    // An instant before the newest sample gives a negative gap and is skipped too, so the ring
    // stays in time order.
    if (totals.size() != lanes_ || at - times_[newest_] < MIN_SAMPLE_SPACING) {
        return;
    }
    newest_ = (newest_ + 1) % SLOTS;
    count_ = std::min(count_ + 1, SLOTS);
    times_[newest_] = at;
    std::copy(totals.begin(), totals.end(), totals_.begin() + newest_ * lanes_);
}

std::optional<std::vector<double>> RateWindows::rates(Instant now, Duration length,
                                                      std::span<const std::uint64_t> totals) const {
    if (totals.size() != lanes_) {
        return std::nullopt;
    }
    std::optional<std::size_t> base;
    for (std::size_t age = 0; age < count_; ++age) {
        // Adding SLOTS first keeps the unsigned index from wrapping: newest_ 0 and age 1 give
        // SLOTS - 1.
        const std::size_t slot = (newest_ + SLOTS - age) % SLOTS;
        if (times_[slot] >= now) {
            continue;
        }
        // With samples 5, 9 and 12 seconds old and a 10 second length, the base moves from 5 to 9,
        // and 12 ends the walk.
        if (now - times_[slot] <= length || !base) {
            base = slot;
        }
        if (now - times_[slot] >= length) {
            break;
        }
    }
    if (!base) {
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(now - times_[*base]).count();
    std::vector<double> rates(lanes_);
    for (std::size_t lane = 0; lane < lanes_; ++lane) {
        const std::uint64_t then = totals_[*base * lanes_ + lane];
        // A total never shrinks; a smaller one would come from a caller's mistake, not a rate.
        const std::uint64_t done = totals[lane] > then ? totals[lane] - then : 0;
        rates[lane] = static_cast<double>(done) / seconds;
    }
    return rates;
}

}  // namespace velmora_algo_tamberline::status
