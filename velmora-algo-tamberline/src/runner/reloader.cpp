/*
 * Reloading runs as one transaction under a mutex: the new settings are worked out against the
 * running ones, applied to the attached miner, and only then remembered as running. The control
 * answer is built on the same path, turning the resulting lines or error into one message.
 */
#include "runner/reloader.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "runner/apply_live.hpp"

namespace velmora_algo_tamberline::runner {

Reloader::Reloader(config::Settings running, std::vector<std::string> args,
                   velmora_runtime::Console console, config::ReadFile read_file)
    : running_(std::move(running)),
      args_(std::move(args)),
      console_(std::move(console)),
      read_file_(std::move(read_file)) {}

// Waits for a reload in progress, so once attach(nullptr) has returned, no reload still uses the
// old miner.
void Reloader::attach(RunningMiner* miner) {
    const std::lock_guard guard(mutex_);
    miner_ = miner;
}

velmora_runtime::Result<std::vector<std::string>> Reloader::reload() {
    const std::lock_guard guard(mutex_);
    if (miner_ == nullptr) {
        return velmora_runtime::fail("the miner is not mining: nothing to reload");
    }
    auto outcome = config::reload_settings(running_, args_, miner_->hub.gpus, read_file_);
    if (!outcome) {
        const auto& error = outcome.error();
        static_cast<void>(console_.err(fmt::format("reload: {}\n", error.chain())));
        if (!error.hint().empty()) {
            static_cast<void>(console_.err(fmt::format("reload: {}\n", error.hint())));
        }
        static_cast<void>(console_.err("reload: the running configuration stays\n"));
        return std::unexpected(outcome.error());
    }
    // Reached only with a complete outcome, so a file that fails to load leaves both the miner and
    // running_ untouched.
    apply_live_settings(*miner_, outcome->live);
    running_ = std::move(outcome->running);
    for (const std::string& line : outcome->lines) {
        static_cast<void>(console_.out(line + "\n"));
    }
    return std::move(outcome->lines);
}

// Does not lock mutex_ itself: reload() takes it, and a std::mutex cannot be locked twice by one
// thread.
status::ControlResult Reloader::answer() {
    auto lines = reload();
    if (!lines) {
        return {status::ControlOutcome::refused,
                fmt::format("{}; the running configuration stays", lines.error().chain())};
    }
    constexpr std::string_view PREFIX = "reload: ";
    std::string message;
    // For example, "reload: a" and "reload: b" become "a; b".
    for (std::string_view line : *lines) {
        if (line.starts_with(PREFIX)) {
            line.remove_prefix(PREFIX.size());
        }
        message += message.empty() ? "" : "; ";
        message += line;
    }
    return {status::ControlOutcome::done, message.empty() ? "no change" : message};
}

}  // namespace velmora_algo_tamberline::runner
