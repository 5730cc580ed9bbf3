#include "cli.hpp"

namespace velmora_algo_tamberline {

velmora_runtime::Result<std::variant<Cli, HelpRequest>> parse_cli(std::span<const std::string>) {
    return velmora_runtime::fail("command line parser not built yet");
}

}  // namespace velmora_algo_tamberline
