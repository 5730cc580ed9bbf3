#pragma once

#include "cli.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// The mining run: validates the options, then mines until Ctrl-C or a GPU error.
velmora_runtime::Result<void> run(Cli cli);

}  // namespace velmora_algo_tamberline::runner
