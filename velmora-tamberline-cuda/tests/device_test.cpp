/*
 * Checks what a device-count probe prints and returns when it runs against different builds of the
 * CUDA driver library. count_devices turns a library choice, environment settings and a repeat
 * count into one command and hands back the exit status and both output streams. The table test
 * feeds it working drivers, injected errors and libraries that lack functions; the second test
 * covers a machine without a driver.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_cpu_driver/harness.hpp"

namespace {

using velmora_cpu_driver::Command;
using velmora_cpu_driver::Outcome;

// Decides the library path of the probe. With none the path is left unset, so the probe gets
// whatever the loader finds by itself.
enum class Library { none, standin, partial, nolaunch };

Outcome count_devices(Library library, std::vector<std::pair<std::string, std::string>> settings,
                      int repeats = 1) {
    Command command;
    command.program = VELMORA_DEVICE_COUNT_PROBE;
    // The probe's one argument is how often it counts. With 3 and a cuInit that fails on its
    // second use, a single "devices 1" line comes out before the error ends the run.
    command.args = {std::to_string(repeats)};
    if (library == Library::standin) {
        command.library_path = velmora_cpu_driver::cpu_driver_dir();
    } else if (library == Library::partial) {
        command.library_path = VELMORA_PARTIAL_DRIVER_DIR;
    } else if (library == Library::nolaunch) {
        // The row for this library also makes cuInit fail, yet expects the missing cuLaunchKernel
        // as the error: functions must be looked up before the first driver call.
        command.library_path = VELMORA_NOLAUNCH_DRIVER_DIR;
    }
    command.environment = std::move(settings);
    return velmora_cpu_driver::run(command);
}

TEST(DeviceCount, ReportsDevicesOrTheDriverError) {
    ASSERT_FALSE(velmora_cpu_driver::cpu_driver_dir().empty());
    struct Case {
        const char* name;
        Library library;
        std::vector<std::pair<std::string, std::string>> settings;
        int repeats;
        int exit_status;
        const char* out;
        const char* err;
    };
    // A failure setting reads function:use:code, the code being a number or a name. The error text
    // shrinks with what the driver can tell: name, number and text; number and text; or the number
    // alone, as for 12345.
    const Case cases[] = {
        {"one device by default", Library::standin, {}, 1, 0, "devices 1\n", ""},
        {"four devices",
         Library::standin,
         {{"VELMORA_STANDIN_DEVICES", "4"}},
         1,
         0,
         "devices 4\n",
         ""},
        {"no device is a count, not an error",
         Library::standin,
         {{"VELMORA_STANDIN_DEVICES", "0"}},
         1,
         0,
         "devices 0\n",
         ""},
        {"init failure with the driver's name and text",
         Library::standin,
         {{"VELMORA_STANDIN_FAIL", "cuInit:1:100"}},
         1,
         1,
         "",
         "Error: cuInit failed: CUDA_ERROR_NO_DEVICE (100): no CUDA-capable device is "
         "detected\n"},
        {"count failure",
         Library::standin,
         {{"VELMORA_STANDIN_FAIL", "cuDeviceGetCount:1:CUDA_ERROR_NOT_INITIALIZED"}},
         1,
         1,
         "",
         "Error: cuDeviceGetCount failed: CUDA_ERROR_NOT_INITIALIZED (3): initialization "
         "error\n"},
        {"the second count fails on the second use of cuInit",
         Library::standin,
         {{"VELMORA_STANDIN_FAIL", "cuInit:2:CUDA_ERROR_UNKNOWN"}},
         3,
         1,
         "devices 1\n",
         "Error: cuInit failed: CUDA_ERROR_UNKNOWN (999): unknown error\n"},
        {"a code the driver cannot name",
         Library::standin,
         {{"VELMORA_STANDIN_FAIL", "cuInit:1:12345"}},
         1,
         1,
         "",
         "Error: cuInit failed: CUDA error 12345\n"},
        {"naming fails but the text is there",
         Library::standin,
         {{"VELMORA_STANDIN_FAIL", "cuInit:1:100,cuGetErrorName:1:1"}},
         1,
         1,
         "",
         "Error: cuInit failed: CUDA error 100: no CUDA-capable device is detected\n"},
        {"a driver without a function the miner needs is refused before any call",
         Library::nolaunch,
         {{"VELMORA_STANDIN_FAIL", "cuInit:1:100"}},
         1,
         1,
         "",
         "Error: the CUDA driver library libcuda.so.1 has no function cuLaunchKernel\n"},
        {"a driver without naming functions",
         Library::partial,
         {{"VELMORA_STANDIN_FAIL", "cuInit:1:100"}},
         1,
         1,
         "",
         "Error: cuInit failed: CUDA error 100\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = count_devices(c.library, c.settings, c.repeats);
        EXPECT_EQ(outcome.exit_status, c.exit_status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST(DeviceCount, MissingLibraryIsNamedWithTheLoaderMessage) {
    if (velmora_cpu_driver::system_driver_present()) {
        GTEST_SKIP() << "this machine has a driver installed";
    }
    const Outcome outcome = count_devices(Library::none, {});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    // Compared as a prefix, because the loader's reason after the library name is worded by the
    // system.
    const std::string head =
        "Error: cannot load the CUDA driver library libcuda.so.1\n\nCaused by:\n    libcuda.so.1: ";
    EXPECT_EQ(outcome.err.substr(0, head.size()), head) << outcome.err;
}

}  // namespace
