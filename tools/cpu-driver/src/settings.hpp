#pragma once

#include <cstdint>
#include <expected>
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

// Use number `use` (counted from 1) of the exported function `call` returns `result`
// instead of doing its work.
struct InjectedFailure {
    std::string call;
    std::uint64_t use = 0;
    CUresult result = 0;

    friend bool operator==(const InjectedFailure&, const InjectedFailure&) = default;
};

// What a test has chosen for the machine the library pretends to be.
struct Settings {
    std::uint32_t devices = DEFAULT_DEVICES;
    std::vector<InjectedFailure> failures;
};

// Reads the settings from environment entries ("NAME=VALUE"); entries without the prefix are
// ignored. A malformed or unknown setting gives a message naming it.
std::expected<Settings, std::string> read_settings(std::span<const std::string_view> environment);

}  // namespace velmora_cpu_driver
