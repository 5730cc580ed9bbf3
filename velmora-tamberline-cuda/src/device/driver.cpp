/*
 * Loads the CUDA driver library at run time, binds its functions by name and turns its result
 * codes into errors. Driver::get runs load once and keeps the outcome, success or failure, in a
 * static; Driver::initialised adds cuInit on top. Calls made through Driver::call end in missing
 * or error when they fail, and error asks the driver itself for the name and text of the code.
 */
#include "device/driver.hpp"

#include <dlfcn.h>

#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

namespace velmora_tamberline_cuda::device {

namespace {

// The loader's last message, or a stand-in when it has none.
std::string loader_message() {
    // Reading the message also clears it, and a later loader call may overwrite its buffer, hence
    // the single read and the copy.
    const char* message = ::dlerror();
    return message == nullptr ? std::string("unknown loader error") : std::string(message);
}

// Asks the driver for the name or text of `result`; null when the function is missing, fails
// or has nothing for this code.
const char* describe(const DriverFunction<CUresult(CUresult, const char**)>& function,
                     CUresult result) {
    const char* text = nullptr;
    // Calls the address directly: Driver::call would answer a failure with Driver::error, which
    // comes back here.
    if (function.address == nullptr || function.address(result, &text) != CUDA_SUCCESS) {
        return nullptr;
    }
    return text;
}

}  // namespace

std::string uuid_text(const CUuuid& uuid) {
    std::string text = "GPU-";
    for (std::size_t i = 0; i < sizeof uuid.bytes; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 split the 16 bytes into 4-2-2-2-6, which is
        // 8-4-4-4-12 in digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        // A plain char may be signed; the cast keeps a byte such as 0xab from printing as a
        // negative number.
        text += fmt::format("{:02x}", static_cast<unsigned char>(uuid.bytes[i]));
    }
    return text;
}

velmora_runtime::Result<const Driver*> Driver::get() {
    // The language runs this initialiser once even when several threads arrive together. A failed
    // load is kept too, so it is not tried again.
    static const velmora_runtime::Result<Driver> loaded = load();
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    return &*loaded;
}

velmora_runtime::Result<const Driver*> Driver::initialised() {
    auto driver = get();
    if (!driver) {
        return driver;
    }
    // Unlike the load, the outcome of cuInit is not kept: it is called each time, and an earlier
    // failure does not decide a later call.
    if (auto started = (*driver)->call((*driver)->cuInit, 0u); !started) {
        return std::unexpected(started.error());
    }
    return driver;
}

velmora_runtime::Result<Driver> Driver::load() {
    const std::string library(DRIVER_LIBRARY);
    // Never closed: the driver stays loaded for the rest of the process, as its handles must.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return velmora_runtime::fail(
            fmt::format("cannot load the CUDA driver library {}", DRIVER_LIBRARY),
            {loader_message()});
    }
    Driver driver;
    // Each DriverFunction has the same size whatever its signature, so a member left out of
    // functions() makes Driver larger than the product and stops the build.
    static_assert(sizeof(Driver) == std::tuple_size_v<decltype(driver.functions())> *
                                        sizeof(DriverFunction<CUresult()>),
                  "every function member must be listed in Driver::functions");
    std::apply(
        [handle](auto&... function) {
            ((function.address = reinterpret_cast<decltype(function.address)>(
                  ::dlsym(handle, std::string(function.name).c_str()))),
             ...);
        },
        driver.functions());
    // Errors are still reported, by code only, by a driver that cannot name them.
    const auto optional = [](std::string_view name) {
        return name == "cuGetErrorName" || name == "cuGetErrorString";
    };
    // Holds the first missing name in the order of functions(); later ones are not reported.
    std::optional<std::string_view> lacking;
    std::apply(
        [&](const auto&... function) {
            const auto check = [&](std::string_view name, bool present) {
                if (!lacking && !present && !optional(name)) {
                    lacking = name;
                }
            };
            (check(function.name, function.address != nullptr), ...);
        },
        driver.functions());
    if (lacking) {
        return std::unexpected(missing(*lacking));
    }
    return driver;
}

velmora_runtime::Error Driver::missing(std::string_view function_name) {
    return velmora_runtime::Error(fmt::format("the CUDA driver library {} has no function {}",
                                              DRIVER_LIBRARY, function_name));
}

velmora_runtime::Error Driver::error(CUresult result, std::string_view call_name) const {
    const char* name = describe(cuGetErrorName, result);
    const char* text = describe(cuGetErrorString, result);
    // Without a name the code stands alone, as in "cuInit failed: CUDA error 100".
    std::string message = name != nullptr
                              ? fmt::format("{} failed: {} ({})", call_name, name, result)
                              : fmt::format("{} failed: CUDA error {}", call_name, result);
    if (text != nullptr) {
        message += fmt::format(": {}", text);
    }
    return velmora_runtime::Error(std::move(message));
}

}  // namespace velmora_tamberline_cuda::device
