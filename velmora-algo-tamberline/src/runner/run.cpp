#include "runner/run.hpp"

#include <cstdlib>
#include <utility>

#include "runner/benchmark.hpp"
#include "runner/lanes.hpp"
#include "runner/mining.hpp"
#include "runner/reloader.hpp"
#include "runner/start_up.hpp"
#include "runner/validate.hpp"
#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline::runner {

velmora_runtime::Result<void> run(config::Settings settings, std::vector<std::string> args) {
    const Cli& cli = settings.cli;
    // Ordinals as nvidia-smi and the rig's cabling number the GPUs, unless the operator chose.
    setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 0);
    // The journal stamps every line itself; anywhere else the operator wants the time.
    const auto console = velmora_runtime::Console::standard(velmora_runtime::ConsoleStyle{
        .timestamps = cli.timestamps.value_or(!velmora_runtime::writes_to_journal())});
    auto plan = validate(cli, Platform::system());
    if (!plan) {
        return std::unexpected(plan.error());
    }
    auto lanes = lane_settings(cli, plan->gpus);
    if (!lanes) {
        return std::unexpected(lanes.error());
    }
    plan->lanes = std::move(*lanes);
    for (const auto& line : start_up_summary(cli, *plan, read_start_up_facts(*plan))) {
        static_cast<void>(console.out(line));
    }
    for (const auto& note : default_notes(cli)) {
        static_cast<void>(console.err(note));
    }
    if (cli.benchmark) {
        return benchmark(cli, std::move(*plan), console);
    }
    MiningParts parts = MiningParts::system(console, ReporterSettings{.debug = cli.debug});
    // SIGHUP and POST /control/reload read the file again while this mines; without a file
    // they answer that there is nothing to reload.
    Reloader reloader(settings, std::move(args), console);
    parts.running = [&reloader](RunningMiner* miner) { reloader.attach(miner); };
    if (cli.config) {
        parts.reload = [&reloader](status::Controls&) { return reloader.answer(); };
    }
    return mine(cli, std::move(*plan), parts);
}

}  // namespace velmora_algo_tamberline::runner
