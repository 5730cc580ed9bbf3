#pragma once

// The temperature limit of one GPU: idle it when it gets too hot, resume it once it has cooled,
// and decide what missing readings mean.

#include <optional>

namespace velmora_tamberline_cuda::health {

// An idled GPU resumes at this many degrees below its limit or lower. The gap keeps a GPU that
// hovers at the limit from being switched off and on at every reading.
inline constexpr unsigned RESUME_MARGIN_C = 5;
// Rounds in a row without a temperature that change nothing: a reading that fails now and then
// neither idles nor resumes a GPU.
inline constexpr unsigned MISSED_ROUNDS = 3;
// Further rounds an idled GPU whose temperature stays unknown is kept idle; an idle GPU has
// cooled by then, and one that stays unreadable must not stay idle for ever.
inline constexpr unsigned UNKNOWN_IDLE_ROUNDS = 12;

// What the caller must do with the GPU after a round.
enum class LimitChange {
    none,
    idle,            // it reached the limit
    resume,          // it cooled to the limit minus the margin
    idle_unknown,    // MISSED_ROUNDS without a temperature, the last one near the limit or none
    resume_unknown,  // idled, and still without a temperature UNKNOWN_IDLE_ROUNDS later
};

// One round's outcome: the change, and whether the temperature went missing or came back.
struct LimitStep {
    LimitChange change = LimitChange::none;
    bool lost = false;  // no temperature this round, after a round that had one (or the start)
    bool back = false;  // a temperature again after rounds without one

    friend bool operator==(const LimitStep&, const LimitStep&) = default;
};

// The limit's state for one GPU: mining or idled. Pure: it only sees the temperatures it is
// given, one per round. Starts mining.
class TemperatureLimit {
  public:
    explicit TemperatureLimit(unsigned limit_c) : limit_c_(limit_c) {}

    // Takes one round's temperature. With one: a mining GPU at or above the limit is to be
    // idled, an idled one at or below limit - RESUME_MARGIN_C resumed (with a limit below the
    // margin an idled GPU never resumes on readings). Without one: nothing changes for
    // MISSED_ROUNDS rounds; then a mining GPU whose last temperature was within the margin of
    // the limit (or that never had one) is idled, a cooler one mines on; an idled GPU resumes
    // after UNKNOWN_IDLE_ROUNDS more rounds without a temperature.
    LimitStep observe(std::optional<unsigned> temperature_c);

    bool idled() const { return idled_; }
    unsigned limit_c() const { return limit_c_; }
    // Rounds in a row without a temperature, up to the latest.
    unsigned missed() const { return missed_; }
    // The latest temperature read; none before the first.
    std::optional<unsigned> last_c() const { return last_c_; }

  private:
    bool near_limit() const;

    unsigned limit_c_;
    bool idled_ = false;
    unsigned missed_ = 0;
    std::optional<unsigned> last_c_;
};

}  // namespace velmora_tamberline_cuda::health
