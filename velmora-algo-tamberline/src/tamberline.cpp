/*
 * Registers the algorithm under its name and alias, and takes one command line from parsing to the
 * mining run. The descriptor's create function makes the runner, whose run method stops early on a
 * parse error, a help or version request, or a request to print the settings. Otherwise it checks
 * the algorithm name and hands the settings to runner::run.
 */
#include "tamberline.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "build_info.hpp"
#include "cli.hpp"
#include "config/settings.hpp"
#include "runner/run.hpp"
#include "velmora_runtime/console.hpp"

namespace velmora_algo_tamberline {

namespace {

constexpr std::array<std::string_view, 1> ALIASES{"tamberline-sha256"};

std::unique_ptr<velmora_algorithm::AlgorithmRunner> create() {
    return std::make_unique<Tamberline>();
}

}  // namespace

const velmora_algorithm::AlgorithmDescriptor DESCRIPTOR{
    .name = "tamberline",
    .aliases = ALIASES,
    .description = "Tamberline packed SHA-256",
    .create = &create,
};

velmora_runtime::Result<void> Tamberline::run(velmora_runtime::RuntimeServices services,
                                              std::span<const std::string> args) {
    // The services live until run returns; this plug-in reads neither member.
    static_cast<void>(services);
    auto parsed = config::load_settings(args);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    // get_if yields null for another alternative, so control falls through to the version check.
    if (auto* help = std::get_if<HelpRequest>(&*parsed)) {
        if (!velmora_runtime::Console::standard().out(help->text)) {
            return velmora_runtime::fail("failed to write the help text to standard output");
        }
        return {};
    }
    if (std::holds_alternative<VersionRequest>(*parsed)) {
        if (!velmora_runtime::Console::standard().out(version_page())) {
            return velmora_runtime::fail("failed to write the version to standard output");
        }
        return {};
    }
    // std::get throws if the variant holds anything but Settings, so the other requests must be
    // dealt with above. The move leaves parsed unfit for further reading.
    config::Settings settings = std::get<config::Settings>(std::move(*parsed));
    // Printing comes before the algorithm check, so settings that name another algorithm can still
    // be shown.
    if (settings.cli.print_config) {
        if (!velmora_runtime::Console::standard().out(config::render_settings(settings))) {
            return velmora_runtime::fail("failed to write the settings to standard output");
        }
        return {};
    }
    const Cli& cli = settings.cli;
    if (!DESCRIPTOR.matches(cli.algo)) {
        return std::unexpected(velmora_runtime::Error("wrong algorithm")
                                   .with_hint(fmt::format("--algo {}: this miner runs tamberline "
                                                          "(also written tamberline-sha256)",
                                                          cli.algo)));
    }
    // cli refers into settings and must not be used after this move.
    return runner::run(std::move(settings), std::vector<std::string>(args.begin(), args.end()));
}

}  // namespace velmora_algo_tamberline
