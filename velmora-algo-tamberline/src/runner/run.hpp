#pragma once

#include <string>
#include <vector>

#include "cli.hpp"
#include "config/settings.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// The mining run: validates the options, then mines until Ctrl-C or a GPU error. `args` is the
// command line, which a reload of the configuration file reads again.
velmora_runtime::Result<void> run(config::Settings settings, std::vector<std::string> args);

}  // namespace velmora_algo_tamberline::runner
