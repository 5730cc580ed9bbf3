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

Outcome read_devices(std::string_view value, Settings& settings) {
    const auto devices = parse_decimal<std::uint32_t>(value);
    if (!devices || *devices > MAX_DEVICES) {
        return std::unexpected("VELMORA_STANDIN_DEVICES must be a number from 0 to " +
                               std::to_string(MAX_DEVICES) + ", not '" + std::string(value) + "'");
    }
    settings.devices = *devices;
    return {};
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

}  // namespace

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
        } else if (name == "VELMORA_STANDIN_FAIL") {
            outcome = read_failures(value, settings);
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
