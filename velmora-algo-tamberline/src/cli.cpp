#include "cli.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace velmora_algo_tamberline {

namespace {

using velmora_runtime::Result;

constexpr std::string_view COMMAND_NAME = "velmora-algo-tamberline";

// Positions in OPTIONS, which is also the order of the help page.
enum Slot : std::size_t {
    SLOT_ALGO,
    SLOT_POOL,
    SLOT_WALLET,
    SLOT_GPUS,
    SLOT_WORKER,
    SLOT_BATCH,
    SLOT_NO_TUNE,
    SLOT_KERNEL,
    SLOT_THREADS,
    SLOT_DEBUG,
    SLOT_API,
    SLOT_API_TOKEN_FILE,
    SLOT_BENCHMARK,
    SLOT_TEMP_LIMIT,
    SLOT_BACKUP_POOL,
    SLOT_FAILOVER_AFTER,
    SLOT_GPU_TIMEOUT,
    SLOT_TIMESTAMPS,
    SLOT_NO_TIMESTAMPS,
    SLOT_VERSION,
    SLOT_HELP,
    SLOT_COUNT
};

// `list`: text that may be given more than once, each value kept in order. `help` and
// `version` end the parse with a page to print.
enum class Kind { text, number, flag, list, help, version };

struct Option {
    std::string_view id;          // the parser's identifier of the option
    std::string_view long_name;   // without the leading "--"; empty for a short name alone
    std::string_view alias;       // a second long name, shown on the help page; or empty
    char short_name;              // or 0
    std::string_view value_name;  // declared for flags too, never shown for them
    Kind kind;
    std::optional<std::string_view> default_value;
    bool required;
    std::string_view help;
};

constexpr std::array<Option, SLOT_COUNT> OPTIONS{{
    {"algo", "algo", "", 'a', "ALGO", Kind::text, "tamberline", false,
     "Algorithm: tamberline or tamberline-sha256, in any letter case"},
    {"pool", "pool", "", 0, "POOL", Kind::text, DEFAULT_POOL, false,
     "Pool URL, ws:// or wss:// (TLS); the default is a test pool on this machine"},
    {"wallet", "wallet", "address", 0, "WALLET", Kind::text, std::nullopt, true,
     "Payout address: 0x and 40 hex digits, not all zero"},
    {"gpus", "gpus", "", 0, "GPUS", Kind::text, "all", false,
     "GPU numbers as nvidia-smi shows them, comma-separated (0,2,3), or all"},
    {"worker", "worker", "", 0, "WORKER", Kind::text, std::nullopt, false,
     "Worker name (Linux: hostname; other platforms: rig01). 1..64 letters, digits, '.', '-', "
     "'_'; without it the host name's such characters, or rig01"},
    {"batch", "batch", "", 0, "BATCH", Kind::number, "16777216", false,
     "Maximum launch size; capped by the selected kernel. 1..16777216; tuning sizes launches "
     "to about 4 ms below it"},
    {"no_tune", "no-tune", "", 0, "NO_TUNE", Kind::flag, std::nullopt, false,
     "Keep the compiled batch cap; Tamberline does not benchmark at startup. Without it each "
     "GPU times its kernels at start, keeps the fastest and sizes its launches"},
    {"kernel", "kernel", "", 0, "KERNEL", Kind::text, std::nullopt, false,
     "Select sha256, prepared or specialized. Default is architecture-specific with "
     "--no-tune, else the fastest on the device"},
    {"threads", "threads", "", 0, "THREADS", Kind::number, "128", false,
     "Threads per block when --kernel is specified: 64, 128 or 256"},
    {"debug", "debug", "", 0, "DEBUG", Kind::flag, std::nullopt, false,
     "More lines: connects, every share sent and accepted, kernel choice, GPU health"},
    {"api", "api", "", 0, "ADDRESS", Kind::text, std::nullopt, false,
     "Serve /status and /metrics over HTTP on HOST:PORT (keep it on loopback)"},
    {"api_token_file", "api-token-file", "", 0, "PATH", Kind::text, std::nullopt, false,
     "Allow the control routes (pause, resume, pool, reload) on the --api address with the "
     "token in this file (mode 600); or set ULMINER_API_TOKEN"},
    {"benchmark", "benchmark", "", 0, "SECONDS", Kind::number, std::nullopt, false,
     "Self-test each GPU, then mine a synthetic job; no wallet or pool"},
    {"temp_limit", "temp-limit", "", 0, "CELSIUS", Kind::number, std::nullopt, false,
     "Idle a GPU at this temperature until it is 5 degrees cooler (30..120)"},
    {"backup_pool", "backup-pool", "", 0, "POOL", Kind::list, std::nullopt, false,
     "Pool to move to when the current one is unreachable; repeatable"},
    {"failover_after", "failover-after", "", 0, "ATTEMPTS", Kind::number, "6", false,
     "Failed connection attempts before moving to the next pool"},
    {"gpu_timeout", "gpu-timeout", "", 0, "SECONDS", Kind::number, "30", false,
     "End the run when a GPU leaves its worker waiting this long"},
    {"timestamps", "timestamps", "", 0, "TIMESTAMPS", Kind::flag, std::nullopt, false,
     "Begin every line with the local time (the default unless the output goes to the "
     "systemd journal)"},
    {"no_timestamps", "no-timestamps", "", 0, "NO_TIMESTAMPS", Kind::flag, std::nullopt, false,
     "Print lines without the time"},
    {"version", "", "", 'V', "", Kind::version, std::nullopt, false,
     "Print the version, revision, compiler and CUDA architectures, then exit"},
    {"help", "help", "", 'h', "", Kind::help, std::nullopt, false, "Print help"},
}};

constexpr std::uint64_t decimal_literal(std::string_view digits) {
    std::uint64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The numeric defaults are written as text because they are converted like given values.
static_assert(decimal_literal(*OPTIONS[SLOT_BATCH].default_value) == DEFAULT_BATCH);
static_assert(decimal_literal(*OPTIONS[SLOT_THREADS].default_value) == DEFAULT_THREADS);
static_assert(decimal_literal(*OPTIONS[SLOT_FAILOVER_AFTER].default_value) ==
              DEFAULT_FAILOVER_AFTER);
static_assert(decimal_literal(*OPTIONS[SLOT_GPU_TIMEOUT].default_value) == DEFAULT_GPU_TIMEOUT);

// One option as given: its text, its number for the numeric ones, and every value of a list.
struct Given {
    std::string text;
    std::uint32_t number = 0;
    std::vector<std::string> values;
};

using GivenOptions = std::array<std::optional<Given>, SLOT_COUNT>;

// An option found in one argument, with the text attached to it ("--batch=5", "-a5").
struct Token {
    Slot slot;
    std::optional<std::string_view> attached;
};

bool takes_value(const Option& option) {
    return option.kind == Kind::text || option.kind == Kind::number || option.kind == Kind::list;
}

// "--batch <BATCH>", "--no-tune", "-V": how diagnostics and the usage line name an option.
std::string display(const Option& option) {
    if (option.long_name.empty()) {
        return fmt::format("-{}", option.short_name);
    }
    std::string out = fmt::format("--{}", option.long_name);
    if (takes_value(option)) {
        out += fmt::format(" <{}>", option.value_name);
    }
    return out;
}

// The last component of the program path when it is valid UTF-8, else the command name.
std::string program_name(std::span<const std::string> args) {
    if (args.empty()) {
        return std::string(COMMAND_NAME);
    }
    std::string_view path = args.front();
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || !text::is_valid_utf8(last)) {
        return std::string(COMMAND_NAME);
    }
    return std::string(last);
}

std::string usage_line(std::string_view program) {
    return fmt::format("Usage: {} [OPTIONS] {}", program, display(OPTIONS[SLOT_WALLET]));
}

velmora_runtime::Error diagnostic(std::string_view problem, std::string_view program,
                                  std::vector<std::string> causes = {}) {
    return velmora_runtime::Error(fmt::format("{}\n\n{}\n\nFor more information, try '--help'.",
                                              problem, usage_line(program)),
                                  std::move(causes));
}

std::string help_page(std::string_view program) {
    const auto left_column = [](const Option& option) {
        if (option.long_name.empty()) {
            return display(option);
        }
        std::string left =
            option.short_name != 0 ? fmt::format("-{}, ", option.short_name) : "    ";
        return left + display(option);
    };
    std::size_t width = 0;
    for (const auto& option : OPTIONS) {
        width = std::max(width, left_column(option).size());
    }
    std::string page = fmt::format("{}\n\nOptions:\n", usage_line(program));
    for (const auto& option : OPTIONS) {
        std::string right(option.help);
        const auto add = [&right](std::string_view part) {
            right += right.empty() ? "" : " ";
            right += part;
        };
        if (option.default_value) {
            add(fmt::format("[default: {}]", *option.default_value));
        }
        if (!option.alias.empty()) {
            add(fmt::format("[aliases: --{}]", option.alias));
        }
        const std::string left = left_column(option);
        if (right.empty()) {
            page += fmt::format("  {}\n", left);
        } else {
            page += fmt::format("  {:<{}}  {}\n", left, width, right);
        }
    }
    return page;
}

std::optional<Slot> find_long(std::string_view name) {
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        if (OPTIONS[slot].long_name.empty()) {
            continue;
        }
        if (OPTIONS[slot].long_name == name ||
            (!OPTIONS[slot].alias.empty() && OPTIONS[slot].alias == name)) {
            return static_cast<Slot>(slot);
        }
    }
    return std::nullopt;
}

std::optional<Slot> find_short(char name) {
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        if (OPTIONS[slot].short_name != 0 && OPTIONS[slot].short_name == name) {
            return static_cast<Slot>(slot);
        }
    }
    return std::nullopt;
}

// `argument` starts with '-' and is longer than "-", but is not "--".
std::optional<Token> find_option(std::string_view argument) {
    if (argument.starts_with("--")) {
        const auto body = argument.substr(2);
        const auto equals = body.find('=');
        const auto slot = find_long(body.substr(0, equals));
        if (!slot) {
            return std::nullopt;
        }
        if (equals == std::string_view::npos) {
            return Token{*slot, std::nullopt};
        }
        return Token{*slot, body.substr(equals + 1)};
    }
    const auto slot = find_short(argument[1]);
    if (!slot) {
        return std::nullopt;
    }
    auto rest = argument.substr(2);
    if (rest.empty()) {
        return Token{*slot, std::nullopt};
    }
    if (rest.starts_with('=')) {
        rest.remove_prefix(1);
    }
    return Token{*slot, rest};
}

// The spelling of an unknown option for its diagnostic: without any "=value".
std::string_view option_spelling(std::string_view argument) {
    return argument.starts_with("--") ? argument.substr(0, argument.find('=')) : argument;
}

// An argument after an option that needs a value is taken as that value unless it looks
// like an option itself, so that a forgotten value is reported rather than swallowing the
// next option.
bool looks_like_option(std::string_view argument) {
    return argument.size() > 1 && argument.starts_with('-');
}

Result<std::uint32_t> convert_number(std::string_view text) {
    const auto value = text::parse_decimal(text, std::numeric_limits<std::uint32_t>::max(),
                                           text::PlusSign::refused);
    if (!value) {
        return std::unexpected(value.error());
    }
    return static_cast<std::uint32_t>(*value);
}

// None: the run decides by where its output goes.
std::optional<bool> timestamps(const GivenOptions& given) {
    if (given[SLOT_TIMESTAMPS]) {
        return true;
    }
    if (given[SLOT_NO_TIMESTAMPS]) {
        return false;
    }
    return std::nullopt;
}

Result<Cli> read_back(const GivenOptions& given) {
    const auto text = [&given](Slot slot) {
        return given[slot] ? given[slot]->text : std::string(*OPTIONS[slot].default_value);
    };
    const auto number = [&given](Slot slot) -> Result<std::uint32_t> {
        if (given[slot]) {
            return given[slot]->number;
        }
        return convert_number(*OPTIONS[slot].default_value);
    };
    const auto optional_text = [&given](Slot slot) -> std::optional<std::string> {
        if (given[slot]) {
            return given[slot]->text;
        }
        return std::nullopt;
    };
    const auto batch = number(SLOT_BATCH);
    if (!batch) {
        return std::unexpected(batch.error());
    }
    const auto threads = number(SLOT_THREADS);
    if (!threads) {
        return std::unexpected(threads.error());
    }
    const auto failover_after = number(SLOT_FAILOVER_AFTER);
    if (!failover_after) {
        return std::unexpected(failover_after.error());
    }
    const auto gpu_timeout = number(SLOT_GPU_TIMEOUT);
    if (!gpu_timeout) {
        return std::unexpected(gpu_timeout.error());
    }
    const auto optional_number = [&given](Slot slot) -> std::optional<std::uint32_t> {
        if (given[slot]) {
            return given[slot]->number;
        }
        return std::nullopt;
    };
    return Cli{
        .algo = text(SLOT_ALGO),
        .pool = text(SLOT_POOL),
        .wallet = text(SLOT_WALLET),
        .gpus = text(SLOT_GPUS),
        .worker = optional_text(SLOT_WORKER),
        .batch = *batch,
        .no_tune = given[SLOT_NO_TUNE].has_value(),
        .kernel = optional_text(SLOT_KERNEL),
        .threads = *threads,
        .debug = given[SLOT_DEBUG].has_value(),
        .api = optional_text(SLOT_API),
        .api_token_file = optional_text(SLOT_API_TOKEN_FILE),
        .benchmark = optional_number(SLOT_BENCHMARK),
        .temp_limit = optional_number(SLOT_TEMP_LIMIT),
        .backup_pools =
            given[SLOT_BACKUP_POOL] ? given[SLOT_BACKUP_POOL]->values : std::vector<std::string>{},
        .failover_after = *failover_after,
        .gpu_timeout = *gpu_timeout,
        .timestamps = timestamps(given),
    };
}

}  // namespace

Result<std::variant<Cli, HelpRequest, VersionRequest>> parse_cli(
    std::span<const std::string> args) {
    const std::string program = program_name(args);
    const auto problem = [&program](std::string_view what, std::vector<std::string> causes = {}) {
        return std::unexpected(diagnostic(what, program, std::move(causes)));
    };
    constexpr std::string_view INVALID_UTF8 = "invalid UTF-8 was detected in one or more arguments";

    GivenOptions given;
    bool options_ended = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view argument = args[i];
        if (!text::is_valid_utf8(argument)) {
            return problem(INVALID_UTF8);
        }
        if (!options_ended && argument == "--") {
            options_ended = true;
            continue;
        }
        if (options_ended || !looks_like_option(argument)) {
            return problem(fmt::format("unexpected argument '{}' found", argument));
        }
        const auto token = find_option(argument);
        if (!token) {
            const std::string_view spelling = option_spelling(argument);
            auto unknown = problem(fmt::format("unexpected argument '{}' found", spelling));
            // This command has no long version option; -V is how the version is asked for.
            if (spelling == "--version") {
                return std::unexpected(
                    std::move(unknown.error())
                        .with_hint(fmt::format("{} -V prints the version", program)));
            }
            return unknown;
        }
        const Option& option = OPTIONS[token->slot];
        if (!takes_value(option) && token->attached) {
            return problem(
                fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                            *token->attached, display(option)));
        }
        if (option.kind == Kind::help) {
            return HelpRequest{help_page(program)};
        }
        if (option.kind == Kind::version) {
            return VersionRequest{};
        }
        if (given[token->slot] && option.kind != Kind::list) {
            return problem(
                fmt::format("the argument '{}' cannot be used multiple times", display(option)));
        }
        Given value;
        if (token->attached) {
            value.text = *token->attached;
        } else if (takes_value(option)) {
            if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
                return problem(fmt::format("a value is required for '{}' but none was supplied",
                                           display(option)));
            }
            value.text = args[++i];
            if (!text::is_valid_utf8(value.text)) {
                return problem(INVALID_UTF8);
            }
        }
        if (option.kind == Kind::number) {
            const auto number = convert_number(value.text);
            if (!number) {
                return problem(
                    fmt::format("invalid value '{}' for '{}'", value.text, display(option)),
                    {number.error().message()});
            }
            value.number = *number;
        }
        if (option.kind == Kind::list) {
            auto& list = given[token->slot];
            if (!list) {
                list.emplace();
            }
            list->values.push_back(std::move(value.text));
            continue;
        }
        given[token->slot] = std::move(value);
    }
    if (given[SLOT_TIMESTAMPS] && given[SLOT_NO_TIMESTAMPS]) {
        return problem(fmt::format("the argument '{}' cannot be used with '{}'",
                                   display(OPTIONS[SLOT_TIMESTAMPS]),
                                   display(OPTIONS[SLOT_NO_TIMESTAMPS])));
    }
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        // A benchmark mines a synthetic job of its own: nothing is paid, so no wallet is needed.
        const bool needed = !(slot == SLOT_WALLET && given[SLOT_BENCHMARK]);
        if (OPTIONS[slot].required && needed && !given[slot]) {
            return problem(fmt::format("the following required arguments were not provided:\n  {}",
                                       display(OPTIONS[slot])));
        }
    }
    auto cli = read_back(given);
    if (!cli) {
        return std::unexpected(cli.error());
    }
    return std::move(*cli);
}

}  // namespace velmora_algo_tamberline
