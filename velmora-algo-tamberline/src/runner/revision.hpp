#pragma once

namespace velmora_algo_tamberline::runner {

// The commit the miner was built from, or "unknown" when the sources are no checkout of their
// own. Its definition is written at every build (cmake/revision.cmake), so that only that one
// file compiles again when the commit changes.
extern const char* const MINER_REVISION;

}  // namespace velmora_algo_tamberline::runner
