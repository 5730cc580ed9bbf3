#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace velmora_algo_tamberline
