#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "rig/hub.hpp"
#include "runner/watchdog.hpp"
#include "velmora_runtime/clock.hpp"

namespace velmora_algo_tamberline::runner {

// What a thread of a run is: named when it has to be left behind.
struct Role {
    enum class Kind { worker, reporter, monitor, watchdog };
    Kind kind = Kind::worker;
    std::size_t lane = 0;  // a worker's lane

    friend bool operator==(const Role&, const Role&) = default;
};

// The threads of one run and how they are brought down. `disband` (or the destructor, however
// the run leaves its scope, even by an exception) sets stop, withdraws the job and waits for
// every thread. A thread that does not end is left behind (detached, and named in the result)
// once the watchdog finds its worker's device wait over the GPU time-out (after a short grace
// in which a GPU that answers just then ends its worker as usual), or, for any thread, once the
// run has been stopping that long, counted like device waits in time the process ran.
// So a stop completes within about the GPU time-out even when a GPU fell off the bus and keeps
// its worker in the driver, and a process frozen meanwhile leaves nobody behind. The watchdog's
// thread keeps looking until every other thread is dealt with, then ends.
//
// The calling thread (the run's) only.
class Crew {
  public:
    using Start = std::function<std::thread(std::function<void()>)>;

    Crew(std::shared_ptr<rig::Hub> hub, std::shared_ptr<std::atomic<bool>> stop, Watchdog& watchdog,
         velmora_runtime::Clock& clock);
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew();

    // Runs `body` on a thread from `start` (which may throw std::system_error), noting when
    // it ends.
    void add(const Start& start, std::function<void()> body, Role role);

    // Stops and waits as above; the threads left behind, in start order. Once only.
    std::vector<Role> disband();

  private:
    struct Member {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
        Role role;
        bool done = false;  // joined or left behind
    };

    bool given_up(const Member& member, velmora_runtime::Duration stopping_for) const;

    std::shared_ptr<rig::Hub> hub_;
    std::shared_ptr<std::atomic<bool>> stop_;
    Watchdog& watchdog_;
    velmora_runtime::Clock& clock_;
    std::vector<Member> members_;
    bool watched_ = false;  // the watchdog's thread has started: it keeps the running time
    bool disbanded_ = false;
};

}  // namespace velmora_algo_tamberline::runner
