#pragma once

// The objects behind the driver's handle types. Their bookkeeping (which exist, reference
// counts) lives in DriverState, under its lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "abi.hpp"
#include "launch.hpp"
#include "stream.hpp"

// A device's primary context with its default stream. One per device, for the whole process.
struct CUctx_st {
    explicit CUctx_st(std::uint32_t ordinal) : ordinal(ordinal) {}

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
// to there. Never recorded, it is complete.
struct CUevent_st {
    CUctx_st* context;
    unsigned int flags;
    std::atomic<velmora_cpu_driver::Stream::Position> recorded{0};
};
