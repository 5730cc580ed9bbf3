#pragma once

// GoogleTest bodies run in a child process with a chosen management library and fresh
// settings: the stand-in reads its settings once per process. Header-only, for test
// executables.

#include <dlfcn.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_cpu_driver/child_test.hpp"

namespace velmora_nvml_stand_in {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `body` in a child process that sees exactly `settings` as its VELMORA_NVML_* and
// VELMORA_STANDIN_* variables. Unless `library` is empty, the child first loads that file: code
// that then opens "libnvidia-ml.so.1" gets it by its soname, whatever the library path says.
// With `library` empty the child has no management library unless the system has one. The
// child's failed expectations fail the calling test. Call only from a process that has not
// loaded a management library itself and runs no other thread.
inline void expect_in_child(const std::string& library, const Environment& settings,
                            const std::function<void()>& body) {
    velmora_cpu_driver::expect_in_child(settings, [&] {
        // Never closed: the child ends with the library loaded.
        if (!library.empty() && ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
            ADD_FAILURE() << "cannot load " << library << ": " << ::dlerror();
            return;
        }
        body();
    });
}

// True when this machine resolves libnvidia-ml.so.1 without help, i.e. a real library is
// installed and "no library" cases cannot be staged here. Looks in a child process, so this one
// stays free of it.
inline bool system_library_present() {
    const auto outcome = velmora_cpu_driver::in_child({}, [] {
        return ::dlopen("libnvidia-ml.so.1", RTLD_LAZY | RTLD_LOCAL) != nullptr ? 0 : 1;
    });
    return outcome.exit_status == 0;
}

}  // namespace velmora_nvml_stand_in
