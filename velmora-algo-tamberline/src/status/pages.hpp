#pragma once

#include <string>

#include "status/api_server.hpp"
#include "status/board.hpp"

namespace velmora_algo_tamberline::status {

// The body the endpoint serves for `route`: the board's figures at `now` with the process's
// own read at this moment, as JSON or as Prometheus text. The endpoint's thread.
std::string page(Route route, const Board& board, Instant now);

}  // namespace velmora_algo_tamberline::status
