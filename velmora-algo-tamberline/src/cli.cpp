/*
 * Turns command line arguments and settings from a file into one Cli record, driven by a single
 * table of options. parse_given reads each layer into an array of optional values indexed by Slot.
 * parse_layers merges the two arrays, the command line over the file, and notes each value's
 * origin; finish then checks the merged options and read_back builds the record. parse_cli takes
 * the same path with an empty file layer. Help and version end a parse early. Numbers are checked
 * here only as 32-bit decimals, not against the ranges in the help texts.
 */
#include "cli.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace velmora_algo_tamberline {

namespace {

using velmora_runtime::Result;

constexpr std::string_view COMMAND_NAME = "velmora-algo-tamberline";

// Positions in OPTIONS, which is also the order of the help page.
enum Slot : std::size_t {
    // A new slot needs its row at the same position in OPTIONS. The compiler does not check this
    // in general: a missing row would leave an empty last entry, and swapped rows would give one
    // option the other's name and kind.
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
    SLOT_CONFIG,
    SLOT_PRINT_CONFIG,
    SLOT_VERSION,
    SLOT_HELP,
    // Must stay last, as it gives the length of OPTIONS and GivenOptions and bounds the loops over
    // them.
    SLOT_COUNT
};

// `list`: text that may be given more than once, each value kept in order. `help` and
// `version` end the parse with a page to print.
enum class Kind { text, number, flag, list, help, version };

// One row of the table. Parsing, the help page, the diagnostics and the exported option keys all
// read these rows, so a change to a row shows in each of them.
struct Option {
    std::string_view id;          // the parser's identifier of the option
    std::string_view long_name;   // without the leading "--"; empty for a short name alone
    std::string_view alias;       // a second long name, shown on the help page; or empty
    char short_name;              // or 0
    std::string_view value_name;  // declared for flags too, never shown for them
    Kind kind;
    // Shown in brackets on the help page and passed on by option_keys. It never enters
    // GivenOptions, so an empty slot there still means that nobody gave the option.
    std::optional<std::string_view> default_value;
    bool required;
    std::string_view help;
};

// The row for -V has no long name, which keeps it out of find_long, option_keys and the origins.
// Help has one, so option_keys leaves it out by its kind instead.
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
     "to about 4 ms below it; or one per GPU, comma-separated"},
    {"no_tune", "no-tune", "", 0, "NO_TUNE", Kind::flag, std::nullopt, false,
     "Keep the compiled batch cap; Tamberline does not benchmark at startup. Without it each "
     "GPU times its kernels at start, keeps the fastest and sizes its launches"},
    {"kernel", "kernel", "", 0, "KERNEL", Kind::text, std::nullopt, false,
     "Select sha256, prepared or specialized. Default is architecture-specific with "
     "--no-tune, else the fastest on the device; or one per GPU, comma-separated"},
    {"threads", "threads", "", 0, "THREADS", Kind::number, "128", false,
     "Threads per block when --kernel is specified: 64, 128 or 256; or one per GPU, "
     "comma-separated"},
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
     "Idle a GPU at this temperature until it is 5 degrees cooler (30..120); or one per GPU, "
     "comma-separated"},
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
    {"config", "config", "", 0, "FILE", Kind::text, std::nullopt, false,
     "Read options from this TOML file (each long option is a key); the command line "
     "overrides it"},
    {"print_config", "print-config", "", 0, "PRINT_CONFIG", Kind::flag, std::nullopt, false,
     "Print every setting with its value and origin (default, file, command line), then exit"},
    {"version", "", "", 'V', "", Kind::version, std::nullopt, false,
     "Print the version, revision, compiler and CUDA architectures, then exit"},
    {"help", "help", "", 'h', "", Kind::help, std::nullopt, false, "Print help"},
}};

// Evaluated at compile time, on the table's own literals. It expects digits only and checks
// neither that nor overflow: "128" goes 1, 12, 128.
constexpr std::uint64_t decimal_literal(std::string_view digits) {
    std::uint64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The numeric defaults are written as text because they are converted like given values.
static_assert(decimal_literal(*OPTIONS[SLOT_BATCH].default_value) == DEFAULT_BATCH);
// Besides catching a default that differs from its constant, these checks stop the build when one
// of the four rows moves to another slot or loses its default.
static_assert(decimal_literal(*OPTIONS[SLOT_THREADS].default_value) == DEFAULT_THREADS);
static_assert(decimal_literal(*OPTIONS[SLOT_FAILOVER_AFTER].default_value) ==
              DEFAULT_FAILOVER_AFTER);
static_assert(decimal_literal(*OPTIONS[SLOT_GPU_TIMEOUT].default_value) == DEFAULT_GPU_TIMEOUT);

// One option as given: its text, its number for the numeric ones, and every value of a list.
struct Given {
    // As typed, commas included, for text and number options. It stays empty for flags, where
    // being present is the whole value, and for lists, which use `values`.
    std::string text;
    // The first number when a comma list was given, so code that wants one value for every GPU can
    // read this field in both cases.
    std::uint32_t number = 0;
    // Empty after a single value, so a non-empty vector means at least two numbers were given.
    std::vector<std::uint32_t> numbers;  // a per-GPU comma list of more than one
    std::vector<std::string> values;
};

// The options that take one value per GPU as a comma list.
bool per_gpu(Slot slot) {
    // The three numeric ones are split while parsing. The kernel is text and is split only in
    // read_back.
    return slot == SLOT_KERNEL || slot == SLOT_THREADS || slot == SLOT_BATCH ||
           slot == SLOT_TEMP_LIMIT;
}

// The pieces of a comma list, empty ones included.
std::vector<std::string> split_commas(std::string_view text) {
    // "64,,256" gives three pieces with an empty one in the middle, and an empty text gives one
    // empty piece. The result is never empty, which parse_given relies on when it takes the first
    // number.
    std::vector<std::string> pieces;
    for (;;) {
        const auto comma = text.find(',');
        // Without a comma, find gives npos and substr takes all that is left, so the last piece
        // needs no code of its own.
        pieces.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(comma + 1);
    }
}

using GivenOptions = std::array<std::optional<Given>, SLOT_COUNT>;

// An option found in one argument, with the text attached to it ("--batch=5", "-a5").
struct Token {
    Slot slot;
    // None and empty differ: "--worker=" attaches an empty value, while "--worker" alone takes the
    // next argument. The view points into the argument, which must outlive the token.
    std::optional<std::string_view> attached;
};

// Decides whether an attached value is allowed, whether the next argument is consumed, and whether
// the placeholder is displayed.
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
    // Trailing slashes are dropped first, so "bin/miner//" gives "miner". A lone "/" is kept here,
    // leaves nothing after its slash and falls back to the command name.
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
    // The wallet is named directly because it is the only required row in the table; another
    // required option would have to be added here too.
    return fmt::format("Usage: {} [OPTIONS] {}", program, display(OPTIONS[SLOT_WALLET]));
}

// Gives each usage error the same shape: the problem, the usage line and the pointer to help.
// Causes are passed on separately and do not become part of this text.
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
        // The four spaces are as wide as "-a, ", so the long names line up whether or not a short
        // name stands before them.
        std::string left =
            option.short_name != 0 ? fmt::format("-{}, ", option.short_name) : "    ";
        return left + display(option);
    };
    // A pass of its own, since the widest left column must be known before the first row can be
    // padded.
    std::size_t width = 0;
    for (const auto& option : OPTIONS) {
        width = std::max(width, left_column(option).size());
    }
    std::string page = fmt::format("{}\n\nOptions:\n", usage_line(program));
    for (const auto& option : OPTIONS) {
        std::string right(option.help);
        // Joins the parts with single spaces and adds none before the first, so a row without help
        // text would still begin cleanly with its default.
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
            // The inner braces take the width from the arguments, which pads each left column to
            // the widest one.
            page += fmt::format("  {:<{}}  {}\n", left, width, right);
        }
    }
    return page;
}

std::optional<Slot> find_long(std::string_view name) {
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        // Without this skip an argument such as "--=5", whose name part is empty, would match the
        // row of -V. The alias test below guards against empty names for the same reason.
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
        // Rows without a short name hold 0, which must not match a NUL character in an argument.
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
        // Only the first '=' separates name and value, so "--worker=a=b" gives the value "a=b".
        // Without one, equals is npos and the whole body is the name.
        const auto slot = find_long(body.substr(0, equals));
        if (!slot) {
            return std::nullopt;
        }
        if (equals == std::string_view::npos) {
            return Token{*slot, std::nullopt};
        }
        return Token{*slot, body.substr(equals + 1)};
    }
    // The caller's check on length makes index 1 valid. Short options are not bundled: in "-hV"
    // the rest, "V", is attached to -h, and parse_given refuses it because help takes no value.
    const auto slot = find_short(argument[1]);
    if (!slot) {
        return std::nullopt;
    }
    auto rest = argument.substr(2);
    if (rest.empty()) {
        return Token{*slot, std::nullopt};
    }
    // "-a=5" and "-a5" mean the same, so one '=' directly after the letter is dropped.
    if (rest.starts_with('=')) {
        rest.remove_prefix(1);
    }
    return Token{*slot, rest};
}

// The spelling of an unknown option for its diagnostic: without any "=value".
std::string_view option_spelling(std::string_view argument) {
    // A long option is cut at its '=', so the diagnostic does not repeat the value. A short one is
    // shown in full, since its value may follow the letter directly.
    return argument.starts_with("--") ? argument.substr(0, argument.find('=')) : argument;
}

// An argument after an option that needs a value is taken as that value unless it looks
// like an option itself, so that a forgotten value is reported rather than swallowing the
// next option.
bool looks_like_option(std::string_view argument) {
    // A lone "-" counts as a value. One that begins with a dash, such as "-5", has to be attached,
    // as in "--worker=-5".
    return argument.size() > 1 && argument.starts_with('-');
}

// The limit handed to the parser is the largest 32-bit number, which is what makes the narrowing
// cast at the end lossless.
Result<std::uint32_t> convert_number(std::string_view text) {
    const auto value = text::parse_decimal(text, std::numeric_limits<std::uint32_t>::max(),
                                           text::PlusSign::refused);
    if (!value) {
        return std::unexpected(value.error());
    }
    return static_cast<std::uint32_t>(*value);
}

// The first of a comma list, which is what one value for every GPU gives too.
std::optional<std::string> kernel(const GivenOptions& given) {
    // "prepared,sha256" gives "prepared". An option given with an empty value yields an empty
    // string, not none, so the two can still be told apart.
    if (!given[SLOT_KERNEL]) {
        return std::nullopt;
    }
    const std::string& text = given[SLOT_KERNEL]->text;
    return text.substr(0, text.find(','));
}

// None: the run decides by where its output goes.
std::optional<bool> timestamps(const GivenOptions& given) {
    // finish has already refused the case where both are set, so the order of these two tests
    // decides nothing.
    if (given[SLOT_TIMESTAMPS]) {
        return true;
    }
    if (given[SLOT_NO_TIMESTAMPS]) {
        return false;
    }
    return std::nullopt;
}

// Expects options that have passed the checks in finish. Converts what was given, or the default
// from the table, into the fields of the record.
Result<Cli> read_back(const GivenOptions& given) {
    const auto text = [&given](Slot slot) {
        return given[slot] ? given[slot]->text : std::string(*OPTIONS[slot].default_value);
    };
    // A given number was converted during parsing, so only a default is converted here. That goes
    // through the same function as user input, hence the Result.
    const auto number = [&given](Slot slot) -> Result<std::uint32_t> {
        if (given[slot]) {
            return given[slot]->number;
        }
        return convert_number(*OPTIONS[slot].default_value);
    };
    // Keeps "not given" apart from "given as empty", which a plain string could not express.
    const auto optional_text = [&given](Slot slot) -> std::optional<std::string> {
        if (given[slot]) {
            return given[slot]->text;
        }
        return std::nullopt;
    };
    // The numbers are converted ahead of the record because an error must return early, which is
    // not possible inside the initializer below.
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
    // A flag is true when its slot is filled. Options that take one value per GPU fill two fields:
    // "--threads 64,128" gives threads 64 and threads_per_gpu {64, 128}, while "--threads 64"
    // leaves the vector empty. A kernel list is likewise stored only when the text contains a
    // comma.
    return Cli{
        .algo = text(SLOT_ALGO),
        .pool = text(SLOT_POOL),
        .wallet = text(SLOT_WALLET),
        .gpus = text(SLOT_GPUS),
        .worker = optional_text(SLOT_WORKER),
        .batch = *batch,
        .no_tune = given[SLOT_NO_TUNE].has_value(),
        .kernel = kernel(given),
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
        .kernels = given[SLOT_KERNEL] && given[SLOT_KERNEL]->text.find(',') != std::string::npos
                       ? split_commas(given[SLOT_KERNEL]->text)
                       : std::vector<std::string>{},
        .threads_per_gpu =
            given[SLOT_THREADS] ? given[SLOT_THREADS]->numbers : std::vector<std::uint32_t>{},
        .batch_per_gpu =
            given[SLOT_BATCH] ? given[SLOT_BATCH]->numbers : std::vector<std::uint32_t>{},
        .temp_limits =
            given[SLOT_TEMP_LIMIT] ? given[SLOT_TEMP_LIMIT]->numbers : std::vector<std::uint32_t>{},
        .config = optional_text(SLOT_CONFIG),
        .print_config = given[SLOT_PRINT_CONFIG].has_value(),
        .gpu_tables = {},
    };
}

// Where a parse of one layer stopped early: help or version asked for.
using Stop = std::variant<HelpRequest, VersionRequest>;

// The options of one layer, read from `args` beginning at `first`.
Result<std::variant<GivenOptions, Stop>> parse_given(std::span<const std::string> args,
                                                     std::size_t first,
                                                     const std::string& program) {
    // Each failure below returns through this, so it carries the usage line with the right program
    // name.
    const auto problem = [&program](std::string_view what, std::vector<std::string> causes = {}) {
        return std::unexpected(diagnostic(what, program, std::move(causes)));
    };
    constexpr std::string_view INVALID_UTF8 = "invalid UTF-8 was detected in one or more arguments";

    GivenOptions given;
    bool options_ended = false;
    // The command line starts at 1 to pass over the program path; the file layer has no such entry
    // and starts at 0.
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string_view argument = args[i];
        // Checked before anything else because the diagnostics below quote the argument.
        if (!text::is_valid_utf8(argument)) {
            return problem(INVALID_UTF8);
        }
        if (!options_ended && argument == "--") {
            options_ended = true;
            continue;
        }
        // There are no positional arguments, so whatever follows "--" is refused, even a known
        // option. A "--" with nothing after it is accepted.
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
        // Also catches "--debug=", where the attached text is empty but present.
        if (!takes_value(option) && token->attached) {
            return problem(
                fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                            *token->attached, display(option)));
        }
        // Arguments are handled in order, so help given first hides later mistakes, while an error
        // before it is reported instead of the page.
        if (option.kind == Kind::help) {
            return Stop{HelpRequest{help_page(program)}};
        }
        if (option.kind == Kind::version) {
            return Stop{VersionRequest{}};
        }
        // Applies within one layer only. The file and the command line may both give an option,
        // and parse_layers then chooses between them.
        if (given[token->slot] && option.kind != Kind::list) {
            return problem(
                fmt::format("the argument '{}' cannot be used multiple times", display(option)));
        }
        Given value;
        if (token->attached) {
            value.text = *token->attached;
        } else if (takes_value(option)) {
            // The bounds test comes first, since the second half reads the next argument. In
            // "--wallet --gpus 0" the wallet is reported as missing its value.
            if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
                return problem(fmt::format("a value is required for '{}' but none was supplied",
                                           display(option)));
            }
            // Advancing i consumes the value, so the loop does not see it as an argument of its
            // own. It thereby misses the UTF-8 check at the top and needs the one that follows.
            value.text = args[++i];
            if (!text::is_valid_utf8(value.text)) {
                return problem(INVALID_UTF8);
            }
        }
        if (option.kind == Kind::number) {
            // One value is for every GPU; a comma list gives one per GPU.
            const auto pieces = per_gpu(token->slot) ? split_commas(value.text)
                                                     : std::vector<std::string>{value.text};
            // One bad piece refuses the whole option. The message quotes the full text as given,
            // and the converter's own message goes along as the cause.
            for (const auto& piece : pieces) {
                const auto number = convert_number(piece);
                if (!number) {
                    return problem(
                        fmt::format("invalid value '{}' for '{}'", value.text, display(option)),
                        {number.error().message()});
                }
                value.numbers.push_back(*number);
            }
            // Has to be read before the vector is cleared for a single value. "64,64" keeps both
            // entries, because the list's length says how many GPUs it covers.
            value.number = value.numbers.front();
            if (value.numbers.size() == 1) {
                value.numbers.clear();
            }
        }
        // Each occurrence adds to the entry made by the first. The continue is needed because the
        // assignment after this block would replace the values collected so far.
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
    return given;
}

// The checks made on the merged options, and the record built from them.
Result<Cli> finish(const GivenOptions& given, const std::string& program) {
    const auto problem = [&program](std::string_view what) {
        return std::unexpected(diagnostic(what, program));
    };
    // Reached only when one layer holds both spellings, since parse_layers ignores the file's
    // spelling once the command line gives either.
    if (given[SLOT_TIMESTAMPS] && given[SLOT_NO_TIMESTAMPS]) {
        return problem(fmt::format("the argument '{}' cannot be used with '{}'",
                                   display(OPTIONS[SLOT_TIMESTAMPS]),
                                   display(OPTIONS[SLOT_NO_TIMESTAMPS])));
    }
    // Runs on the merged options, so a required value may come from either layer. Only the first
    // one missing is reported.
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        // A benchmark mines a synthetic job of its own: nothing is paid, so no wallet is needed.
        const bool needed = !(slot == SLOT_WALLET && given[SLOT_BENCHMARK]);
        if (OPTIONS[slot].required && needed && !given[slot]) {
            return problem(fmt::format("the following required arguments were not provided:\n  {}",
                                       display(OPTIONS[slot])));
        }
    }
    return read_back(given);
}

// Maps an absent value to std::monostate, so that a listing of settings can tell "not set" from an
// empty text or zero.
template <typename T>
KeyValue optional_value(const std::optional<T>& value) {
    if (value) {
        return *value;
    }
    return std::monostate{};
}

// Relies on the vector being empty when one value serves every GPU; the list is then shown as the
// single number it was given as.
KeyValue per_gpu_value(std::uint32_t one, const std::vector<std::uint32_t>& each) {
    return each.empty() ? KeyValue(one) : KeyValue(each);
}

// The inverse of read_back, one option at a time. No default case: a new option must say here
// how its value reads back, or the build warns.
KeyValue value_of(const Cli& cli, Slot slot) {
    switch (slot) {
        case SLOT_ALGO:
            return cli.algo;
        case SLOT_POOL:
            return cli.pool;
        case SLOT_WALLET:
            return cli.wallet;
        case SLOT_GPUS:
            return cli.gpus;
        case SLOT_WORKER:
            return optional_value(cli.worker);
        case SLOT_BATCH:
            return per_gpu_value(cli.batch, cli.batch_per_gpu);
        case SLOT_NO_TUNE:
            return cli.no_tune;
        case SLOT_KERNEL:
            // A list takes precedence, because the single field holds only its first entry: for
            // "prepared,sha256" it is just "prepared".
            return cli.kernels.empty() ? optional_value(cli.kernel) : KeyValue(cli.kernels);
        case SLOT_THREADS:
            return per_gpu_value(cli.threads, cli.threads_per_gpu);
        case SLOT_DEBUG:
            return cli.debug;
        case SLOT_API:
            return optional_value(cli.api);
        case SLOT_BENCHMARK:
            return optional_value(cli.benchmark);
        case SLOT_TEMP_LIMIT:
            return cli.temp_limits.empty() ? optional_value(cli.temp_limit)
                                           : KeyValue(cli.temp_limits);
        case SLOT_BACKUP_POOL:
            return cli.backup_pools;
        case SLOT_FAILOVER_AFTER:
            return cli.failover_after;
        case SLOT_GPU_TIMEOUT:
            return cli.gpu_timeout;
        case SLOT_TIMESTAMPS:
            // An empty optional equals neither true nor false. With no choice made, both spellings
            // therefore read back as false, and otherwise exactly one is true.
            return cli.timestamps == true;
        case SLOT_NO_TIMESTAMPS:
            return cli.timestamps == false;
        case SLOT_API_TOKEN_FILE:
            return optional_value(cli.api_token_file);
        case SLOT_CONFIG:
            return optional_value(cli.config);
        case SLOT_PRINT_CONFIG:
            return cli.print_config;
        // These have no field in the record. They are listed so that the compiler's check for
        // unhandled slots stays useful.
        case SLOT_VERSION:
        case SLOT_HELP:
        case SLOT_COUNT:
            break;
    }
    return std::monostate{};
}

// Help and version come out as text only to complete the switch; option_keys skips both before it
// calls this.
OptionType option_type(Kind kind) {
    switch (kind) {
        case Kind::number:
            return OptionType::number;
        case Kind::flag:
            return OptionType::flag;
        case Kind::list:
            return OptionType::list;
        case Kind::text:
        case Kind::help:
        case Kind::version:
            break;
    }
    return OptionType::text;
}

}  // namespace

// Lists the options that can be set by long name, in slot order, which key_values depends on. The
// names are views into the constant table, so they stay valid for the whole run.
std::vector<OptionKey> option_keys() {
    std::vector<OptionKey> keys;
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        const Option& option = OPTIONS[slot];
        if (option.long_name.empty() || option.kind == Kind::help || option.kind == Kind::version) {
            continue;
        }
        keys.push_back(OptionKey{.name = option.long_name,
                                 .alias = option.alias,
                                 .type = option_type(option.kind),
                                 .per_gpu = per_gpu(static_cast<Slot>(slot)),
                                 .default_value = option.default_value});
    }
    return keys;
}

// Walks the table and the keys in step. The keys are a subset of the rows in the same order, so
// each match advances to the next key and the rows in between are passed over.
std::vector<std::pair<OptionKey, KeyValue>> key_values(const Cli& cli) {
    std::vector<std::pair<OptionKey, KeyValue>> out;
    const auto keys = option_keys();
    std::size_t next = 0;
    // The second condition matters after the last key has matched: the rows for version and help
    // still follow, and keys[next] would then be past the end.
    for (std::size_t slot = 0; slot < SLOT_COUNT && next < keys.size(); ++slot) {
        if (OPTIONS[slot].long_name == keys[next].name) {
            out.emplace_back(keys[next++], value_of(cli, static_cast<Slot>(slot)));
        }
    }
    return out;
}

// A first pass, made to learn which file to read before the layers can be merged. finish is not
// called, so a wallet that is only in the file is not reported as missing. Faulty arguments are
// still refused, and a request for help or version gives no path.
Result<std::optional<std::string>> config_path_given(std::span<const std::string> args) {
    auto given = parse_given(args, 1, program_name(args));
    if (!given) {
        return std::unexpected(given.error());
    }
    const auto* options = std::get_if<GivenOptions>(&*given);
    if (options == nullptr || !(*options)[SLOT_CONFIG]) {
        return std::nullopt;
    }
    return (*options)[SLOT_CONFIG]->text;
}

Result<std::variant<Layered, HelpRequest, VersionRequest>> parse_layers(
    std::span<const std::string> file_arguments, std::span<const std::string> args) {
    // Used for both layers, so an error in the file's settings shows the same usage line as one on
    // the command line.
    const std::string program = program_name(args);
    auto from_file = parse_given(file_arguments, 0, program);
    // The file layer is parsed first, so an error in it is returned even when the command line
    // asks for help.
    if (!from_file) {
        return std::unexpected(from_file.error());
    }
    auto from_command_line = parse_given(args, 1, program);
    if (!from_command_line) {
        return std::unexpected(from_command_line.error());
    }
    // Tested before the file's own stop and before any merging, so help and version work without a
    // wallet.
    if (auto* stop = std::get_if<Stop>(&*from_command_line)) {
        return std::visit(
            [](auto request) -> std::variant<Layered, HelpRequest, VersionRequest> {
                // Both kinds of request have to leave through one return type, which is why the
                // lambda spells out the wider variant.
                return request;
            },
            std::move(*stop));
    }
    if (std::holds_alternative<Stop>(*from_file)) {
        return std::unexpected(velmora_runtime::Error("help and version are no file settings"));
    }
    // Both layers are now known to hold options, so std::get cannot throw.
    const auto& file = std::get<GivenOptions>(*from_file);
    const auto& command_line = std::get<GivenOptions>(*from_command_line);
    // The two spellings of the time stamps are one setting: either on the command line wins.
    const bool timestamps_on_command_line =
        command_line[SLOT_TIMESTAMPS] || command_line[SLOT_NO_TIMESTAMPS];
    GivenOptions merged;
    Layered layered;
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        const Option& option = OPTIONS[slot];
        // With timestamps in the file and --no-timestamps on the command line, the file's entry is
        // dropped, and the origin of "timestamps" is recorded as the default.
        const bool timestamp_slot = slot == SLOT_TIMESTAMPS || slot == SLOT_NO_TIMESTAMPS;
        Origin origin = Origin::default_value;
        // The whole value is replaced, never combined: one --backup-pool on the command line
        // discards all backup pools from the file.
        if (command_line[slot]) {
            merged[slot] = command_line[slot];
            origin = Origin::command_line;
        } else if (file[slot] && !(timestamp_slot && timestamps_on_command_line)) {
            merged[slot] = file[slot];
            origin = Origin::file;
        }
        // Keyed by long name, so the row of -V has no entry. An option that neither layer gave is
        // still listed, with the default as its origin.
        if (!option.long_name.empty()) {
            layered.origins.emplace(std::string(option.long_name), origin);
        }
    }
    // The checks come after the merge, so they judge the settings that will be used and not each
    // layer alone.
    auto cli = finish(merged, program);
    if (!cli) {
        return std::unexpected(cli.error());
    }
    layered.cli = std::move(*cli);
    return layered;
}

// For callers without a settings file. The path through parse_layers is the same, so arguments are
// checked and reported alike.
Result<std::variant<Cli, HelpRequest, VersionRequest>> parse_cli(
    std::span<const std::string> args) {
    auto parsed = parse_layers({}, args);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    return std::visit(
        [](auto value) -> std::variant<Cli, HelpRequest, VersionRequest> {
            // Layered is not an alternative of the result, so its branch must be chosen at compile
            // time. Only the record is kept from it and the origins are dropped.
            if constexpr (std::is_same_v<decltype(value), Layered>) {
                return std::move(value.cli);
            } else {
                return value;
            }
        },
        std::move(*parsed));
}

}  // namespace velmora_algo_tamberline
