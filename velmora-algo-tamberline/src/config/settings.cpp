/*
 * Builds one settings record from the command line and an optional configuration file, and writes
 * such a record back as TOML. load_settings finds the file's path, reads it, parses both argument
 * layers and then attaches the per-GPU tables. Those tables bypass the layered parse, so
 * drop_overridden applies the command line's precedence to them afterwards. render_settings relies
 * on that step when it labels table values as coming from the file.
 */
#include "config/settings.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "transport/url.hpp"

namespace velmora_algo_tamberline::config {

namespace {

using velmora_runtime::Result;

// The switch has no default label, which lets the compiler warn about a new enumerator; the last
// return covers values outside the enumeration.
std::string_view origin_text(Origin origin) {
    switch (origin) {
        case Origin::default_value:
            return "default";
        case Origin::file:
            return "file";
        case Origin::command_line:
            return "command line";
    }
    return "default";
}

// A TOML basic string.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{:04X}", byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Pool URLs may carry access tokens: they are shown as every other shown URL is.
bool is_pool_key(std::string_view key) {
    return key == "pool" || key == "backup-pool";
}

// An empty text means the setting has no value. An empty string still renders as two quotes and an
// empty list as [], so neither is mistaken for unset.
struct Rendered {
    std::string text;
    bool hidden = false;  // a secret part was replaced
};

// A secret is known to have been hidden when the redacted URL differs from the original; other
// keys are quoted as they are.
Rendered render_text(std::string_view key, const std::string& value) {
    if (!is_pool_key(key)) {
        return {quoted(value)};
    }
    const std::string shown = transport::redacted_url(value);
    return {quoted(shown), shown != value};
}

Rendered render_value(std::string_view key, const KeyValue& value) {
    struct Visitor {
        std::string_view key;
        Rendered operator()(std::monostate) const { return {}; }
        Rendered operator()(const std::string& text) const { return render_text(key, text); }
        Rendered operator()(std::uint32_t number) const { return {std::to_string(number)}; }
        Rendered operator()(bool flag) const { return {flag ? "true" : "false"}; }
        Rendered operator()(const std::vector<std::string>& texts) const {
            Rendered out{"["};
            for (std::size_t i = 0; i < texts.size(); ++i) {
                const Rendered one = render_text(key, texts[i]);
                out.text += (i == 0 ? "" : ", ") + one.text;
                // One redacted element marks the whole array, because the note is printed once for
                // the line.
                out.hidden = out.hidden || one.hidden;
            }
            out.text += "]";
            return out;
        }
        Rendered operator()(const std::vector<std::uint32_t>& numbers) const {
            return {fmt::format("[{}]", fmt::join(numbers, ", "))};
        }
    };
    return std::visit(Visitor{key}, value);
}

// The command line sets these for every GPU: the file's per-GPU values of them give way.
void drop_overridden(Settings& settings) {
    // A key with no recorded origin counts as not given on the command line.
    const auto given = [&settings](std::string_view key) {
        const auto found = settings.origins.find(key);
        return found != settings.origins.end() && found->second == Origin::command_line;
    };
    // With threads set to 4 on the command line and 2 in [gpu.1], the table's 2 is cleared so it
    // cannot win over the 4. The enabled key is left alone, and a table emptied here stays in the
    // map.
    for (auto& [number, table] : settings.cli.gpu_tables) {
        if (given("kernel")) {
            table.kernel.reset();
        }
        if (given("threads")) {
            table.threads.reset();
        }
        if (given("batch")) {
            table.batch.reset();
        }
        if (given("temp-limit")) {
            table.temp_limit.reset();
        }
    }
}

// Unset keys print nothing. The origin is always written as file, because drop_overridden has
// already cleared the values that the command line replaces.
template <typename T>
void table_line(std::string& out, std::string_view key, const std::optional<T>& value) {
    if (!value) {
        return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        out += fmt::format("{} = {}  # file\n", key, quoted(*value));
    } else if constexpr (std::is_same_v<T, bool>) {
        out += fmt::format("{} = {}  # file\n", key, *value ? "true" : "false");
    } else {
        out += fmt::format("{} = {}  # file\n", key, *value);
    }
}

}  // namespace

Result<std::variant<Settings, HelpRequest, VersionRequest>> load_settings(
    std::span<const std::string> args, const ReadFile& read_file) {
    // The path is looked up ahead of the full parse, since the file's arguments must be at hand
    // when the two layers are merged.
    auto path = config_path_given(args);
    if (!path) {
        return std::unexpected(path.error());
    }
    // Stays empty when no path is given, so the merge below then works from the command line and
    // the defaults alone.
    FileOptions file;
    if (*path) {
        auto read = read_file(**path);
        if (!read) {
            return std::unexpected(read.error());
        }
        file = std::move(*read);
    }
    // The file's keys are already in command-line form, so one parser handles both layers and
    // records which of them set a key.
    auto layered = parse_layers(file.arguments, args);
    if (!layered) {
        return std::unexpected(layered.error());
    }
    if (auto* help = std::get_if<HelpRequest>(&*layered)) {
        return std::move(*help);
    }
    if (auto* version = std::get_if<VersionRequest>(&*layered)) {
        return *version;
    }
    auto& merged = std::get<Layered>(*layered);
    // The parsed parts are moved out, so merged must not be read after this.
    Settings settings{.cli = std::move(merged.cli), .origins = std::move(merged.origins)};
    settings.cli.gpu_tables = std::move(file.gpu_tables);
    // Needs both the origins and the tables in place, hence its position after the two assignments
    // above.
    drop_overridden(settings);
    return settings;
}

std::string render_settings(const Settings& settings) {
    std::string out =
        "# Every setting with its value and origin (default, file or command line). Read\n"
        "# back with --config, this file gives the same settings.\n";
    for (const auto& [key, value] : key_values(settings.cli)) {
        // The file names no file and asks for no printing.
        if (key.name == "config" || key.name == "print-config") {
            continue;
        }
        const auto found = settings.origins.find(key.name);
        const Origin origin =
            found != settings.origins.end() ? found->second : Origin::default_value;
        const Rendered rendered = render_value(key.name, value);
        // TOML has no null value, so an unset key is written as a comment, which reads back as
        // still unset.
        if (rendered.text.empty()) {
            out += fmt::format("# {} is not set  # {}\n", key.name, origin_text(origin));
            continue;
        }
        out += fmt::format("{} = {}  # {}{}\n", key.name, rendered.text, origin_text(origin),
                           rendered.hidden ? "; secret parts shown as REDACTED" : "");
    }
    // The tables must come last: in TOML, a key written after a [gpu.N] header belongs to that
    // table and no longer to the top level.
    for (const auto& [number, table] : settings.cli.gpu_tables) {
        out += fmt::format("\n[gpu.{}]\n", number);
        table_line(out, "kernel", table.kernel);
        table_line(out, "threads", table.threads);
        table_line(out, "batch", table.batch);
        table_line(out, "temp-limit", table.temp_limit);
        table_line(out, "enabled", table.enabled);
    }
    return out;
}

}  // namespace velmora_algo_tamberline::config
