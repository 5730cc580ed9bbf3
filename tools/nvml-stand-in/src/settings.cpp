/*
 * Turns environment entries and the text of a temperature file into checked values, or into a
 * message saying what was refused. read_settings picks a reader by the entry's name and stops at
 * the first refusal. The device count is settled and the bus ids checked after the last entry,
 * because the entries may come in any order. The list readers refuse an empty list, and the
 * getters depend on that, since for_device takes a list's last element.
 */
#include "settings.hpp"

#include <charconv>
#include <climits>
#include <ranges>
#include <set>
#include <type_traits>

#include "results.hpp"

namespace velmora_nvml_stand_in {

namespace {

using Outcome = std::expected<void, std::string>;

// Plain decimal digits up to `limit`: no sign, no blanks, nothing after the number.
template <typename T>
std::optional<T> decimal(std::string_view text, T limit) {
    // from_chars takes a minus sign for signed types.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first character that is not a digit, so the end
    // check is what refuses "12x". A number too large for T is an error rather than a wrapped
    // value, and one that fits T can still be over the limit, such as 201 against 200.
    if (error != std::errc{} || end != text.data() + text.size() || value > limit) {
        return std::nullopt;
    }
    return value;
}

// The comma-separated pieces of `text`, each read by `parse`; none when any piece is refused.
template <typename Parse>
auto parse_list(std::string_view text, Parse parse) -> std::optional<
    std::vector<typename std::invoke_result_t<Parse, std::string_view>::value_type>> {
    // The element type is whatever `parse` wraps in its optional. For parse_fan that is itself an
    // optional, so a list of fans can hold devices without one.
    std::vector<typename std::invoke_result_t<Parse, std::string_view>::value_type> values;
    // Splitting an empty text gives no piece at all, not one empty piece.
    if (text.empty()) {
        return std::nullopt;
    }
    // Splitting keeps empty pieces, so "60,,70" and "60," each contain one. The parsers used here
    // refuse an empty piece, and with it the whole list.
    for (const auto piece : std::views::split(text, ',')) {
        const auto parsed = parse(std::string_view(piece.begin(), piece.end()));
        if (!parsed) {
            return std::nullopt;
        }
        values.push_back(*parsed);
    }
    return values;
}

std::optional<unsigned> parse_temperature(std::string_view text) {
    return decimal(text, MAX_TEMPERATURE_C);
}

std::optional<unsigned> parse_unsigned(std::string_view text) {
    return decimal(text, UINT_MAX);
}

// A mask of reason bits: decimal, or hexadecimal after "0x".
std::optional<std::uint64_t> parse_mask(std::string_view text) {
    // The prefix must be in lower case: "0X10" goes to decimal, which stops at the X and refuses
    // it.
    if (!text.starts_with("0x")) {
        return decimal(text, UINT64_MAX);
    }
    text.remove_prefix(2);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The empty check refuses a bare "0x". Digits may be in either case, so "0xA" and "0xa" are
    // both 10, and a value over 64 bits is an error.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A fan speed in percent, or "none" for a device without a fan.
std::optional<std::optional<unsigned>> parse_fan(std::string_view text) {
    if (text == "none") {
        // The outer optional is present and the inner one empty: the text was understood, and it
        // says there is no fan.
        return std::optional<unsigned>{};
    }
    const auto percent = decimal(text, 100u);
    // Without this check an empty `percent` would be wrapped in a present outer value, and "150"
    // would pass for a device without a fan.
    if (!percent) {
        return std::nullopt;
    }
    return percent;
}

// A result is a number or a result name such as NVML_ERROR_GPU_IS_LOST.
std::optional<nvmlReturn_t> parse_result(std::string_view text) {
    if (const auto known = find_result(text)) {
        return known->code;
    }
    // A number need not be in the result table: 500 is accepted, and nvmlErrorString then gives
    // "Unknown Error" for it.
    return decimal<nvmlReturn_t>(text, INT_MAX);
}

// The result converts to any std::expected whose error is a string, so readers of different value
// types can return it directly.
std::unexpected<std::string> refuse(std::string_view setting, std::string_view expected,
                                    std::string_view value) {
    return std::unexpected(std::string(setting) + " must be " + std::string(expected) + ", not '" +
                           std::string(value) + "'");
}

// Reads a per-device list into `out`, or refuses it naming what it should be.
template <typename T, typename Parse>
Outcome read_list(std::string_view setting, std::string_view expected, std::string_view value,
                  std::vector<T>& out, Parse parse) {
    auto values = parse_list(value, parse);
    if (!values) {
        return refuse(setting, expected, value);
    }
    // The list replaces the default rather than extending it, so "50,70" leaves no trace of the
    // preset 60. A refused value leaves `out` untouched.
    out = std::move(*values);
    return {};
}

// "call:use:result[,call:use:result...]" with use a number from 1 or "all".
Outcome read_failures(std::string_view value, Settings& settings) {
    // An empty value means no injected failures, whereas an empty per-device list is refused.
    if (value.empty()) {
        return {};
    }
    for (const auto piece : std::views::split(value, ',')) {
        const std::string_view entry(piece.begin(), piece.end());
        const auto bad = [&](std::string_view why) {
            return std::unexpected("VELMORA_NVML_FAIL: " + std::string(why) + " in '" +
                                   std::string(entry) + "' (expected call:use:result)");
        };
        std::vector<std::string_view> fields;
        for (const auto field : std::views::split(entry, ':')) {
            fields.emplace_back(field.begin(), field.end());
        }
        // An empty piece, as after a trailing comma, splits into no fields at all and is refused
        // here.
        if (fields.size() != 3) {
            return bad("not three fields");
        }
        if (std::ranges::find(EXPORTED_CALLS, fields[0]) == EXPORTED_CALLS.end()) {
            return bad("a function this library does not export with a result code");
        }
        std::optional<std::uint64_t> use;  // none: every use
        if (fields[1] != "all") {
            use = decimal<std::uint64_t>(fields[1], UINT64_MAX);
            // Uses are counted from 1, so a failure set for use 0 could never fire.
            if (!use || *use == 0) {
                return bad("a use that is neither a number from 1 nor 'all'");
            }
        }
        const auto result = parse_result(fields[2]);
        if (!result) {
            return bad("a result that is neither a number nor a known result name");
        }
        // The order of entries matters: enter returns the first match, so an "all" entry hides
        // later entries for the same function.
        settings.failures.push_back({std::string(fields[0]), use, *result});
    }
    return {};
}

// Checks what single settings cannot: bus ids for devices that do not exist, and two devices
// on one bus id.
Outcome check_bus_ids(const Settings& settings) {
    if (settings.bus_ids.size() > settings.devices) {
        return std::unexpected("VELMORA_NVML_BUS_IDS names " +
                               std::to_string(settings.bus_ids.size()) +
                               " devices, but there are " + std::to_string(settings.devices));
    }
    // Ids are compared after defaults are filled in, because an explicit id can clash with a
    // default one. With two devices and only "0000:02:00.0" given, device 0 has bus 2, and device
    // 1 gets the default bus 1 + 1 = 2, so device 1 is refused.
    std::set<PciAddress> seen;
    for (std::uint32_t index = 0; index < settings.devices; ++index) {
        const PciAddress id = settings.bus_id(index);
        if (!seen.insert(id).second) {
            return std::unexpected("VELMORA_NVML_BUS_IDS gives device " + std::to_string(index) +
                                   " the bus id of an earlier device");
        }
    }
    return {};
}

}  // namespace

PciAddress Settings::bus_id(std::uint32_t index) const {
    if (index < bus_ids.size()) {
        return bus_ids[index];
    }
    return PciAddress{0, index + 1, 0, 0};
}

// With the list 50,70, devices 0, 1 and 2 get 50, 70 and 70. The list getters below follow the
// same rule.
unsigned Settings::temperature(std::uint32_t index) const {
    return for_device(temperatures, index);
}

unsigned Settings::power_mw(std::uint32_t index) const {
    return for_device(powers_mw, index);
}

std::optional<unsigned> Settings::fan_percent(std::uint32_t index) const {
    return for_device(fans, index);
}

unsigned Settings::sm_clock_mhz(std::uint32_t index) const {
    return for_device(sm_clocks_mhz, index);
}

std::uint64_t Settings::clock_reason_mask(std::uint32_t index) const {
    return for_device(clock_reasons, index);
}

unsigned Settings::pcie_replay_count(std::uint32_t index) const {
    return for_device(pcie_replays, index);
}

std::expected<Settings, std::string> read_settings(std::span<const std::string_view> environment) {
    Settings settings;
    // The two counts are kept apart until the loop ends, so that the library's own setting wins
    // whichever entry comes first.
    std::optional<std::uint32_t> own_devices;
    std::optional<std::uint32_t> driver_devices;
    for (const auto entry : environment) {
        // Only the first equals sign separates, so a file path may contain more of them. An entry
        // without one is all name, with an empty value.
        const auto equals = entry.find('=');
        const auto name = entry.substr(0, equals);
        const auto value =
            equals == std::string_view::npos ? std::string_view{} : entry.substr(equals + 1);
        if (!name.starts_with(SETTING_PREFIX) && name != DRIVER_DEVICES_SETTING) {
            continue;
        }
        Outcome outcome;
        if (name == "VELMORA_NVML_DEVICES" || name == DRIVER_DEVICES_SETTING) {
            const auto devices = decimal(value, MAX_DEVICES);
            (name == DRIVER_DEVICES_SETTING ? driver_devices : own_devices) = devices;
            outcome =
                devices ? Outcome{}
                        : refuse(name, "a number from 0 to " + std::to_string(MAX_DEVICES), value);
        } else if (name == "VELMORA_NVML_BUS_IDS") {
            outcome = read_list(name, "a list of PCI bus ids such as 0000:01:00.0", value,
                                settings.bus_ids, parse_bus_id);
        } else if (name == "VELMORA_NVML_TEMPERATURES") {
            outcome = read_list(name, "a list of temperatures from 0 to 200", value,
                                settings.temperatures, parse_temperature);
        } else if (name == "VELMORA_NVML_TEMPERATURE_FILE") {
            // Only emptiness is checked here. The file is opened when a temperature is queried, so
            // it may be created after the settings are read.
            outcome = value.empty() ? refuse(name, "a file path", value) : Outcome{};
            settings.temperature_file = std::string(value);
        } else if (name == "VELMORA_NVML_POWERS_MW") {
            outcome =
                read_list(name, "a list of milliwatts", value, settings.powers_mw, parse_unsigned);
        } else if (name == "VELMORA_NVML_FANS") {
            outcome = read_list(name, "a list of percentages from 0 to 100 or none", value,
                                settings.fans, parse_fan);
        } else if (name == "VELMORA_NVML_SM_CLOCKS_MHZ") {
            outcome = read_list(name, "a list of clocks in MHz", value, settings.sm_clocks_mhz,
                                parse_unsigned);
        } else if (name == "VELMORA_NVML_CLOCK_REASONS") {
            outcome = read_list(name, "a list of reason masks, decimal or 0x hexadecimal", value,
                                settings.clock_reasons, parse_mask);
        } else if (name == "VELMORA_NVML_PCIE_REPLAYS") {
            outcome = read_list(name, "a list of replay counts", value, settings.pcie_replays,
                                parse_unsigned);
        } else if (name == "VELMORA_NVML_FAIL") {
            outcome = read_failures(value, settings);
        } else {
            // A misspelling such as VELMORA_NVML_FAN has the prefix but matches no branch, and
            // ends here instead of being ignored.
            outcome = std::unexpected("unknown setting " + std::string(name));
        }
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
    }
    settings.devices = own_devices.value_or(driver_devices.value_or(DEFAULT_DEVICES));
    if (const Outcome checked = check_bus_ids(settings); !checked) {
        return std::unexpected(checked.error());
    }
    return settings;
}

std::expected<std::vector<FileTemperature>, std::string> parse_temperature_file(
    std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // Trimming lets the file end in a newline. Blanks inside the list stay and are refused, so
    // "60,70" is read but "60, 70" is not.
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    auto temperatures =
        parse_list(text, [](std::string_view entry) -> std::optional<FileTemperature> {
            // Numbers are tried first and mean degrees, so "15" is 15 degrees and not result code
            // 15. A failure has to be given by name.
            if (const auto celsius = parse_temperature(entry)) {
                return FileTemperature{.celsius = *celsius};
            }
            const auto failure = find_result(entry);
            // NVML_SUCCESS in `failure` marks an entry that holds a reading, so accepting that
            // name would report 0 degrees.
            if (!failure || failure->code == NVML_SUCCESS) {
                return std::nullopt;
            }
            return FileTemperature{.failure = failure->code};
        });
    // A file that is empty or all blanks is refused too, so a returned list has at least one entry
    // for for_device to use.
    if (!temperatures) {
        return std::unexpected(
            "a temperature file must hold a list of temperatures from 0 to 200 or result "
            "names, not '" +
            std::string(text) + "'");
    }
    return std::move(*temperatures);
}

}  // namespace velmora_nvml_stand_in
