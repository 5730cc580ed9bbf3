#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "status/snapshot.hpp"

// The operator's summary lines, built from the run's figures: the detail line of each GPU
// every minute and the summary at the end of a run. Pure functions of a snapshot.
namespace velmora_algo_tamberline::runner {

// "1.32 M", "850 k", "12 ": three significant digits and the SI prefix that suits, then a
// blank for the unit to follow.
std::string with_prefix(double value);

// "850 kH/s", "1.32 MH/s", "6.51 GH/s".
std::string scaled_rate(double hashes_per_second);

// "1h 02m 03s", "2m 05s", "7s".
std::string duration_text(double seconds);

// The detail of one GPU: rates over 60 s and 15 min, accepted and rejected with the reject
// share, accepted shares per minute over `minutes`, the pool's median share round trip, and the
// sensors with hashes per joule when the management library gives them. `accepted_before` is
// the GPU's accepted count `minutes` ago.
std::string detail_line(const status::GpuStatus& gpu, const status::PoolStatus& pool,
                        std::uint64_t accepted_before, double minutes);

// What a run did, one line for its length, one per GPU and one for the pool.
std::vector<std::string> exit_summary(const status::Snapshot& figures);

}  // namespace velmora_algo_tamberline::runner
