/*
 * Turns a TOML configuration file into the same "--name=value" arguments a command line would
 * hold, plus a map of per-GPU tables that have no command-line form. The file's bytes are read
 * whole, parsed to a TOML tree, and the root keys are walked in file order, each checked for type
 * and range before it becomes an argument. Values are checked here, although they end up as text,
 * so that a fault can be reported with the file's path and line. The first fault ends the walk and
 * comes back as an Error with a hint, and nothing gathered so far is returned.
 */
#include "config/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

// Header-only, and errors as values: this file is toml++'s only user.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "device/scan_plan.hpp"
#include "runner/validate.hpp"
#include "text/decimal.hpp"

namespace velmora_algo_tamberline::config {

namespace {

using velmora_runtime::Error;
using velmora_runtime::Result;

// Keys that name an action of the command line, not a setting: a file cannot hold them.
constexpr std::array<std::string_view, 2> COMMAND_LINE_ONLY{"config", "print-config"};

// Serves the hint for an unknown key. It leaves out the command-line-only names, so the hint never
// offers a key that parse_config_text would then refuse.
std::string all_keys() {
    std::vector<std::string_view> names;
    for (const auto& key : option_keys()) {
        if (std::ranges::find(COMMAND_LINE_ONLY, key.name) == COMMAND_LINE_ONLY.end()) {
            names.push_back(key.name);
        }
    }
    return fmt::format("{}", fmt::join(names, ", "));
}

// Where a fault of the file is: "rig.toml:4".
class Place {
  public:
    // Takes the line of the value's node, so each key, and each value inside a [gpu.N] table,
    // needs its own Place to report the right line.
    Place(const std::string& path, const toml::node& node)
        : path_(path), line_(node.source().begin.line) {}

    // Gives messages such as "rig.toml:4: key 'threads': 300 is out of range", with the accepted
    // form as the hint.
    Error error(std::string_view key, std::string_view problem, std::string hint) const {
        return Error(fmt::format("{}:{}: key '{}': {}", path_, line_, key, problem))
            .with_hint(std::move(hint));
    }

  private:
    // Held by reference, not copied: the path string must outlive the Place. Here it is always a
    // parameter of the calling function.
    const std::string& path_;
    std::uint32_t line_;
};

std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        // The kinds not named above that a value can have are TOML's date, time and date-time,
        // which no key accepts.
        default:
            return "a date or time";
    }
}

// What a number key accepts, when it is narrower than 0..4294967295.
struct Range {
    std::uint64_t min = 0;
    std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    // The accepted values in words, used in the hint after "key = ".
    std::string valid;
};

// Chosen by key name, so a number key without a branch here gets the full 32-bit range, zero
// included. The same limits serve root keys, elements of per-GPU arrays and [gpu.N] entries, since
// all of them pass through whole_number.
Range range_of(std::string_view key) {
    if (key == "batch") {
        return {1, runner::MAX_BATCH, fmt::format("1..{}", runner::MAX_BATCH)};
    }
    if (key == "temp-limit") {
        return {runner::MIN_TEMP_LIMIT, runner::MAX_TEMP_LIMIT,
                fmt::format("{}..{} degrees C", runner::MIN_TEMP_LIMIT, runner::MAX_TEMP_LIMIT)};
    }
    if (key == "failover-after" || key == "gpu-timeout" || key == "benchmark") {
        return {1, std::numeric_limits<std::uint32_t>::max(), "1 or more"};
    }
    // These are only the outer bounds; whole_number also asks valid_threads about the values in
    // between.
    if (key == "threads") {
        return {64, 256, "64, 128 or 256"};
    }
    return {0, std::numeric_limits<std::uint32_t>::max(), "0..4294967295"};
}

// Accepts only a TOML integer: 64.0 and "64" are refused by type before any range is looked at.
Result<std::uint32_t> whole_number(const Place& place, std::string_view key,
                                   const toml::node& node) {
    const Range range = range_of(key);
    const auto* integer = node.as_integer();
    if (integer == nullptr) {
        return std::unexpected(
            place.error(key, fmt::format("must be an integer, not {}", type_name(node)),
                        fmt::format("{} = {}", key, range.valid)));
    }
    // TOML integers are signed 64-bit, so the value is compared at that width before it is
    // narrowed. For example, 4294967297 would become 1 if cast first and would pass as a valid
    // batch.
    const std::int64_t value = integer->get();
    const bool fits = value >= 0 && static_cast<std::uint64_t>(value) >= range.min &&
                      static_cast<std::uint64_t>(value) <= range.max;
    // The valid_threads call is reached only when the value fits, so its narrowing cast loses
    // nothing.
    if (!fits || (key == "threads" && !velmora_tamberline_cuda::device::valid_threads(
                                          static_cast<std::uint32_t>(value)))) {
        return std::unexpected(place.error(key, fmt::format("{} is out of range", value),
                                           fmt::format("{} = {}", key, range.valid)));
    }
    return static_cast<std::uint32_t>(value);
}

Result<std::string> text(const Place& place, std::string_view key, const toml::node& node) {
    const auto* string = node.as_string();
    if (string == nullptr) {
        return std::unexpected(place.error(key,
                                           fmt::format("must be a string, not {}", type_name(node)),
                                           fmt::format("{} = \"...\" (quoted)", key)));
    }
    // Checked here because both the root kernel key, alone or in an array, and the one in a
    // [gpu.N] table come through this function. Other text keys are passed on as written, with
    // only their type checked.
    if (key == "kernel" && !velmora_tamberline_cuda::device::kernel_named(string->get())) {
        return std::unexpected(place.error(
            key, fmt::format("'{}' is no kernel", string->get()),
            fmt::format("kernel = one of {}", velmora_tamberline_cuda::device::kernel_choices())));
    }
    return string->get();
}

// One value, or for a per-GPU key an array of them (one per selected GPU): the text of the
// command-line value, a comma list for an array.
Result<std::string> per_gpu_value(const Place& place, const OptionKey& key,
                                  const toml::node& node) {
    // Checks a single element by the key's type. Array elements share the key's Place, so a fault
    // in any of them is reported at the line of the array.
    const auto one = [&](const toml::node& element) -> Result<std::string> {
        if (key.type == OptionType::number) {
            auto value = whole_number(place, key.name, element);
            if (!value) {
                return std::unexpected(value.error());
            }
            return std::to_string(*value);
        }
        return text(place, key.name, element);
    };
    const auto* array = node.as_array();
    // An array given to a key that is not per-GPU also goes this way, and is refused there with
    // "must be a string, not an array" or its integer counterpart.
    if (array == nullptr || !key.per_gpu) {
        return one(node);
    }
    // An empty array would join to an empty value, "--threads=", which names no setting for any
    // GPU.
    if (array->empty()) {
        return std::unexpected(place.error(key.name, "is an empty array",
                                           fmt::format("{0} = one value for every GPU, or "
                                                       "{0} = [one per selected GPU, ...]",
                                                       key.name)));
    }
    // Elements keep their order, since position decides which selected GPU gets which value: [64,
    // 128] becomes "64", then "64,128".
    std::string joined;
    for (const toml::node& element : *array) {
        auto value = one(element);
        if (!value) {
            return std::unexpected(value.error());
        }
        joined += joined.empty() ? "" : ",";
        joined += *value;
    }
    return joined;
}

// Appends what the key contributes to the arguments: none or one for a flag, one per element for a
// list, and exactly one for text or a number. The long name is always used, even where the file
// spelled the alias.
Result<void> read_option(const Place& place, const OptionKey& key, const toml::node& node,
                         std::vector<std::string>& arguments) {
    const std::string option = fmt::format("--{}", key.name);
    switch (key.type) {
        case OptionType::flag: {
            const auto* flag = node.as_boolean();
            if (flag == nullptr) {
                return std::unexpected(
                    place.error(key.name, fmt::format("must be a boolean, not {}", type_name(node)),
                                fmt::format("{} = true or false", key.name)));
            }
            // A flag argument carries no value, so only true can be expressed; false adds nothing,
            // just as if the key were absent.
            if (flag->get()) {
                arguments.push_back(option);
            }
            return {};
        }
        case OptionType::list: {
            const auto* array = node.as_array();
            if (array == nullptr) {
                return std::unexpected(place.error(
                    key.name, fmt::format("must be an array of strings, not {}", type_name(node)),
                    fmt::format("{} = [\"wss://...\", ...] in order of preference", key.name)));
            }
            // The option is repeated once per element, in array order, because that order is the
            // order of preference. Unlike a per-GPU array, an empty list is accepted and adds no
            // argument.
            for (const toml::node& element : *array) {
                auto value = text(place, key.name, element);
                if (!value) {
                    return std::unexpected(value.error());
                }
                arguments.push_back(fmt::format("{}={}", option, *value));
            }
            return {};
        }
        case OptionType::text:
        case OptionType::number: {
            auto value = per_gpu_value(place, key, node);
            if (!value) {
                return std::unexpected(value.error());
            }
            // For example, threads = [64, 128] is passed on as "--threads=64,128".
            arguments.push_back(fmt::format("{}={}", option, *value));
            return {};
        }
    }
    // Every enumerator returns inside the switch; this only gives the function a result on the
    // path after it.
    return {};
}

// Fills the table directly rather than through arguments. Fields whose keys are missing stay
// unset, which is what lets them follow the options for every GPU. On a fault the table may be
// partly filled, but parse_config_text then drops it with the rest.
Result<void> read_gpu_table(const std::string& path, std::string_view number,
                            const toml::node& node, GpuTable& table) {
    const Place place(path, node);
    const auto* keys = node.as_table();
    if (keys == nullptr) {
        return std::unexpected(
            place.error(fmt::format("gpu.{}", number), "must be a table",
                        fmt::format("[gpu.{}] with any of {}", number, GPU_KEYS)));
    }
    // Each value gets its own Place, so a fault points at the key's line and not at the [gpu.N]
    // header.
    for (const auto& [name, value] : *keys) {
        const Place at(path, value);
        const std::string_view key = name.str();
        if (key == "enabled") {
            const auto* flag = value.as_boolean();
            if (flag == nullptr) {
                return std::unexpected(
                    at.error(key, fmt::format("must be a boolean, not {}", type_name(value)),
                             "enabled = true or false"));
            }
            table.enabled = flag->get();
        } else if (key == "kernel") {
            auto kernel = text(at, key, value);
            if (!kernel) {
                return std::unexpected(kernel.error());
            }
            table.kernel = std::move(*kernel);
        } else if (key == "threads" || key == "batch" || key == "temp-limit") {
            // One value only: an array is refused here as "must be an integer, not an array",
            // because the table already names a single GPU.
            auto figure = whole_number(at, key, value);
            if (!figure) {
                return std::unexpected(figure.error());
            }
            (key == "threads" ? table.threads
             : key == "batch" ? table.batch
                              : table.temp_limit) = *figure;
        } else {
            return std::unexpected(
                Error(fmt::format("{}:{}: unknown key '{}' in [gpu.{}]", path,
                                  value.source().begin.line, key, number))
                    .with_hint(fmt::format("[gpu.{}] may set {}", number, GPU_KEYS)));
        }
    }
    return {};
}

Result<void> read_gpu_tables(const std::string& path, const toml::node& node,
                             std::map<std::uint64_t, GpuTable>& tables) {
    const auto* gpus = node.as_table();
    if (gpus == nullptr) {
        return std::unexpected(
            Place(path, node)
                .error("gpu", fmt::format("must be tables [gpu.N], not {}", type_name(node)),
                       fmt::format("[gpu.0] with any of {}", GPU_KEYS)));
    }
    for (const auto& [name, value] : *gpus) {
        // TOML keys are text, so the N of [gpu.N] has to be parsed. A name such as "first" or "+1"
        // is refused, with the parser's own message kept as the cause.
        const auto number = text::parse_decimal(
            name.str(), std::numeric_limits<std::uint64_t>::max(), text::PlusSign::refused);
        if (!number) {
            return std::unexpected(
                Error(fmt::format("{}:{}: key 'gpu.{}': no GPU number", path,
                                  value.source().begin.line, name.str()),
                      {number.error().message()})
                    .with_hint("[gpu.N]: N is the GPU's number as the start-up table shows it"));
        }
        // Indexing the map creates the entry before the table is read, so a [gpu.3] without keys
        // still appears, with every field unset.
        if (auto read = read_gpu_table(path, name.str(), value, tables[*number]); !read) {
            return read;
        }
    }
    return {};
}

}  // namespace

// The path is used only for messages; the document is not read from it. An empty document is valid
// and gives no arguments and no tables.
Result<FileOptions> parse_config_text(std::string_view document, const std::string& path) {
    // With exceptions turned off, toml::parse returns a result that holds either the tree or the
    // error, so it must be tested before the table is taken. The names and node pointers gathered
    // below point into this tree, which therefore has to live until the loop ends.
    toml::parse_result parsed = toml::parse(document, path);
    if (!parsed) {
        const toml::parse_error& error = parsed.error();
        return std::unexpected(
            Error(fmt::format("{}:{}: {}", path, error.source().begin.line, error.description()))
                .with_hint("the file must be TOML: key = value lines, each key once, "
                           "[gpu.N] tables last"));
    }
    const toml::table& root = parsed.table();
    const std::vector<OptionKey> keys = option_keys();
    FileOptions options;
    std::map<std::string_view, std::string_view> seen;  // option name -> key that set it
    // In the file's order, so that a second spelling of a key is the one reported.
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    for (const auto& [name, value] : root) {
        entries.emplace_back(name.str(), &value);
    }
    std::ranges::stable_sort(entries, {},
                             [](const auto& entry) { return entry.second->source().begin.line; });
    for (const auto& [key, node] : entries) {
        const toml::node& value = *node;
        const Place place(path, value);
        // Handled before the lookup because "gpu" is a group of tables and not an option name.
        if (key == "gpu") {
            if (auto read = read_gpu_tables(path, value, options.gpu_tables); !read) {
                return std::unexpected(read.error());
            }
            continue;
        }
        const auto found = std::ranges::find_if(keys, [&](const OptionKey& option) {
            // The test for an empty alias matters because TOML allows a quoted empty key, which
            // would otherwise match the first option that has no alias.
            return option.name == key || (!option.alias.empty() && option.alias == key);
        });
        // The end test must come first, as the second half dereferences the match. Comparing the
        // option's main name also catches a command-line-only option spelled by its alias.
        if (found == keys.end() ||
            std::ranges::find(COMMAND_LINE_ONLY, found->name) != COMMAND_LINE_ONLY.end()) {
            return std::unexpected(
                Error(fmt::format("{}:{}: unknown key '{}'", path, value.source().begin.line, key))
                    .with_hint(fmt::format("keys are the long options without '--': {}; and "
                                           "[gpu.N] tables with {}",
                                           all_keys(), GPU_KEYS)));
        }
        // TOML itself refuses the same key twice, but not a name together with its alias. Both
        // resolve to one main name here, so the second is caught instead of adding a further
        // argument for the same option.
        if (const auto earlier = seen.find(found->name); earlier != seen.end()) {
            return std::unexpected(place.error(
                key, fmt::format("sets {} a second time (as '{}')", found->name, earlier->second),
                fmt::format("give {} once", found->name)));
        }
        seen.emplace(found->name, key);
        if (auto read = read_option(place, *found, value, options.arguments); !read) {
            return std::unexpected(read.error());
        }
    }
    return options;
}

// Reads the whole file into memory before parsing. A failed open and a failed read give the same
// kind of error; a directory, for instance, opens but fails at the first read.
Result<FileOptions> read_config_file(const std::string& path) {
    // Takes the error number by value, so it is captured from errno before the formatting or the
    // closing of the descriptor can change it.
    const auto unreadable = [&path](int error) {
        return std::unexpected(
            Error(fmt::format("{}: cannot read the configuration file: {}", path,
                              std::strerror(error)))
                .with_hint(fmt::format("--config {}: give a readable TOML file", path)));
    };
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return unreadable(errno);
    }
    // Used for its deleter alone: it closes the descriptor on every return below and frees no
    // memory, as it points at the local variable. It is declared after the descriptor and so is
    // destroyed first.
    const std::unique_ptr<const int, void (*)(const int*)> closer(
        &descriptor, [](const int* fd) { ::close(*fd); });
    std::string content;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t got = ::read(descriptor, chunk.data(), chunk.size());
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return unreadable(errno);
        }
        // Zero bytes is the only sign of the end; a short read is not. A regular file of 5000
        // bytes typically gives 4096, then 904, then 0.
        if (got == 0) {
            break;
        }
        // Only the bytes just read are appended: the buffer is not terminated, and its tail may
        // still hold data from the previous round.
        content.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return parse_config_text(content, path);
}

}  // namespace velmora_algo_tamberline::config
