#pragma once

// C++ access to the hooks of the stand-in this process has loaded (hooks.h).

#include <optional>
#include <string>
#include <vector>

#include "velmora_cpu_driver/hooks.h"

namespace velmora_cpu_driver {

// The live-resource counts of the libcuda.so.1 this process loaded. Throws std::runtime_error
// when none is loaded or it is not the stand-in.
VelmoraStandinLive live_resources();

// True when no context reference, module, allocation or event is held.
bool nothing_live(const VelmoraStandinLive& live);

struct LoadedImageRecord {
    std::string path;
    unsigned int mode = 0;
    std::vector<unsigned char> bytes;
};

// A copy of the last image cuModuleLoad read, or none. Throws like `live_resources`.
std::optional<LoadedImageRecord> last_loaded_image();

}  // namespace velmora_cpu_driver
