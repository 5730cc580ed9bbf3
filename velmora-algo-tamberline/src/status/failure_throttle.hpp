#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "velmora_runtime/clock.hpp"

namespace velmora_algo_tamberline::status {

// How failed control tokens slow a client down. The defaults suit an operator who mistypes;
// tests shorten the times.
struct ThrottleLimits {
    // The wait after the second failure in a row (the first costs nothing); each further one
    // doubles it, up to the longest.
    std::chrono::milliseconds first_wait{250};
    std::chrono::milliseconds longest_wait{30000};
    // A client quiet this long after its wait starts afresh.
    std::chrono::milliseconds forget_after{600000};
    // Clients remembered at once; beyond it the one whose wait ended first is forgotten.
    std::size_t clients = 1024;
};

// Failed control requests per client address: after a second failure in a row the address must
// wait before its next control request is even checked, and the wait doubles with every further
// failure.
// Other addresses and the read routes are never slowed. Not thread-safe: the status endpoint's
// thread alone uses it.
class FailureThrottle {
  public:
    explicit FailureThrottle(ThrottleLimits limits = {}) : limits_(limits) {}

    // How long `client` must still wait at `now`; zero: its request may be checked.
    velmora_runtime::Duration wait(const std::string& client, velmora_runtime::Instant now);
    // A request of `client` presented a wrong token at `now`: its wait starts, longer than the
    // last.
    void failed(const std::string& client, velmora_runtime::Instant now);
    // A request of `client` passed: its failures are forgotten.
    void passed(const std::string& client);

    std::size_t remembered() const { return clients_.size(); }

  private:
    struct Record {
        std::uint32_t failures = 0;
        velmora_runtime::Instant free_at{};
    };

    void forget_stale(velmora_runtime::Instant now);

    ThrottleLimits limits_;
    std::map<std::string, Record> clients_;
};

}  // namespace velmora_algo_tamberline::status
