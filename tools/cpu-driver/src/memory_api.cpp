// Device and page-locked host memory, the asynchronous memset and the copy to the host.

#include <cstring>

#include "abi.hpp"
#include "state.hpp"

using namespace velmora_cpu_driver;

namespace {

// Shared by the plain and the stream-ordered allocation, once they have checked the context.
// `*pointer` is written only on success, so a failed call leaves the caller's variable as it was.
CUresult allocate(CUdeviceptr* pointer, std::size_t bytes) {
    if (pointer == nullptr || bytes == 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    const CUdeviceptr address = DriverState::instance().allocate_device(bytes);
    // Address 0 is the state's sign that it could not allocate, so it is never handed out as a
    // valid pointer.
    if (address == 0) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    *pointer = address;
    return CUDA_SUCCESS;
}

// The synchronous frees wait for the current context's queued work first, as the real calls do:
// a pending launch or copy may still use the memory.
template <typename Free>
CUresult free_after_queued_work(const char* call, Free free) {
    // `call` is the exported function's name, passed on so that begin_call counts the public call
    // and not this helper. `free` returns whether the pointer was released.
    if (const CUresult begun = begin_call(call); begun != CUDA_SUCCESS) {
        return begun;
    }
    const auto context = DriverState::instance().active_current();
    if (!context) {
        return context.error();
    }
    (*context)->stream.drain();
    // Runs only after the drain above; freeing first would pull the memory from under queued
    // items. A pointer the state does not release is reported as an invalid value.
    return free() ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // namespace

// Stream-ordered allocation exists only on devices with memory pools.
VELMORA_CPU_DRIVER_EXPORT CUresult cuMemAllocAsync(CUdeviceptr* pointer, std::size_t bytes,
                                                   CUstream stream) {
    if (const CUresult begun = begin_call("cuMemAllocAsync"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    const auto context = state.stream_context(stream);
    if (!context) {
        return context.error();
    }
    // Asked of the stream's own device, since the setting may differ between devices. It comes
    // before the argument checks, so without pools even a null pointer gets
    // CUDA_ERROR_NOT_SUPPORTED.
    if (!state.settings().has_memory_pools((*context)->ordinal)) {
        return CUDA_ERROR_NOT_SUPPORTED;
    }
    // The allocation happens at once and nothing is queued, so the address can be used by the next
    // call on any stream.
    return allocate(pointer, bytes);
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* pointer, std::size_t bytes) {
    if (const CUresult begun = begin_call("cuMemAlloc_v2"); begun != CUDA_SUCCESS) {
        return begun;
    }
    // The context is only required to exist; the allocation itself does not use it.
    if (const auto context = DriverState::instance().active_current(); !context) {
        return context.error();
    }
    return allocate(pointer, bytes);
}

// The memory stays usable by work queued before the free.
VELMORA_CPU_DRIVER_EXPORT CUresult cuMemFreeAsync(CUdeviceptr pointer, CUstream stream) {
    if (const CUresult begun = begin_call("cuMemFreeAsync"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    const auto context = state.stream_context(stream);
    if (!context) {
        return context.error();
    }
    // Rejects an unknown address at the call, where the caller can see it, instead of leaving it
    // to the queued item.
    if (!state.is_device_allocation(pointer)) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    (*context)->stream.enqueue([pointer](DeviceTime) {
        // The result is checked again because the state may have changed since the call: two frees
        // of one address can both be queued while it is still allocated, and then only the first
        // one succeeds.
        return DriverState::instance().free_device(pointer) ? CUDA_SUCCESS
                                                            : CUDA_ERROR_INVALID_VALUE;
    });
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuMemFree_v2(CUdeviceptr pointer) {
    return free_after_queued_work(
        "cuMemFree_v2", [pointer] { return DriverState::instance().free_device(pointer); });
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuMemsetD8Async(CUdeviceptr destination, unsigned char value,
                                                   std::size_t count, CUstream stream) {
    if (const CUresult begun = begin_call("cuMemsetD8Async"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    const auto context = state.stream_context(stream);
    if (!context) {
        return context.error();
    }
    // Checks that the range is valid now; the host address found here is dropped, as the item
    // looks it up again.
    if (state.device_range(destination, count) == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    (*context)->stream.enqueue([destination, value, count](DeviceTime) {
        // An earlier item in the queue may have freed the memory by now, so the address is
        // resolved at run time. A stale one becomes an error result instead of a write through a
        // dangling pointer.
        std::byte* bytes = DriverState::instance().device_range(destination, count);
        if (bytes == nullptr) {
            return CUDA_ERROR_ILLEGAL_ADDRESS;
        }
        std::memset(bytes, value, count);
        return CUDA_SUCCESS;
    });
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* destination, CUdeviceptr source,
                                                        std::size_t bytes, CUstream stream) {
    if (const CUresult begun = begin_call("cuMemcpyDtoHAsync_v2"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    const auto context = state.stream_context(stream);
    if (!context) {
        return context.error();
    }
    // Only null can be ruled out for the host side. The caller must keep `bytes` bytes at
    // `destination` valid until the queue has passed this copy.
    if (destination == nullptr || state.device_range(source, bytes) == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    (*context)->stream.enqueue([destination, source, bytes](DeviceTime) {
        // Resolved when the item runs, for the same reason as in the memset: the source may have
        // been freed after the copy was queued.
        const std::byte* from = DriverState::instance().device_range(source, bytes);
        if (from == nullptr) {
            return CUDA_ERROR_ILLEGAL_ADDRESS;
        }
        // Reads the device memory at this point of the queue, so it sees the results of launches
        // and memsets queued before it. The host must synchronise before it reads `destination`.
        std::memcpy(destination, from, bytes);
        return CUDA_SUCCESS;
    });
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuMemHostAlloc(void** pointer, std::size_t bytes,
                                                  unsigned int flags) {
    if (const CUresult begun = begin_call("cuMemHostAlloc"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    if (const auto context = state.active_current(); !context) {
        return context.error();
    }
    // A flag bit outside HOST_ALLOC_FLAGS refuses the call; known flags are accepted but have no
    // effect on the allocation below.
    if (pointer == nullptr || bytes == 0 || (flags & ~HOST_ALLOC_FLAGS) != 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    void* address = state.allocate_host(bytes);
    if (address == nullptr) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    *pointer = address;
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuMemFreeHost(void* pointer) {
    // Drains the queue first because a pending copy may still be writing into this host buffer.
    return free_after_queued_work("cuMemFreeHost",
                                  [pointer] { return DriverState::instance().free_host(pointer); });
}
