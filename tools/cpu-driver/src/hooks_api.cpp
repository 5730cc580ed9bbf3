// The functions tests use to look inside the stand-in (declared in velmora_cpu_driver/hooks.h).

#include "velmora_cpu_driver/hooks.h"

#include "abi.hpp"
#include "state.hpp"

using velmora_cpu_driver::DriverState;

VELMORA_CPU_DRIVER_EXPORT int velmora_standin_live(VelmoraStandinLive* live) {
    // The counts are passed by position, so their order must follow the fields of
    // VelmoraStandinLive.
    const auto counts = DriverState::instance().live();
    *live = VelmoraStandinLive{counts.contexts, counts.modules, counts.device_allocations,
                               counts.host_allocations, counts.events};
    return 0;
}

// Returns 0 when an image was filled in, or 1 with *image untouched when none has been loaded. The
// path and bytes are pointers into the driver's own record, not copies, so a caller that keeps
// them must copy them.
VELMORA_CPU_DRIVER_EXPORT int velmora_standin_last_image(VelmoraStandinImage* image) {
    int outcome = 1;
    DriverState::instance().read_last_image([&](const velmora_cpu_driver::LoadedImage* loaded) {
        if (loaded == nullptr) {
            return;
        }
        *image = VelmoraStandinImage{loaded->path.c_str(), loaded->mode,
                                     reinterpret_cast<const unsigned char*>(loaded->bytes.data()),
                                     loaded->bytes.size()};
        outcome = 0;
    });
    return outcome;
}
