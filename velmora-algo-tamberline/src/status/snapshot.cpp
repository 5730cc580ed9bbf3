/*
 * Turns a loss reason into its fixed text; the switch has no default, so the last return serves
 * values outside the named enumerators.
 */
#include "status/snapshot.hpp"

namespace velmora_algo_tamberline::status {

std::string_view name(LossReason reason) {
    switch (reason) {
        case LossReason::unanswered_at_disconnect:
            return "unanswered_at_disconnect";
        case LossReason::discarded_on_job_change:
            return "discarded_on_job_change";
        case LossReason::discarded_at_stop:
            return "discarded_at_stop";
    }
    return "unknown";
}

}  // namespace velmora_algo_tamberline::status
