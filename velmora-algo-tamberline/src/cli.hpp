#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline {

// The test pool's address on this machine, as the demo and the tests start it.
inline constexpr std::string_view DEFAULT_POOL = "ws://127.0.0.1:3453/mining";
inline constexpr std::uint32_t DEFAULT_BATCH = 16777216;
inline constexpr std::uint32_t DEFAULT_THREADS = 128;
// A whole back-off cycle: the delays of attempts 1, 2, 4, 8, 16 and 30.
inline constexpr std::uint32_t DEFAULT_FAILOVER_AFTER = 6;
// Far above any launch: a GPU that keeps its worker waiting this long has stopped answering.
inline constexpr std::uint32_t DEFAULT_GPU_TIMEOUT = 30;

// What a configuration file's [gpu.N] table sets for GPU N; what it leaves out follows the
// options for every GPU.
struct GpuTable {
    std::optional<std::string> kernel;
    std::optional<std::uint32_t> threads;
    std::optional<std::uint32_t> batch;
    std::optional<std::uint32_t> temp_limit;
    std::optional<bool> enabled;  // false: the GPU is not mined

    friend bool operator==(const GpuTable&, const GpuTable&) = default;
};

// The parsed command line; built once, then only read (from several threads).
struct Cli {
    std::string algo;
    std::string pool;
    std::string wallet;
    std::string gpus;
    std::optional<std::string> worker;
    std::uint32_t batch = DEFAULT_BATCH;
    bool no_tune = false;
    std::optional<std::string> kernel;
    std::uint32_t threads = DEFAULT_THREADS;
    bool debug = false;
    // Beyond the mining options: what running a rig needs.
    std::optional<std::string> api;                         // HOST:PORT of the status endpoint
    std::optional<std::string> api_token_file;              // the control routes' token
    std::optional<std::uint32_t> benchmark;                 // seconds of benchmark mode, no pool
    std::optional<std::uint32_t> temp_limit;                // degrees C at which a GPU idles
    std::vector<std::string> backup_pools;                  // in order of preference
    std::uint32_t failover_after = DEFAULT_FAILOVER_AFTER;  // failed attempts before switching
    std::uint32_t gpu_timeout = DEFAULT_GPU_TIMEOUT;        // seconds a device wait may take
    // Lines begin with the local time: given on or off, or none for the default (on, unless the
    // output goes to the systemd journal, which stamps lines itself).
    std::optional<bool> timestamps;
    // The per-GPU options given as a comma list of more than one value: one per selected GPU in
    // --gpus order (the field of the option above then holds the first). Empty for one value.
    std::vector<std::string> kernels;
    std::vector<std::uint32_t> threads_per_gpu;
    std::vector<std::uint32_t> batch_per_gpu;
    std::vector<std::uint32_t> temp_limits;
    std::optional<std::string> config;  // the configuration file, as given
    bool print_config = false;
    std::map<std::uint64_t, GpuTable> gpu_tables;  // by GPU number; from the file only

    friend bool operator==(const Cli&, const Cli&) = default;
};

// Where a setting's value came from; the command line overrides the file, which overrides the
// default.
enum class Origin { default_value, file, command_line };

// The value types of the options, as a configuration file must spell them.
enum class OptionType { text, number, flag, list };

// One long option as a configuration key: the same name and meaning.
struct OptionKey {
    std::string_view name;   // the long name, without "--"
    std::string_view alias;  // a second long name, or empty
    OptionType type;
    bool per_gpu;  // takes a comma list, one value per selected GPU
    std::optional<std::string_view> default_value;
};

// Every long option, in the order of the help page (-h and -V have no key).
std::vector<OptionKey> option_keys();

// A key's value in a record: none when an optional value is absent; a list for a per-GPU
// option given as one.
using KeyValue = std::variant<std::monostate, std::string, std::uint32_t, bool,
                              std::vector<std::string>, std::vector<std::uint32_t>>;

// The record read back as keys: each option_keys() entry with its value, in the same order.
std::vector<std::pair<OptionKey, KeyValue>> key_values(const Cli& cli);

// The --config value of a command line, read before the file it names; none when the option is
// absent or the command line asks for help or the version. A parse error as parse_cli gives it.
velmora_runtime::Result<std::optional<std::string>> config_path_given(
    std::span<const std::string> args);

// A parse of file and command line together: the merged record and the origin of each option
// (by long name).
struct Layered {
    Cli cli;
    std::map<std::string, Origin, std::less<>> origins;
};

// A parse that stopped at -h/--help: the rendered help page.
struct HelpRequest {
    std::string text;
};

// A parse that stopped at -V: the version page is to be printed.
struct VersionRequest {};

// Parses the raw argument vector (program path first). A parse error comes back as an Error
// whose message is the diagnostic (problem, usage line, hint) and whose causes hold the
// underlying conversion problem, if any.
velmora_runtime::Result<std::variant<Cli, HelpRequest, VersionRequest>> parse_cli(
    std::span<const std::string> args);

// As parse_cli, with the options a configuration file gave (as "--name=value" arguments, no
// program path) under those of the command line: an option given on the command line replaces
// the file's value whole (a list too); --timestamps and --no-timestamps count as one setting.
// The required options and conflicts are checked on the merged result.
velmora_runtime::Result<std::variant<Layered, HelpRequest, VersionRequest>> parse_layers(
    std::span<const std::string> file_arguments, std::span<const std::string> args);

}  // namespace velmora_algo_tamberline
