// Events and the default stream's synchronisation. All work of a context runs in order on its
// one queue; waiting on an event runs that queue up to the place the event recorded.

#include <chrono>

#include "abi.hpp"
#include "state.hpp"

using namespace velmora_cpu_driver;

VELMORA_CPU_DRIVER_EXPORT CUresult cuEventCreate(CUevent* event, unsigned int flags) {
    if (const CUresult begun = begin_call("cuEventCreate"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    const auto context = state.active_current();
    if (!context) {
        return context.error();
    }
    if (event == nullptr || (flags & ~EVENT_FLAGS) != 0) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    *event = state.add_event(*context, flags);
    return CUDA_SUCCESS;
}

// The event and the stream must belong to the same context.
VELMORA_CPU_DRIVER_EXPORT CUresult cuEventRecord(CUevent event, CUstream stream) {
    if (const CUresult begun = begin_call("cuEventRecord"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    const auto context = state.stream_context(stream);
    if (!context) {
        return context.error();
    }
    const std::shared_ptr<CUevent_st> shared = state.shared_event(event);
    if (shared == nullptr || shared->context != *context) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // The time is noted when the device reaches this place; until then the event is pending.
    event->reached_at.store(0);
    (*context)->stream.enqueue([shared](DeviceTime now) {
        shared->reached_at.store(now.time_since_epoch().count());
        return CUDA_SUCCESS;
    });
    event->recorded.store((*context)->stream.position());
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuEventSynchronize(CUevent event) {
    if (const CUresult begun = begin_call("cuEventSynchronize"); begun != CUDA_SUCCESS) {
        return begun;
    }
    CUctx_st* context = DriverState::instance().event_context(event);
    if (context == nullptr) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    return context->stream.synchronize(event->recorded.load());
}

// With a single queue per context every stream already waits for everything before it.
VELMORA_CPU_DRIVER_EXPORT CUresult cuStreamWaitEvent(CUstream stream, CUevent event,
                                                     unsigned int flags) {
    if (const CUresult begun = begin_call("cuStreamWaitEvent"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    const auto context = state.stream_context(stream);
    if (!context) {
        return context.error();
    }
    if (state.event_context(event) == nullptr || flags != 0) {
        return flags != 0 ? CUDA_ERROR_INVALID_VALUE : CUDA_ERROR_INVALID_HANDLE;
    }
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuStreamSynchronize(CUstream stream) {
    if (const CUresult begun = begin_call("cuStreamSynchronize"); begun != CUDA_SUCCESS) {
        return begun;
    }
    const auto context = DriverState::instance().stream_context(stream);
    if (!context) {
        return context.error();
    }
    return (*context)->stream.synchronize();
}

// The device time between two recorded events, in milliseconds. Both must have been created with
// timing, recorded, and reached by their queue.
VELMORA_CPU_DRIVER_EXPORT CUresult cuEventElapsedTime(float* milliseconds, CUevent start,
                                                      CUevent end) {
    if (const CUresult begun = begin_call("cuEventElapsedTime"); begun != CUDA_SUCCESS) {
        return begun;
    }
    auto& state = DriverState::instance();
    if (milliseconds == nullptr) {
        return CUDA_ERROR_INVALID_VALUE;
    }
    CUctx_st* const contexts[] = {state.event_context(start), state.event_context(end)};
    if (contexts[0] == nullptr || contexts[1] == nullptr) {
        return CUDA_ERROR_INVALID_HANDLE;
    }
    const auto stamp = [](CUevent event) { return event->reached_at.load(); };
    for (const CUevent event : {start, end}) {
        if ((event->flags & EVENT_DISABLE_TIMING) != 0 || event->recorded.load() == 0) {
            return CUDA_ERROR_INVALID_HANDLE;
        }
        if (event->context->stream.completed() < event->recorded.load() || stamp(event) == 0) {
            return CUDA_ERROR_NOT_READY;
        }
    }
    const DeviceClock::duration between(stamp(end) - stamp(start));
    *milliseconds = std::chrono::duration<float, std::milli>(between).count();
    return CUDA_SUCCESS;
}

VELMORA_CPU_DRIVER_EXPORT CUresult cuEventDestroy_v2(CUevent event) {
    if (const CUresult begun = begin_call("cuEventDestroy_v2"); begun != CUDA_SUCCESS) {
        return begun;
    }
    return DriverState::instance().remove_event(event) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}
