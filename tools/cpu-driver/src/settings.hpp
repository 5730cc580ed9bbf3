#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abi.hpp"

namespace velmora_cpu_driver {

// Every setting is an environment variable with this prefix; an unknown one is refused.
inline constexpr std::string_view SETTING_PREFIX = "VELMORA_STANDIN_";
inline constexpr std::uint32_t DEFAULT_DEVICES = 1;
inline constexpr std::uint32_t MAX_DEVICES = 1024;
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Velmora CPU stand-in";
// The real driver reports names of up to 255 bytes.
inline constexpr std::size_t MAX_DEVICE_NAME = 255;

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

struct ComputeCapability {
    int major = 8;
    int minor = 6;

    friend bool operator==(const ComputeCapability&, const ComputeCapability&) = default;
};

// What a test has chosen for the machine the library pretends to be. The per-device lists hold
// one value for every device or one per ordinal; devices past the end of a list take its last
// value, so a single value applies to all.
struct Settings {
    std::uint32_t devices = DEFAULT_DEVICES;
    std::vector<std::string> names{std::string(DEFAULT_DEVICE_NAME)};
    std::vector<ComputeCapability> compute{ComputeCapability{}};
    std::vector<bool> memory_pools{true};
    std::vector<InjectedFailure> failures{};
    std::optional<NthCallFailure> nth_failure{};
    // Every launch also records offset 0 as a hit, whatever its digest.
    bool fake_hit = false;

    const std::string& name(std::uint32_t ordinal) const;
    ComputeCapability compute_capability(std::uint32_t ordinal) const;
    bool has_memory_pools(std::uint32_t ordinal) const;
};

// Reads the settings from environment entries ("NAME=VALUE"); entries without the prefix are
// ignored. A malformed or unknown setting gives a message naming it.
std::expected<Settings, std::string> read_settings(std::span<const std::string_view> environment);

}  // namespace velmora_cpu_driver
