#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "abi.hpp"

namespace velmora_cpu_driver {

using DeviceClock = std::chrono::steady_clock;
using DeviceTime = DeviceClock::time_point;

// What a device did with its launches. A gap is a time between the end of one launch and the start
// of the next during which the device had nothing to run.
struct DeviceStats {
    std::uint64_t launches = 0;
    std::uint64_t nonces = 0;
    DeviceClock::duration busy{};
    std::uint64_t gaps = 0;
    DeviceClock::duration gap_total{};
    DeviceClock::duration longest_gap{};
    std::optional<DeviceTime> first_start;
    std::optional<DeviceTime> last_end;
};

// The in-order work queue of a context's default stream. Asynchronous calls check their
// arguments, then queue their work here. May be used from any thread.
//
// Functional streams run the queued work when the stream is synchronised (or a call that
// implicitly synchronises runs it), on the synchronising thread, so a program that reads results
// without waiting sees stale data, as it would on a GPU.
//
// Timed streams run it on a device thread of their own, in wall-clock time: a launch starts when
// the previous one has ended (or when it is queued, if the device was idle) and lasts its given
// duration, so the host goes on while it "runs". The device's timeline is computed from those
// times, not from when the device thread happens to wake, so scheduling noise on the host does
// not show as device idle time.
class Stream {
  public:
    // Work gets the device's time at which it runs: the wall clock for a functional stream, the
    // device timeline for a timed one (what an event records).
    using Work = std::function<CUresult(DeviceTime now)>;
    // A place in the queue: the number of items enqueued before it.
    using Position = std::uint64_t;
    static constexpr Position END = std::numeric_limits<Position>::max();

    // A functional stream.
    Stream();
    // A timed stream whose device thread is named `thread_name` (at most 15 bytes).
    explicit Stream(const std::string& thread_name);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Stops the device thread once it has run what is queued.
    ~Stream();

    void enqueue(Work work);
    // A kernel launch of `nonces` threads. On a timed stream the device is busy for `duration`
    // from the launch's start, or until the work returns if that is later; on a functional
    // stream for as long as the work runs.
    void enqueue_launch(Work work, DeviceClock::duration duration, std::uint64_t nonces);

    // The place after everything enqueued so far (what an event records).
    Position position();
    // How many items have run.
    Position completed();

    // Runs (functional) or waits for (timed) the queued items before `until`. Returns the first
    // failure of any item run since the last call that reported one (it is reported once), else
    // CUDA_SUCCESS.
    CUresult synchronize(Position until = END);

    // Runs or waits for every queued item, keeping a failure for the next `synchronize`: for the
    // calls that wait for the device implicitly but report only their own outcome.
    void drain();

    DeviceStats stats();

  private:
    struct Item {
        Work work;
        DeviceTime queued;
        bool launch = false;
        DeviceClock::duration duration{};
        std::uint64_t nonces = 0;
    };

    void push(Item item);
    // Runs one item at device time `now`; returns its outcome and when it ended.
    std::pair<CUresult, DeviceTime> run(Item& item, DeviceTime start);
    void finish(CUresult result);
    void device_loop();

    const bool timed_;

    // Functional streams: held while items run, so two synchronising threads never interleave
    // the stream's order. Never taken while `mutex_` is held.
    std::mutex run_mutex_;
    std::mutex mutex_;
    // The device thread waits on `queued_` for work; synchronising threads wait on `reached_`,
    // which is signalled only when the nearest position one of them awaits has completed, so a
    // waiter wakes once per wait, as a blocking-sync wait on the real driver does, and not once
    // per item the device finishes.
    std::condition_variable queued_;
    std::condition_variable reached_;
    std::multiset<Position> awaited_;  // guarded by mutex_
    std::deque<Item> queue_;           // guarded by mutex_
    Position enqueued_ = 0;            // guarded by mutex_
    Position completed_ = 0;           // guarded by mutex_
    CUresult pending_ = CUDA_SUCCESS;  // guarded by mutex_
    DeviceStats stats_;                // guarded by mutex_
    bool stopping_ = false;            // guarded by mutex_
    std::thread device_thread_;        // timed streams only
};

}  // namespace velmora_cpu_driver
