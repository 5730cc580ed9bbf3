#pragma once

// The objects behind the driver's handle types. Their bookkeeping (which exist, reference
// counts) lives in DriverState, under its lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "abi.hpp"
#include "launch.hpp"
#include "stream.hpp"

// A device's primary context with its default stream. One per device, for the whole process.
// `ordinal` is the device number a program sees; the settings map it to a configured device.
struct CUctx_st {
    // A functional stream.
    explicit CUctx_st(std::uint32_t ordinal) : ordinal(ordinal) {}
    // A timed stream whose device thread has the given name.
    CUctx_st(std::uint32_t ordinal, const std::string& thread_name)
        : ordinal(ordinal), stream(thread_name) {}

    const std::uint32_t ordinal;
    int references = 0;  // retains minus releases; guarded by the state's lock
    velmora_cpu_driver::Stream stream;
};

// A kernel entry of a loaded module.
struct CUfunc_st {
    CUmod_st* module;
    velmora_cpu_driver::Entry entry;
};

// A loaded kernel image: the entries it holds, each with its function handle.
struct CUmod_st {
    CUctx_st* context;
    std::vector<std::unique_ptr<CUfunc_st>> functions;
};

// An event marks a place in its context's queue when recorded; waiting for it runs the queue up
// to there. Never recorded, it is complete. Recording also queues an item that notes the device's
// time when the queue reaches it, for cuEventElapsedTime.
struct CUevent_st {
    CUctx_st* context;
    unsigned int flags;
    std::atomic<velmora_cpu_driver::Stream::Position> recorded{0};
    // The device time of the last recording that was reached, in DeviceClock ticks; 0: none yet.
    std::atomic<velmora_cpu_driver::DeviceClock::rep> reached_at{0};
};
