/*
 * Loads the NVIDIA management library at run time and resolves its functions by name into one
 * table for the whole process. The first `get` runs `load`, which opens the library, looks up each
 * listed function and gives up when a required one is absent. An absent optional function just
 * keeps a null address, which `call` and `error` test before using it.
 */
#include "health/nvml.hpp"

#include <dlfcn.h>

#include <optional>
#include <string>

#include <fmt/format.h>

namespace velmora_tamberline_cuda::health {

velmora_runtime::Result<const Nvml*> Nvml::get() {
    // Initialised once, even when several threads arrive first together. A failure is stored too,
    // so a library installed later is not noticed until the process restarts.
    static const velmora_runtime::Result<Nvml> loaded = load();
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    return &*loaded;
}

velmora_runtime::Result<Nvml> Nvml::load() {
    const std::string library(NVML_LIBRARY);
    // Kept loaded for the rest of the process once bound: device handles point into it.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        // The loader's reason begins with the library's name, which the message gives already.
        std::string_view why = reason != nullptr ? reason : "the loader gives no reason";
        if (const std::string named = library + ": "; why.starts_with(named)) {
            why.remove_prefix(named.size());
        }
        return velmora_runtime::fail(
            fmt::format("cannot load the NVIDIA management library {}", NVML_LIBRARY),
            {std::string(why)});
    }
    Nvml nvml;
    // Each member holds a view, an enum and one pointer, so all have the same size whatever their
    // signature. A function member left out of the tuple, or a data member of another kind, makes
    // the sizes differ and stops the build.
    static_assert(sizeof(Nvml) ==
                      std::tuple_size_v<decltype(nvml.functions())> * sizeof(NvmlFunction<void()>),
                  "every function member must be listed in Nvml::functions");
    std::optional<std::string_view> lacking;
    const auto bind = [&](auto& function) {
        function.address = reinterpret_cast<decltype(function.address)>(
            ::dlsym(handle, std::string(function.name).c_str()));
        // Only the first missing required name is kept for the error; the lookups go on
        // regardless.
        if (function.address == nullptr && function.need == Need::required && !lacking) {
            lacking = function.name;
        }
    };
    std::apply([&](auto&... function) { (bind(function), ...); }, nvml.functions());
    if (lacking) {
        ::dlclose(handle);
        return std::unexpected(missing(*lacking));
    }
    return nvml;
}

velmora_runtime::Error Nvml::missing(std::string_view function_name) {
    return velmora_runtime::Error(fmt::format("the NVIDIA management library {} has no function {}",
                                              NVML_LIBRARY, function_name));
}

velmora_runtime::Error Nvml::error(nvmlReturn_t result, std::string_view call_name) const {
    // Called directly rather than through `call`, since it returns text and not a result code.
    const char* text =
        nvmlErrorString.address != nullptr ? nvmlErrorString.address(result) : nullptr;
    if (text == nullptr) {
        return velmora_runtime::Error(fmt::format("{} failed: NVML error {}", call_name, result));
    }
    return velmora_runtime::Error(
        fmt::format("{} failed: NVML error {}: {}", call_name, result, text));
}

}  // namespace velmora_tamberline_cuda::health
