#include "status/failure_throttle.hpp"

#include <algorithm>

namespace velmora_algo_tamberline::status {

using velmora_runtime::Duration;
using velmora_runtime::Instant;

Duration FailureThrottle::wait(const std::string& client, Instant now) {
    const auto found = clients_.find(client);
    if (found == clients_.end() || found->second.free_at <= now) {
        return Duration::zero();
    }
    return found->second.free_at - now;
}

void FailureThrottle::failed(const std::string& client, Instant now) {
    forget_stale(now);
    if (!clients_.contains(client) && clients_.size() >= limits_.clients) {
        // Room for the newcomer: the client whose wait ended longest ago goes.
        const auto oldest = std::ranges::min_element(
            clients_, {}, [](const auto& entry) { return entry.second.free_at; });
        clients_.erase(oldest);
    }
    Record& record = clients_[client];
    record.failures = std::min<std::uint32_t>(record.failures + 1, 32);
    // One mistyped token costs nothing; from the second failure in a row on, the wait doubles.
    Duration wait = Duration::zero();
    if (record.failures >= 2) {
        wait = limits_.first_wait;
        for (std::uint32_t i = 2; i < record.failures && wait < limits_.longest_wait; ++i) {
            wait *= 2;
        }
    }
    record.free_at = now + std::min<Duration>(wait, limits_.longest_wait);
}

void FailureThrottle::passed(const std::string& client) {
    clients_.erase(client);
}

void FailureThrottle::forget_stale(Instant now) {
    std::erase_if(clients_, [&](const auto& entry) {
        return entry.second.free_at + limits_.forget_after <= now;
    });
}

}  // namespace velmora_algo_tamberline::status
