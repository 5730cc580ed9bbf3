/*
 * Turns environment entries into one checked Settings value and answers questions about each
 * device from it. read_settings passes each recognised entry to a reader built from small parsers
 * that return nullopt on bad text, and stops at the first error with a message. Checks that span
 * several settings, and the numbering of the devices, wait until the whole environment has been
 * read. The lookups take the ordinal a program sees, map it through `order` to a configured
 * device, and let a short list's last value stand for the remaining devices.
 */
#include "settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <set>

#include "errors.hpp"

namespace velmora_cpu_driver {

namespace {

using Outcome = std::expected<void, std::string>;

// Plain decimal digits only: no sign, no blanks, nothing after the number.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    // The digit check comes first because from_chars would accept a minus sign for signed types.
    // Leading zeros are fine: "007" reads as 7.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With digits only, the failure left to catch is overflow, such as 4294967296 for a 32-bit
    // value.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Keeps empty pieces, so a stray separator reaches the parsers and is refused there: "a,,b" gives
// "a", "" and "b". Even empty text gives one piece, so the result is never empty. The pieces are
// views into `text` and must not outlive it.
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

// Builds messages such as "VELMORA_STANDIN_MODE must be functional or timed, not 'fast'".
std::unexpected<std::string> refuse(std::string_view setting, std::string_view expected,
                                    std::string_view value) {
    return std::unexpected(std::string(setting) + " must be " + std::string(expected) + ", not '" +
                           std::string(value) + "'");
}

Outcome read_devices(std::string_view value, Settings& settings) {
    const auto devices = parse_decimal<std::uint32_t>(value);
    // Zero is allowed and stands for a machine without devices.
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
    // Collected aside, so `out` changes only if all pieces parse. The new list replaces the old
    // one, and it holds at least one value because split returns at least one piece; for_device
    // depends on that.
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
    // The limit counts bytes, not characters. A name cannot hold a comma, since read_list has
    // already split the text there.
    if (text.empty() || text.size() > MAX_DEVICE_NAME) {
        return std::nullopt;
    }
    return std::string(text);
}

// "major.minor", e.g. 8.6 or 12.0.
std::optional<ComputeCapability> parse_compute(std::string_view text) {
    const auto fields = split(text, '.');
    // Refuses both "8" and "8.6.1".
    if (fields.size() != 2) {
        return std::nullopt;
    }
    const auto major = parse_decimal<int>(fields[0]);
    const auto minor = parse_decimal<int>(fields[1]);
    // No lower bound is needed for the minor number, as parse_decimal takes no sign.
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

// A positive rate in nonces per second, e.g. 6.5e9 or 15000000000.
std::optional<double> parse_rate(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan", which isfinite turns away. Zero and negative rates
    // are refused because launch_duration divides by the rate.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value) || value <= 0) {
        return std::nullopt;
    }
    return value;
}

// The entry whose exported name is "velmora_tamberline_" + `short_name`, e.g. "specialized_plain".
std::optional<Entry> entry_called(std::string_view short_name) {
    constexpr std::string_view PREFIX = "velmora_tamberline_";
    for (const Entry entry : velmora_tamberline_cuda::ALL_ENTRIES) {
        const std::string_view name = velmora_tamberline_cuda::entry_name(entry);
        // Compares only what follows the prefix. This relies on each entry name being at least as
        // long as PREFIX, as substr throws when asked to start past the end.
        if (name.substr(PREFIX.size()) == short_name) {
            return entry;
        }
    }
    return std::nullopt;
}

// One device's rates: "/"-separated, first none, one (every entry) or three (the scan, prepared
// and specialized entries, each in all its variants) bare rates, then any ENTRY=RATE for single
// entries by their name without the "velmora_tamberline_" prefix, e.g.
// "5e9/6e9/6.5e9/specialized_plain=8e9". Entries that nothing names run at DEFAULT_RATE.
std::optional<EntryRates> parse_entry_rates(std::string_view text) {
    // Traced for "5e9/6e9/6.5e9/specialized_plain=8e9": three fields land in `bare` and one in
    // `named`. Scan entries then get 5e9, prepared ones 6e9 and specialized ones 6.5e9, except
    // specialized_plain with 8e9.
    std::vector<double> bare;
    std::vector<std::pair<Entry, double>> named;
    for (const auto field : split(text, '/')) {
        const auto equals = field.find('=');
        if (equals == std::string_view::npos) {
            const auto rate = parse_rate(field);
            if (!rate || !named.empty()) {
                return std::nullopt;  // bare rates come first
            }
            bare.push_back(*rate);
            continue;
        }
        const auto entry = entry_called(field.substr(0, equals));
        const auto rate = parse_rate(field.substr(equals + 1));
        // An entry named twice is refused, not settled by the last value.
        if (!entry || !rate ||
            std::ranges::any_of(named, [&](const auto& n) { return n.first == *entry; })) {
            return std::nullopt;
        }
        named.emplace_back(*entry, *rate);
    }
    // Two bare rates cannot be matched to the three kinds of work, so only 0, 1 or 3 pass.
    if (bare.size() == 2 || bare.size() > 3) {
        return std::nullopt;
    }
    // Fills each slot first, so entries that nothing below touches still have a positive rate.
    EntryRates rates = EntryRates::every(bare.size() == 1 ? bare[0] : DEFAULT_RATE);
    if (bare.size() == 3) {
        for (const Entry entry : velmora_tamberline_cuda::ALL_ENTRIES) {
            // Uses the value of `work` as an index, so its enumerators must stay numbered 0, 1 and
            // 2 in the order the rates are written: scan, prepared, specialized.
            rates.rates[velmora_tamberline_cuda::entry_index(entry)] =
                bare[static_cast<std::size_t>(entry.work)];
        }
    }
    // Applied last so that a named rate overrides the one for its kind.
    for (const auto& [entry, rate] : named) {
        rates.rates[velmora_tamberline_cuda::entry_index(entry)] = rate;
    }
    return rates;
}

// Both bounds are inclusive: parse_within<1, 1024> takes 1024 and refuses 1025.
template <std::uint32_t LOW, std::uint32_t HIGH>
std::optional<std::uint32_t> parse_within(std::string_view text) {
    const auto value = parse_decimal<std::uint32_t>(text);
    if (!value || *value < LOW || *value > HIGH) {
        return std::nullopt;
    }
    return value;
}

// The length must match exactly, so "1" is refused where two digits are due and "1f" reads as 31.
// Upper and lower case are both accepted.
std::optional<std::uint32_t> parse_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc{} || end != text.data() + text.size() ||
        !std::ranges::all_of(text,
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    return value;
}

// Only checks the form and keeps the text as written, so case and domain width stay as the user
// gave them.
std::optional<std::string> parse_bus_id(std::string_view text) {
    if (!parse_pci_bus_id(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

Outcome read_mode(std::string_view value, Settings& settings) {
    if (value != "functional" && value != "timed") {
        return refuse("VELMORA_STANDIN_MODE", "functional or timed", value);
    }
    settings.mode = value == "timed" ? Mode::timed : Mode::functional;
    return {};
}

// "none", "hash" or a comma-separated list of offsets.
Outcome read_timed_hits(std::string_view value, Settings& settings) {
    if (value == "none" || value == "hash") {
        settings.timed_hits = value == "none" ? TimedHits::none : TimedHits::hash;
        return {};
    }
    // Set before the list is read; if the list is bad, read_settings returns the error and
    // discards the whole Settings, so the half-made change is never seen.
    settings.timed_hits = TimedHits::planted;
    return read_list("VELMORA_STANDIN_TIMED_HITS", "none, hash or a list of offsets", value,
                     settings.planted_hits, parse_decimal<std::uint32_t>);
}

Outcome read_device_order(std::string_view value, Settings& settings) {
    if (value != "FASTEST_FIRST" && value != "PCI_BUS_ID") {
        return refuse("CUDA_DEVICE_ORDER", "FASTEST_FIRST or PCI_BUS_ID", value);
    }
    settings.device_order =
        value == "PCI_BUS_ID" ? DeviceOrder::pci_bus_id : DeviceOrder::fastest_first;
    return {};
}

// Bus ids name devices: one per device, each different.
Outcome check_pci_bus_ids(const Settings& settings) {
    // An empty list means none were configured, and default_pci_bus_id supplies the ids.
    if (settings.pci_bus_ids.empty()) {
        return {};
    }
    // Here a short list is an error: repeating its last value, as other lists do, would give two
    // devices the same id.
    if (settings.pci_bus_ids.size() != settings.devices) {
        return std::unexpected("VELMORA_STANDIN_PCI_BUS_IDS must hold one id per device (" +
                               std::to_string(settings.devices) + "), not " +
                               std::to_string(settings.pci_bus_ids.size()));
    }
    // Compares parsed addresses, not text, so "0000:01:00.0" and "00000000:01:00.0" count as the
    // same device.
    std::set<PciAddress> seen;
    for (const auto& id : settings.pci_bus_ids) {
        // The dereference relies on parse_bus_id having let only parseable ids into the list.
        if (!seen.insert(*parse_pci_bus_id(id)).second) {
            return std::unexpected("VELMORA_STANDIN_PCI_BUS_IDS names " + id + " twice");
        }
    }
    return {};
}

// Identifiers name devices as bus ids do: one per device, each different.
Outcome check_uuids(const Settings& settings) {
    if (settings.uuids.empty()) {
        return {};
    }
    if (settings.uuids.size() != settings.devices) {
        return std::unexpected("VELMORA_STANDIN_UUIDS must hold one identifier per device (" +
                               std::to_string(settings.devices) + "), not " +
                               std::to_string(settings.uuids.size()));
    }
    // A set drops duplicates, so a smaller size means that some identifier occurs twice.
    if (std::set<Uuid>(settings.uuids.begin(), settings.uuids.end()).size() !=
        settings.uuids.size()) {
        return std::unexpected("VELMORA_STANDIN_UUIDS names an identifier twice");
    }
    return {};
}

// A result is a number or a driver error name such as CUDA_ERROR_NO_DEVICE.
std::optional<CUresult> parse_result(std::string_view text) {
    // Names are tried first, then plain numbers. A number need not be a known error code; it only
    // has to fit in an int.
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
    // An empty value is accepted and means no failures, unlike in the list settings, where an
    // empty piece is refused.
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
        // Without this check a misspelt function name would be accepted and its failure would
        // never happen.
        if (std::ranges::find(EXPORTED_CALLS, fields[0]) == EXPORTED_CALLS.end()) {
            return bad("a function this library does not export");
        }
        const auto use = parse_decimal<std::uint64_t>(fields[1]);
        // Uses count from 1, so "cuInit:1:100" makes the first cuInit return 100.
        if (!use || *use == 0) {
            return bad("a use number that is not 1 or more");
        }
        const auto result = parse_result(fields[2]);
        if (!result) {
            return bad("a result that is neither a number nor a known error name");
        }
        // Appends, so a failure setting given twice adds up, whereas the list settings replace
        // their earlier value.
        settings.failures.push_back({std::string(fields[0]), *use, *result});
    }
    return {};
}

// "n:result": the n-th driver call fails with result.
Outcome read_nth_failure(std::string_view value, Settings& settings) {
    const auto fields = split(value, ':');
    // The field count guards each index. A wrong count leaves both values empty and ends in the
    // same refusal as a bad number.
    const auto call = fields.size() == 2 ? parse_decimal<std::uint64_t>(fields[0]) : std::nullopt;
    const auto result = fields.size() == 2 ? parse_result(fields[1]) : std::nullopt;
    if (!call || *call == 0 || !result) {
        return refuse("VELMORA_STANDIN_FAIL_NTH", "n:result with n 1 or more", value);
    }
    settings.nth_failure = NthCallFailure{*call, *result};
    return {};
}

// Clamps to the last value: with two values, devices 1, 2 and 3 all get the second. `values` must
// not be empty, or size() - 1 would wrap around and the index would be out of range.
template <typename T>
const T& for_device(const std::vector<T>& values, std::uint32_t device) {
    return values[std::min<std::size_t>(device, values.size() - 1)];
}

// The bus id configured for a device (by its index, not its ordinal), else the default one.
std::string configured_bus_id(const Settings& settings, std::uint32_t device) {
    return device < settings.pci_bus_ids.size() ? settings.pci_bus_ids[device]
                                                : default_pci_bus_id(device);
}

}  // namespace

EntryRates EntryRates::every(double rate) {
    EntryRates all;
    all.rates.fill(rate);
    return all;
}

double EntryRates::of(Entry entry) const {
    return rates[velmora_tamberline_cuda::entry_index(entry)];
}

double EntryRates::fastest() const {
    // The best rate over all entries, which number_devices uses to rank devices.
    return std::ranges::max(rates);
}

// Maps the ordinal a program sees to the index under which the device was configured. Without an
// entry in `order`, as before number_devices has run, the ordinal stands for itself.
std::uint32_t Settings::device_of(std::uint32_t ordinal) const {
    return ordinal < order.size() ? order[ordinal] : ordinal;
}

const std::string& Settings::name(std::uint32_t ordinal) const {
    return for_device(names, device_of(ordinal));
}

ComputeCapability Settings::compute_capability(std::uint32_t ordinal) const {
    return for_device(compute, device_of(ordinal));
}

bool Settings::has_memory_pools(std::uint32_t ordinal) const {
    // Clamps as for_device does, so the last flag also covers the devices after it.
    return memory_pools[std::min<std::size_t>(device_of(ordinal), memory_pools.size() - 1)];
}

const EntryRates& Settings::entry_rates(std::uint32_t ordinal) const {
    return for_device(rates, device_of(ordinal));
}

std::string Settings::pci_bus_id(std::uint32_t ordinal) const {
    return configured_bus_id(*this, device_of(ordinal));
}

Uuid Settings::uuid(std::uint32_t ordinal) const {
    const std::uint32_t device = device_of(ordinal);
    // Without a configured identifier one is derived from the bus id, so it follows the device and
    // not its ordinal: changing the device order does not change it.
    return device < uuids.size() ? uuids[device] : derived_uuid(configured_bus_id(*this, device));
}

std::uint32_t Settings::multiprocessor_count(std::uint32_t ordinal) const {
    return for_device(multiprocessors, device_of(ordinal));
}

std::uint32_t Settings::threads_per_multiprocessor_of(std::uint32_t ordinal) const {
    return for_device(threads_per_multiprocessor, device_of(ordinal));
}

// Splits by ':' and then the last part by '.': "0000:01:00.0" gives domain 0, bus 1, device 0 and
// function 0. Nullopt covers wrong field counts, digit counts and ranges alike.
std::optional<PciAddress> parse_pci_bus_id(std::string_view text) {
    // domain (4 or 8 hex digits) ':' bus (2) ':' device (2) '.' function (1, 0-7)
    const auto colon = split(text, ':');
    if (colon.size() != 3) {
        return std::nullopt;
    }
    const auto dot = split(colon[2], '.');
    if (dot.size() != 2) {
        return std::nullopt;
    }
    // A domain of 8 digits is read as such; for other lengths 4 is demanded, so 5 digits fail in
    // parse_hex.
    const auto domain = parse_hex(colon[0], colon[0].size() == 8 ? 8 : 4);
    const auto bus = parse_hex(colon[1], 2);
    const auto device = parse_hex(dot[0], 2);
    const auto function = parse_hex(dot[1], 1);
    // PCI has 5 bits for the device number and 3 for the function; two hex digits alone would let
    // the device reach 0xff.
    if (!domain || !bus || !device || !function || *device > 0x1f || *function > 7) {
        return std::nullopt;
    }
    return PciAddress{*domain, *bus, *device, *function};
}

// Accepts one spelling only: "GPU" in capitals, lower-case hex digits and all five groups, 40
// characters in total. Abbreviated identifiers are refused.
std::optional<Uuid> parse_uuid(std::string_view text) {
    // Hex digits in groups of 8, 4, 4, 4 and 12, each group after a dash.
    constexpr std::array<std::size_t, 5> GROUPS{8, 4, 4, 4, 12};
    if (!text.starts_with("GPU")) {
        return std::nullopt;
    }
    text.remove_prefix(3);
    std::string digits;
    for (const std::size_t length : GROUPS) {
        // The extra 1 is for the dash. The size test comes first, so front() is never called on
        // empty text.
        if (text.size() < length + 1 || text.front() != '-') {
            return std::nullopt;
        }
        const std::string_view group = text.substr(1, length);
        if (!std::ranges::all_of(
                group, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
            return std::nullopt;
        }
        digits += group;
        text.remove_prefix(length + 1);
    }
    // Refuses characters after the last group.
    if (!text.empty()) {
        return std::nullopt;
    }
    Uuid uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Each byte takes two digits, so "1f" becomes 0x1f. The result needs no check, since the
        // groups were already found to hold 32 hex digits.
        std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, uuid[i], 16);
    }
    return uuid;
}

// The same text always gives the same identifier. It hashes characters and not the parsed address,
// so another spelling of the same bus id gives another identifier.
Uuid derived_uuid(std::string_view pci_bus_id) {
    // FNV-1a over the bus id, once per half with different starting values.
    const auto mix = [pci_bus_id](std::uint64_t hash) {
        for (const char c : pci_bus_id) {
            // The cast keeps a char with its top bit set from sign-extending into the upper bytes.
            // The product wraps modulo 2^64, as unsigned arithmetic defines.
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        }
        return hash;
    };
    const std::uint64_t halves[] = {mix(0xcbf29ce484222325ULL), mix(0x84222325cbf29ce4ULL)};
    Uuid uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Writes each half with its highest byte first: byte 0 is the first half shifted by 56,
        // byte 7 the same half shifted by 0, and byte 8 starts the second half.
        uuid[i] = static_cast<unsigned char>(halves[i / 8] >> (8 * (7 - i % 8)));
    }
    return uuid;
}

// Index 0 gives 0000:01:00.0, index 254 gives 0000:ff:00.0 and index 255 gives 0001:00:00.0, so
// the ids of different devices differ.
std::string default_pci_bus_id(std::uint32_t index) {
    // Past bus 0xff the numbering goes on in the next domain.
    const std::uint32_t number = index + 1;
    // Large enough for any index: the shifted number has at most 6 hex digits, which makes 14
    // characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%02x:00.0", number >> 8, number & 0xff);
    return text;
}

// Fills `order`, where position is the ordinal and value the configured index. Needs the final
// device count, rates and bus ids, so it runs after all settings are read.
void number_devices(Settings& settings) {
    std::vector<std::uint32_t> order(settings.devices);
    std::iota(order.begin(), order.end(), 0u);
    if (settings.device_order == DeviceOrder::pci_bus_id) {
        const auto address = [&](std::uint32_t device) {
            // Sorts by the parsed address, so the case or domain width of the text plays no part.
            // It asks by device index, because no ordinals exist yet.
            return parse_pci_bus_id(configured_bus_id(settings, device)).value_or(PciAddress{});
        };
        std::ranges::stable_sort(order, {}, address);
    } else {
        // Ranks devices by their fastest entry, highest first. The stable sort keeps ties in
        // configured order: rates 5e9, 8e9 and 8e9 give the order 1, 2, 0.
        std::ranges::stable_sort(order, std::greater<>{}, [&](std::uint32_t device) {
            return for_device(settings.rates, device).fastest();
        });
    }
    settings.order = std::move(order);
}

std::expected<Settings, std::string> read_settings(std::span<const std::string_view> environment) {
    Settings settings;
    for (const auto entry : environment) {
        // Handled ahead of the prefix test below, which would skip it as a foreign variable.
        if (entry.starts_with("CUDA_DEVICE_ORDER=")) {
            if (auto read = read_device_order(entry.substr(entry.find('=') + 1), settings); !read) {
                return std::unexpected(read.error());
            }
            continue;
        }
        // Other programs' variables are ignored, but an unknown name with the prefix ends in an
        // error, so a misspelt setting does not go unnoticed.
        if (!entry.starts_with(SETTING_PREFIX)) {
            continue;
        }
        const auto equals = entry.find('=');
        const auto name = entry.substr(0, equals);
        // An entry without '=' counts as having an empty value, and its reader decides whether
        // that is allowed.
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
            // A bad flag leaves false here, but the error in `outcome` makes the function return
            // before anyone can use it.
            settings.fake_hit = flag.value_or(false);
        } else if (name == "VELMORA_STANDIN_MODE") {
            outcome = read_mode(value, settings);
        } else if (name == "VELMORA_STANDIN_RATES") {
            outcome = read_list(name,
                                "a list of rates R, R/R/R (scan/prepared/specialized) or with "
                                "ENTRY=R for single entries, e.g. 6.5e9/specialized_plain=8e9",
                                value, settings.rates, parse_entry_rates);
        } else if (name == "VELMORA_STANDIN_TIMED_HITS") {
            outcome = read_timed_hits(value, settings);
        } else if (name == "VELMORA_STANDIN_STATS") {
            outcome = value.empty() ? refuse(name, "a file path", value) : Outcome{};
            settings.stats_path = std::string(value);
        } else if (name == "VELMORA_STANDIN_HANG") {
            const auto launch = parse_decimal<std::uint64_t>(value);
            // Launches are counted from 1, so 0 is refused and does not serve to switch the hang
            // off.
            outcome = launch && *launch > 0 ? Outcome{}
                                            : refuse(name, "a launch number 1 or more", value);
            settings.hang_launch = launch;
        } else if (name == "VELMORA_STANDIN_PCI_BUS_IDS") {
            outcome = read_list(name, "a list of PCI bus ids such as 0000:01:00.0", value,
                                settings.pci_bus_ids, parse_bus_id);
        } else if (name == "VELMORA_STANDIN_UUIDS") {
            outcome = read_list(name, "a list of identifiers such as GPU-<8-4-4-4-12 hex digits>",
                                value, settings.uuids, parse_uuid);
        } else if (name == "VELMORA_STANDIN_SMS") {
            outcome = read_list(name, "a list of multiprocessor counts from 1 to 1024", value,
                                settings.multiprocessors, parse_within<1, 1024>);
        } else if (name == "VELMORA_STANDIN_THREADS_PER_SM") {
            outcome = read_list(name, "a list of thread counts from 64 to 4096", value,
                                settings.threads_per_multiprocessor, parse_within<64, 4096>);
        } else {
            outcome = std::unexpected("unknown setting " + std::string(name));
        }
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
    }
    // These checks wait until the loop is done because the entries come in any order: the device
    // count may follow the ids it is compared with.
    if (auto checked = check_pci_bus_ids(settings); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = check_uuids(settings); !checked) {
        return std::unexpected(checked.error());
    }
    // Comes after the checks, so the sort works on bus ids already known to be distinct and to
    // match the device count.
    number_devices(settings);
    return settings;
}

}  // namespace velmora_cpu_driver
