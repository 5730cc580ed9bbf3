/*
 * Looks up a test hook by name in the driver library already loaded in the process, calls it to
 * fill a plain struct, and hands back the result as C++ values. The lookup runs again on each call
 * and throws if the library or symbol is absent.
 */
#include "velmora_cpu_driver/hooks.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace velmora_cpu_driver {

namespace {

// A hook of the already-loaded driver; the library stays loaded for the process's life.
template <typename Function>
Function hook(const char* name) {
    // RTLD_NOLOAD yields a handle only for a library already in memory, so the hook reads the
    // driver under test, not a fresh copy.
    void* handle = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        throw std::runtime_error("no libcuda.so.1 is loaded in this process");
    }
    void* symbol = ::dlsym(handle, name);
    ::dlclose(handle);
    if (symbol == nullptr) {
        throw std::runtime_error(std::string("the loaded libcuda.so.1 has no ") + name);
    }
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

VelmoraStandinLive live_resources() {
    VelmoraStandinLive live{};
    hook<VelmoraStandinLiveFunction>(VELMORA_STANDIN_LIVE)(&live);
    return live;
}

bool nothing_live(const VelmoraStandinLive& live) {
    return live.contexts == 0 && live.modules == 0 && live.device_allocations == 0 &&
           live.host_allocations == 0 && live.events == 0;
}

std::optional<LoadedImageRecord> last_loaded_image() {
    VelmoraStandinImage image{};
    if (hook<VelmoraStandinLastImageFunction>(VELMORA_STANDIN_LAST_IMAGE)(&image) != 0) {
        return std::nullopt;
    }
    return LoadedImageRecord{image.path, image.mode,
                             std::vector<unsigned char>(image.bytes, image.bytes + image.size)};
}

}  // namespace velmora_cpu_driver
