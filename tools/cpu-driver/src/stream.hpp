#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

#include "abi.hpp"

namespace velmora_cpu_driver {

// The in-order work queue of a context's default stream. Asynchronous calls check their
// arguments, then queue their work here; the work runs when the stream is synchronised (or a
// call that implicitly synchronises runs it), so a program that reads results without waiting
// sees stale data, as it would on a GPU. May be used from any thread.
class Stream {
  public:
    using Work = std::function<CUresult()>;
    // A place in the queue: the number of items enqueued before it.
    using Position = std::uint64_t;
    static constexpr Position END = std::numeric_limits<Position>::max();

    void enqueue(Work work);

    // The place after everything enqueued so far (what an event records).
    Position position();

    // Runs the queued items before `until` in order. Returns the first failure of any item run
    // since the last call that reported one (it is reported once), else CUDA_SUCCESS.
    CUresult synchronize(Position until = END);

    // Runs every queued item, keeping a failure for the next `synchronize`: for the calls that
    // wait for the device implicitly but report only their own outcome.
    void drain();

  private:
    // Held while items run, so two synchronising threads never interleave the stream's order.
    // Never taken while `queue_mutex_` is held.
    std::mutex run_mutex_;
    std::mutex queue_mutex_;
    std::deque<Work> queue_;           // guarded by queue_mutex_
    Position enqueued_ = 0;            // guarded by queue_mutex_
    Position completed_ = 0;           // guarded by queue_mutex_
    CUresult pending_ = CUDA_SUCCESS;  // guarded by run_mutex_
};

}  // namespace velmora_cpu_driver
