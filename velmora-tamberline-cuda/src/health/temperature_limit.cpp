#include "health/temperature_limit.hpp"

namespace velmora_tamberline_cuda::health {

LimitChange TemperatureLimit::observe(std::optional<unsigned> temperature_c) {
    if (!temperature_c) {
        return LimitChange::none;
    }
    if (!idled_ && *temperature_c >= limit_c_) {
        idled_ = true;
        return LimitChange::idle;
    }
    const bool cooled = limit_c_ >= RESUME_MARGIN_C && *temperature_c <= limit_c_ - RESUME_MARGIN_C;
    if (idled_ && cooled) {
        idled_ = false;
        return LimitChange::resume;
    }
    return LimitChange::none;
}

}  // namespace velmora_tamberline_cuda::health
