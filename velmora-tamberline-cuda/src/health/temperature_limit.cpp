/*
 * Turns a temperature per round into steps to idle or resume, remembering the state between calls.
 * A present reading clears the count of misses and is compared with the limit; missing ones add up
 * until they idle a GPU last seen near the limit, or end an idle that has lasted long enough.
 */
#include "health/temperature_limit.hpp"

namespace velmora_tamberline_cuda::health {

LimitStep TemperatureLimit::observe(std::optional<unsigned> temperature_c) {
    LimitStep step;
    if (!temperature_c) {
        step.lost = missed_ == 0;
        ++missed_;
        if (!idled_ && missed_ == MISSED_ROUNDS && near_limit()) {
            idled_ = true;
            step.change = LimitChange::idle_unknown;
        } else if (idled_ && missed_ == MISSED_ROUNDS + UNKNOWN_IDLE_ROUNDS) {
            idled_ = false;
            step.change = LimitChange::resume_unknown;
        }
        return step;
    }
    step.back = missed_ != 0;
    missed_ = 0;
    last_c_ = temperature_c;
    if (!idled_ && *temperature_c >= limit_c_) {
        idled_ = true;
        step.change = LimitChange::idle;
        return step;
    }
    // The first test keeps the unsigned subtraction from wrapping. With a margin of 5, say, a
    // limit of 80 idles at 80 and resumes at 75.
    const bool cooled = limit_c_ >= RESUME_MARGIN_C && *temperature_c <= limit_c_ - RESUME_MARGIN_C;
    if (idled_ && cooled) {
        idled_ = false;
        step.change = LimitChange::resume;
    }
    return step;
}

bool TemperatureLimit::near_limit() const {
    // Written as a sum so that the highest temperatures cannot wrap around.
    return !last_c_ || static_cast<unsigned long long>(*last_c_) + RESUME_MARGIN_C > limit_c_;
}

}  // namespace velmora_tamberline_cuda::health
