#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <variant>

#include "cli.hpp"
#include "config/file.hpp"
#include "velmora_runtime/error.hpp"

// One settings record merged from defaults, the configuration file and the command line.
namespace velmora_algo_tamberline::config {

// Every setting of a run and where its value came from. Built once per load; a reload builds
// a new one and compares.
struct Settings {
    Cli cli;
    // By key (the long option's name). The [gpu.N] keys all come from the file: those the
    // command line sets for every GPU are dropped from the tables.
    std::map<std::string, Origin, std::less<>> origins;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads a configuration file; tests give one of their own.
using ReadFile = std::function<velmora_runtime::Result<FileOptions>(const std::string& path)>;

// Parses the command line, reads the file its --config names (whole, before anything is used)
// and merges: the command line overrides the file, the file the defaults. Errors of either come
// back as they are (the file's name its line and key); help and version end the load.
velmora_runtime::Result<std::variant<Settings, HelpRequest, VersionRequest>> load_settings(
    std::span<const std::string> args, const ReadFile& read_file = read_config_file);

// What --print-config prints: every key with its value and origin, as a configuration file that
// gives the same settings when read back (the secret parts of pool URLs hidden).
std::string render_settings(const Settings& settings);

}  // namespace velmora_algo_tamberline::config
