// Arbitrary configuration files through the whole load: each is refused (a fault of the file
// with its line), or gives settings that --print-config renders into a file that loads back to
// the same settings.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "config/file.hpp"
#include "config/settings.hpp"

namespace {

using namespace velmora_algo_tamberline;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const std::string PATH = "rig.toml";

// Loads the settings of a command line naming PATH, whose text is `text`.
velmora_runtime::Result<std::variant<config::Settings, HelpRequest, VersionRequest>> load(
    std::string_view text) {
    const std::vector<std::string> args{"ulminer-tamberline", "--config", PATH};
    return config::load_settings(
        args, [text](const std::string& path) { return config::parse_config_text(text, path); });
}

// "rig.toml:LINE: ..."
bool names_a_line(std::string_view message) {
    if (!message.starts_with(PATH + ":")) {
        return false;
    }
    message.remove_prefix(PATH.size() + 1);
    const std::size_t digits = message.find_first_not_of("0123456789");
    return digits != 0 && digits != std::string_view::npos && message[digits] == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto file = config::parse_config_text(text, PATH); !file) {
        require(names_a_line(file.error().message()));
        return 0;
    }
    const auto loaded = load(text);
    if (!loaded) {
        // The file reads; what the options say together is refused (a required one missing).
        require(!loaded.error().message().empty());
        return 0;
    }
    const auto* settings = std::get_if<config::Settings>(&*loaded);
    if (settings == nullptr) {
        return 0;  // a file cannot ask for help or the version, but the check costs nothing
    }
    const std::string printed = config::render_settings(*settings);
    const auto again = load(printed);
    require(again.has_value());
    const auto* read_back = std::get_if<config::Settings>(&*again);
    require(read_back != nullptr);
    Cli expected = settings->cli;
    Cli got = read_back->cli;
    // Shown pool URLs hide their secrets, so only URLs without any read back whole.
    if (printed.find("REDACTED") != std::string::npos) {
        got.pool = expected.pool;
        got.backup_pools = expected.backup_pools;
    }
    require(got == expected);
    return 0;
}
