#include "state.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmora_cpu_driver {

namespace {

Settings settings_from_environment() {
    std::vector<std::string_view> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    auto settings = read_settings(environment);
    if (!settings) {
        std::fprintf(stderr, "velmora stand-in driver: %s\n", settings.error().c_str());
        std::abort();
    }
    return std::move(*settings);
}

}  // namespace

DriverState& DriverState::instance() {
    static DriverState state(settings_from_environment());
    return state;
}

CUresult DriverState::enter(std::string_view call) {
    std::uint64_t use = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = uses_.find(call);
        if (it == uses_.end()) {
            it = uses_.emplace(std::string(call), 0).first;
        }
        use = ++it->second;
    }
    for (const auto& failure : settings_.failures) {
        if (failure.call == call && failure.use == use) {
            return failure.result;
        }
    }
    return CUDA_SUCCESS;
}

}  // namespace velmora_cpu_driver
