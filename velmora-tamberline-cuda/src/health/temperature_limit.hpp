#pragma once

// The temperature limit of one GPU: idle it when it gets too hot, resume it once it has cooled.

#include <optional>

namespace velmora_tamberline_cuda::health {

// An idled GPU resumes at this many degrees below its limit or lower. The gap keeps a GPU that
// hovers at the limit from being switched off and on at every reading.
inline constexpr unsigned RESUME_MARGIN_C = 5;

// What the caller must do with the GPU after a reading.
enum class LimitChange { none, idle, resume };

// The limit's state for one GPU: mining or idled. Pure: it only sees the temperatures it is
// given. Starts mining.
class TemperatureLimit {
  public:
    explicit TemperatureLimit(unsigned limit_c) : limit_c_(limit_c) {}

    // Takes one round's temperature: a mining GPU at or above the limit is to be idled, an
    // idled one at or below limit - RESUME_MARGIN_C resumed. A round without a temperature
    // changes nothing. (With a limit below the margin an idled GPU never resumes.)
    LimitChange observe(std::optional<unsigned> temperature_c);

    bool idled() const { return idled_; }
    unsigned limit_c() const { return limit_c_; }

  private:
    unsigned limit_c_;
    bool idled_ = false;
};

}  // namespace velmora_tamberline_cuda::health
