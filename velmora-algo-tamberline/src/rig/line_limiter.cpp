/*
 * A token bucket paces the lines: print first calls flush, which refills by elapsed time and pays
 * for any waiting summary, then spends a token on its own line or counts it as suppressed.
 */
#include "rig/line_limiter.hpp"

#include <utility>

#include <fmt/format.h>

namespace velmora_algo_tamberline::rig {

LineLimiter::LineLimiter(std::string kind, Stream stream)
    : kind_(std::move(kind)), stream_(stream) {}

void LineLimiter::refill(velmora_runtime::Instant now) {
    if (!started_) {
        started_ = true;
        refilled_at_ = now;
        return;
    }
    while (tokens_ < LINE_BURST && now - refilled_at_ >= LINE_REFILL) {
        ++tokens_;
        // Stepping by whole intervals keeps the remainder: a call 2.5 s after the last refill adds
        // two tokens and leaves 0.5 s towards the next.
        refilled_at_ += LINE_REFILL;
    }
    if (tokens_ == LINE_BURST) {
        // A full bucket banks no idle time, so a burst after a quiet minute is not refilled at
        // once.
        refilled_at_ = now;
    }
}

void LineLimiter::print(const velmora_runtime::Console& console, std::string_view line,
                        velmora_runtime::Instant now) {
    flush(console, now);
    if (tokens_ == 0) {
        ++suppressed_;
        return;
    }
    --tokens_;
    write(console, line);
}

void LineLimiter::flush(const velmora_runtime::Console& console, velmora_runtime::Instant now) {
    refill(now);
    if (suppressed_ == 0 || tokens_ == 0) {
        return;
    }
    // The summary costs a token too: if it was the last one, the line print was called with is
    // held back and starts the next count.
    --tokens_;
    write(console, fmt::format("pool: {} more {} lines suppressed\n", suppressed_, kind_));
    suppressed_ = 0;
}

void LineLimiter::write(const velmora_runtime::Console& console, std::string_view line) const {
    // A refused line is dropped: a closed pipe must not stall the conversation.
    static_cast<void>(stream_ == Stream::out ? console.out(line) : console.err(line));
}

}  // namespace velmora_algo_tamberline::rig
