#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "velmora_runtime/error.hpp"

// The configuration file: TOML whose keys are the long options, plus [gpu.N] tables.
namespace velmora_algo_tamberline::config {

// The keys a [gpu.N] table may set.
inline constexpr std::string_view GPU_KEYS = "kernel, threads, batch, temp-limit, enabled";

// What a file says: its top-level keys as the command-line arguments they mean
// ("--name=value", one per element of an array), and its [gpu.N] tables.
struct FileOptions {
    std::vector<std::string> arguments;
    std::map<std::uint64_t, GpuTable> gpu_tables;
};

// Reads and checks the whole file before anything uses it. An error names the file, the line
// and the key, and its hint says what is valid: an unreadable file, TOML that does not parse
// (a key given twice among them), an unknown key, a value of the wrong type or out of range.
velmora_runtime::Result<FileOptions> read_config_file(const std::string& path);

// The same for text already read; `path` names it in errors.
velmora_runtime::Result<FileOptions> parse_config_text(std::string_view text,
                                                       const std::string& path);

}  // namespace velmora_algo_tamberline::config
