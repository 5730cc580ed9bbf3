#include "settings.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>

#include "errors.hpp"

namespace velmora_cpu_driver {

namespace {

using Outcome = std::expected<void, std::string>;

// Plain decimal digits only: no sign, no blanks, nothing after the number.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(at + 1);
    }
}

std::unexpected<std::string> refuse(std::string_view setting, std::string_view expected,
                                    std::string_view value) {
    return std::unexpected(std::string(setting) + " must be " + std::string(expected) + ", not '" +
                           std::string(value) + "'");
}

Outcome read_devices(std::string_view value, Settings& settings) {
    const auto devices = parse_decimal<std::uint32_t>(value);
    if (!devices || *devices > MAX_DEVICES) {
        return refuse("VELMORA_STANDIN_DEVICES",
                      "a number from 0 to " + std::to_string(MAX_DEVICES), value);
    }
    settings.devices = *devices;
    return {};
}

// A per-device list: one or more comma-separated values, each read by `parse`.
template <typename T, typename Parse>
Outcome read_list(std::string_view setting, std::string_view expected, std::string_view value,
                  std::vector<T>& out, Parse parse) {
    std::vector<T> values;
    for (const auto piece : split(value, ',')) {
        const std::optional<T> parsed = parse(piece);
        if (!parsed) {
            return refuse(setting, expected, value);
        }
        values.push_back(*parsed);
    }
    out = std::move(values);
    return {};
}

std::optional<std::string> parse_name(std::string_view text) {
    if (text.empty() || text.size() > MAX_DEVICE_NAME) {
        return std::nullopt;
    }
    return std::string(text);
}

// "major.minor", e.g. 8.6 or 12.0.
std::optional<ComputeCapability> parse_compute(std::string_view text) {
    const auto fields = split(text, '.');
    if (fields.size() != 2) {
        return std::nullopt;
    }
    const auto major = parse_decimal<int>(fields[0]);
    const auto minor = parse_decimal<int>(fields[1]);
    if (!major || !minor || *major < 1 || *major > 99 || *minor > 9) {
        return std::nullopt;
    }
    return ComputeCapability{*major, *minor};
}

std::optional<bool> parse_flag(std::string_view text) {
    if (text == "0" || text == "1") {
        return text == "1";
    }
    return std::nullopt;
}

// A result is a number or a driver error name such as CUDA_ERROR_NO_DEVICE.
std::optional<CUresult> parse_result(std::string_view text) {
    if (const auto known = find_error(text)) {
        return known->code;
    }
    const auto number = parse_decimal<unsigned>(text);
    if (!number || *number > static_cast<unsigned>(INT_MAX)) {
        return std::nullopt;
    }
    return static_cast<CUresult>(*number);
}

// "call:use:result[,call:use:result...]", e.g. "cuInit:1:100,cuDeviceGetCount:2:3".
Outcome read_failures(std::string_view value, Settings& settings) {
    if (value.empty()) {
        return {};
    }
    for (const auto entry : split(value, ',')) {
        const auto bad = [&](std::string_view why) {
            return std::unexpected("VELMORA_STANDIN_FAIL: " + std::string(why) + " in '" +
                                   std::string(entry) + "' (expected call:use:result)");
        };
        const auto fields = split(entry, ':');
        if (fields.size() != 3) {
            return bad("not three fields");
        }
        if (std::ranges::find(EXPORTED_CALLS, fields[0]) == EXPORTED_CALLS.end()) {
            return bad("a function this library does not export");
        }
        const auto use = parse_decimal<std::uint64_t>(fields[1]);
        if (!use || *use == 0) {
            return bad("a use number that is not 1 or more");
        }
        const auto result = parse_result(fields[2]);
        if (!result) {
            return bad("a result that is neither a number nor a known error name");
        }
        settings.failures.push_back({std::string(fields[0]), *use, *result});
    }
    return {};
}

// "n:result": the n-th driver call fails with result.
Outcome read_nth_failure(std::string_view value, Settings& settings) {
    const auto fields = split(value, ':');
    const auto call = fields.size() == 2 ? parse_decimal<std::uint64_t>(fields[0]) : std::nullopt;
    const auto result = fields.size() == 2 ? parse_result(fields[1]) : std::nullopt;
    if (!call || *call == 0 || !result) {
        return refuse("VELMORA_STANDIN_FAIL_NTH", "n:result with n 1 or more", value);
    }
    settings.nth_failure = NthCallFailure{*call, *result};
    return {};
}

template <typename T>
const T& for_ordinal(const std::vector<T>& values, std::uint32_t ordinal) {
    return values[std::min<std::size_t>(ordinal, values.size() - 1)];
}

}  // namespace

const std::string& Settings::name(std::uint32_t ordinal) const {
    return for_ordinal(names, ordinal);
}

ComputeCapability Settings::compute_capability(std::uint32_t ordinal) const {
    return for_ordinal(compute, ordinal);
}

bool Settings::has_memory_pools(std::uint32_t ordinal) const {
    return memory_pools[std::min<std::size_t>(ordinal, memory_pools.size() - 1)];
}

std::expected<Settings, std::string> read_settings(std::span<const std::string_view> environment) {
    Settings settings;
    for (const auto entry : environment) {
        if (!entry.starts_with(SETTING_PREFIX)) {
            continue;
        }
        const auto equals = entry.find('=');
        const auto name = entry.substr(0, equals);
        const auto value =
            equals == std::string_view::npos ? std::string_view{} : entry.substr(equals + 1);
        Outcome outcome;
        if (name == "VELMORA_STANDIN_DEVICES") {
            outcome = read_devices(value, settings);
        } else if (name == "VELMORA_STANDIN_NAMES") {
            outcome = read_list(name, "a list of names of 1 to 255 bytes", value, settings.names,
                                parse_name);
        } else if (name == "VELMORA_STANDIN_CC") {
            outcome = read_list(name, "a list of major.minor values such as 8.6", value,
                                settings.compute, parse_compute);
        } else if (name == "VELMORA_STANDIN_MEMORY_POOLS") {
            outcome =
                read_list(name, "a list of 0 and 1", value, settings.memory_pools, parse_flag);
        } else if (name == "VELMORA_STANDIN_FAIL") {
            outcome = read_failures(value, settings);
        } else if (name == "VELMORA_STANDIN_FAIL_NTH") {
            outcome = read_nth_failure(value, settings);
        } else if (name == "VELMORA_STANDIN_FAKE_HIT") {
            const auto flag = parse_flag(value);
            outcome = flag ? Outcome{} : refuse(name, "0 or 1", value);
            settings.fake_hit = flag.value_or(false);
        } else {
            outcome = std::unexpected("unknown setting " + std::string(name));
        }
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
    }
    return settings;
}

}  // namespace velmora_cpu_driver
