// Loading kernel images from files and looking up their entries.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string_view>

#include "abi.hpp"
#include "image.hpp"
#include "state.hpp"

using namespace velmora_cpu_driver;

// Reads the whole file, checks its magic number and builds a module with one function handle for
// each entry found. The module is handed to the state last, so a failed load leaves `*module`
// untouched and registers nothing.
VELMORA_CPU_DRIVER_EXPORT CUresult cuModuleLoad(CUmodule* module, const char* path) {
    if (const CUresult begun = begin_call("cuModuleLoad"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    const auto context = state.active_current();
    if (!context) {
        return context.error();
    }
    if (module == nullptr || path == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    struct stat status {};
    std::ifstream file(path, std::ios::binary);
    // Both checks are needed: opening a directory can succeed on some platforms, which stat
    // catches, while a regular file without read permission passes stat but fails to open.
    if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode) || !file) {
        return CUDA_ERROR_FILE_NOT_FOUND;
    }
    // Keeps the permission bits and drops the file type: 0100644 becomes 0644.
    LoadedImage image{path, static_cast<unsigned int>(status.st_mode & 07777), {}};
    // Stream buffer iterators read raw bytes; formatted input would skip whitespace and corrupt
    // the image.
    for (auto it = std::istreambuf_iterator<char>(file); it != std::istreambuf_iterator<char>();
         ++it) {
        image.bytes.push_back(static_cast<std::byte>(*it));
    }
    if (!has_fatbin_magic(image.bytes)) {
        return CUDA_ERROR_INVALID_IMAGE;
    }
    auto loaded = std::make_unique<CUmod_st>();
    loaded->context = *context;
    for (const Entry entry : entries_in(image.bytes)) {
        // Each handle points back to its module. Moving the unique_ptr into the state later does
        // not move the object, so this pointer stays valid.
        loaded->functions.push_back(std::make_unique<CUfunc_st>(CUfunc_st{loaded.get(), entry}));
    }
    // Comes after entries_in, because the move gives the bytes away.
    state.record_image(std::move(image));
    *module = state.add_module(std::move(loaded));
    return CUDA_SUCCESS;
}

// Waits for queued launches first: they may still run the module's code.
VELMORA_CPU_DRIVER_EXPORT CUresult cuModuleUnload(CUmodule module) {
    if (const CUresult begun = begin_call("cuModuleUnload"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    // Must come before `module` is dereferenced, as a handle that was already unloaded points to
    // freed memory.
    if (!state.module_alive(module)) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // Drains the context the module was loaded in, which need not be the current one.
    module->context->stream.drain();
    state.take_module(module);
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module,
                                                       const char* name) {
    if (const CUresult begun = begin_call("cuModuleGetFunction"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    if (const auto context = state.active_current(); !context) {
        return context.error();
    }
    if (function == nullptr || name == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    if (!state.module_alive(module)) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // Only entries found in this image can match, and the name must match in full. The handle
    // belongs to the module and dies with it on unload.
    for (const auto& candidate : module->functions) {
        if (entry_name(candidate->entry) == std::string_view(name)) {
            *function = candidate.get();
            return CUDA_SUCCESS;
        }
    }
    return CUDA_ERROR_NOT_FOUND;
}
