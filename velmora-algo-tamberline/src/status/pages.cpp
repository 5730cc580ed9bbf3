/*
 * Takes the board's snapshot, fills in process figures read afresh, and renders JSON for the
 * status route or Prometheus text for any other.
 */
#include "status/pages.hpp"

#include "status/process.hpp"
#include "status/render_json.hpp"
#include "status/render_prometheus.hpp"

namespace velmora_algo_tamberline::status {

std::string page(Route route, const Board& board, Instant now) {
    Snapshot figures = board.snapshot(now);
    figures.process = read_process();
    return route == Route::status ? render_json(figures) : render_prometheus(figures);
}

}  // namespace velmora_algo_tamberline::status
