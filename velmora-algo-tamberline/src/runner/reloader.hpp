#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config/reload.hpp"
#include "config/settings.hpp"
#include "runner/mining.hpp"
#include "status/controls.hpp"
#include "velmora_runtime/console.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::runner {

// The run's reload: reads the configuration file again (with the run's command line), applies
// what may change live to the running miner and keeps the rest for a restart. What the reload
// event (a signal, the control API) calls. Any thread; one reload at a time.
class Reloader {
  public:
    Reloader(config::Settings running, std::vector<std::string> args,
             velmora_runtime::Console console,
             config::ReadFile read_file = config::read_config_file);

    // From MiningParts::running: the miner to change, or nullptr once it is ending.
    void attach(RunningMiner* miner);

    // Reloads. On success the lines said (also printed on standard output); on an error
    // nothing changed and the error is printed on standard error ("reload: ...").
    velmora_runtime::Result<std::vector<std::string>> reload();
    // reload() as a control call answers it: done with what changed ("; " between the
    // changes), or refused with the error (the running configuration stays).
    status::ControlResult answer();

  private:
    std::mutex mutex_;
    config::Settings running_;  // guarded by mutex_
    const std::vector<std::string> args_;
    const velmora_runtime::Console console_;
    const config::ReadFile read_file_;
    RunningMiner* miner_ = nullptr;  // guarded by mutex_
};

}  // namespace velmora_algo_tamberline::runner
