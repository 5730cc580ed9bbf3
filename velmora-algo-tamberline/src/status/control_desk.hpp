#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "status/api_server.hpp"
#include "status/api_token.hpp"
#include "status/controls.hpp"
#include "status/failure_throttle.hpp"
#include "velmora_runtime/clock.hpp"

namespace velmora_algo_tamberline::status {

// The control routes behind their one authorisation check:
//   POST /control/pause[?gpu=N]   POST /control/resume[?gpu=N]
//   POST /control/pool?index=N    POST /control/reload
// Without a token every control request is refused (403); with one it must come as
// "Authorization: Bearer <token>" (401 otherwise; a wrong token counts against the client's
// address in the FailureThrottle, whose wait answers 429 with Retry-After before any check).
// An authorised request is checked for its route (404) and query (400), then acted on through
// `controls`, whose result answers 200, 400 or 409. Every answer is a JSON object: {"ok": true,
// "message": ...} or {"ok": false, "error": ...}; none ever holds the token.
class ControlDesk {
  public:
    ControlDesk(std::optional<ApiToken> token, Controls& controls, ThrottleLimits limits = {})
        : token_(std::move(token)), controls_(controls), throttle_(limits) {}

    // Any thread; requests are taken one at a time.
    ControlAnswer handle(const ControlRequest& request, velmora_runtime::Instant now);

  private:
    ControlAnswer act(std::string_view target);

    const std::optional<ApiToken> token_;
    Controls& controls_;
    std::mutex mutex_;
    FailureThrottle throttle_;  // guarded by mutex_
};

}  // namespace velmora_algo_tamberline::status
