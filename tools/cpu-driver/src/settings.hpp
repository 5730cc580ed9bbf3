#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abi.hpp"
#include "kernels/entries.cuh"

namespace velmora_cpu_driver {

// An entry of the miner's kernel image (kernels/entries.cuh).
using velmora_tamberline_cuda::Entry;

// Every setting is an environment variable with this prefix; an unknown one is refused.
inline constexpr std::string_view SETTING_PREFIX = "VELMORA_STANDIN_";
inline constexpr std::uint32_t DEFAULT_DEVICES = 1;
inline constexpr std::uint32_t MAX_DEVICES = 1024;
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Velmora CPU stand-in";
// The real driver reports names of up to 255 bytes.
inline constexpr std::size_t MAX_DEVICE_NAME = 255;
// A 3090-class device: what the timed mode assumes when no rate is configured.
inline constexpr double DEFAULT_RATE = 6.5e9;
inline constexpr std::uint32_t DEFAULT_MULTIPROCESSORS = 82;
inline constexpr std::uint32_t DEFAULT_THREADS_PER_MULTIPROCESSOR = 1536;

// Use number `use` (counted from 1) of the exported function `call` returns `result`
// instead of doing its work.
struct InjectedFailure {
    std::string call;
    std::uint64_t use = 0;
    CUresult result = 0;

    friend bool operator==(const InjectedFailure&, const InjectedFailure&) = default;
};

// The `call`-th driver call of the process, whichever function it is (the error-describing
// functions not counted), returns `result` instead of doing its work.
struct NthCallFailure {
    std::uint64_t call = 0;
    CUresult result = 0;

    friend bool operator==(const NthCallFailure&, const NthCallFailure&) = default;
};

// Nonces per second of each kernel entry, for the timed mode and for numbering the devices
// fastest first.
struct EntryRates {
    std::array<double, velmora_tamberline_cuda::ENTRY_COUNT> rates{};  // by entry_index

    // The same rate for every entry.
    static EntryRates every(double rate);
    double of(Entry entry) const;
    double fastest() const;
    friend bool operator==(const EntryRates&, const EntryRates&) = default;
};

// How launches run. Functional: the host build of the kernel bodies runs on the thread that waits
// for the work. Timed: each device runs its queue on a thread of its own and a launch lasts its
// nonce count divided by the entry's rate, in wall-clock time.
enum class Mode { functional, timed };

// What a launch of the timed mode writes into the hit buffer: nothing (no hashing at all), the
// hits of the real bodies, or hits planted at fixed offsets.
enum class TimedHits { none, hash, planted };

// CUDA_DEVICE_ORDER: how the configured devices are numbered.
enum class DeviceOrder { fastest_first, pci_bus_id };

struct ComputeCapability {
    int major = 8;
    int minor = 6;

    friend bool operator==(const ComputeCapability&, const ComputeCapability&) = default;
};

// A device's 16-byte identifier, as cuDeviceGetUuid_v2 gives it.
using Uuid = std::array<unsigned char, 16>;

// What a test has chosen for the machine the library pretends to be. The per-device lists
// describe the physical devices in configuration order and hold one value for every device or one
// per device; devices past the end of a list take its last value, so a single value applies to
// all. The accessors take the ordinal a program sees, which `order` maps to a configured device.
struct Settings {
    std::uint32_t devices = DEFAULT_DEVICES;
    std::vector<std::string> names{std::string(DEFAULT_DEVICE_NAME)};
    std::vector<ComputeCapability> compute{ComputeCapability{}};
    std::vector<bool> memory_pools{true};
    std::vector<InjectedFailure> failures{};
    std::optional<NthCallFailure> nth_failure{};
    // Every launch also records offset 0 as a hit, whatever its digest.
    bool fake_hit = false;
    Mode mode = Mode::functional;
    std::vector<EntryRates> rates{EntryRates::every(DEFAULT_RATE)};
    TimedHits timed_hits = TimedHits::none;
    std::vector<std::uint32_t> planted_hits{};  // offsets, for TimedHits::planted
    // The file the per-device statistics go to; none: not written.
    std::optional<std::string> stats_path{};
    // The launch of the process (counted from 1) that never completes.
    std::optional<std::uint64_t> hang_launch{};
    // One per configured device; empty: "0000:01:00.0", "0000:02:00.0", ... in configuration
    // order.
    std::vector<std::string> pci_bus_ids{};
    // One per configured device, all different; empty: each derived from the device's bus id.
    std::vector<Uuid> uuids{};
    std::vector<std::uint32_t> multiprocessors{DEFAULT_MULTIPROCESSORS};
    std::vector<std::uint32_t> threads_per_multiprocessor{DEFAULT_THREADS_PER_MULTIPROCESSOR};
    DeviceOrder device_order = DeviceOrder::fastest_first;
    // order[ordinal] is the configured device behind an ordinal; filled by read_settings (or
    // number_devices), identity when empty.
    std::vector<std::uint32_t> order{};

    // The configured device behind `ordinal`.
    std::uint32_t device_of(std::uint32_t ordinal) const;
    const std::string& name(std::uint32_t ordinal) const;
    ComputeCapability compute_capability(std::uint32_t ordinal) const;
    bool has_memory_pools(std::uint32_t ordinal) const;
    const EntryRates& entry_rates(std::uint32_t ordinal) const;
    std::string pci_bus_id(std::uint32_t ordinal) const;
    Uuid uuid(std::uint32_t ordinal) const;
    std::uint32_t multiprocessor_count(std::uint32_t ordinal) const;
    std::uint32_t threads_per_multiprocessor_of(std::uint32_t ordinal) const;
};

// A PCI address "domain:bus:device.function" in hexadecimal, e.g. "0000:01:00.0".
struct PciAddress {
    std::uint32_t domain = 0;
    std::uint32_t bus = 0;
    std::uint32_t device = 0;
    std::uint32_t function = 0;

    friend auto operator<=>(const PciAddress&, const PciAddress&) = default;
};
std::optional<PciAddress> parse_pci_bus_id(std::string_view text);
// The bus id of configured device `index` when none is set: bus index + 1.
std::string default_pci_bus_id(std::uint32_t index);

// "GPU-" and the 16 bytes as 8-4-4-4-12 lower-case hexadecimal digits, the form the vendor's
// tools print; none for other text.
std::optional<Uuid> parse_uuid(std::string_view text);
// The identifier of a device without a configured one: a fixed mix of its bus id, so that it
// stays the same from run to run and differs between devices.
Uuid derived_uuid(std::string_view pci_bus_id);

// Fills settings.order by settings.device_order: fastest first (the highest entry rate, ties in
// configuration order) or by PCI bus id.
void number_devices(Settings& settings);

// Reads the settings from environment entries ("NAME=VALUE"): the VELMORA_STANDIN_* ones and
// CUDA_DEVICE_ORDER; other entries are ignored. A malformed or unknown setting gives a message
// naming it.
std::expected<Settings, std::string> read_settings(std::span<const std::string_view> environment);

}  // namespace velmora_cpu_driver
