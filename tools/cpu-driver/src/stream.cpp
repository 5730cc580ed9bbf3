#include "stream.hpp"

#include <utility>

namespace velmora_cpu_driver {

void Stream::enqueue(Work work) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(work));
    ++enqueued_;
}

Stream::Position Stream::position() {
    std::lock_guard lock(queue_mutex_);
    return enqueued_;
}

CUresult Stream::synchronize(Position until) {
    std::lock_guard run(run_mutex_);
    while (true) {
        Work work;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty() || completed_ >= until) {
                break;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Items may take the driver state's lock; no queue lock is held while they run.
        const CUresult result = work();
        {
            std::lock_guard lock(queue_mutex_);
            ++completed_;
        }
        if (result != CUDA_SUCCESS && pending_ == CUDA_SUCCESS) {
            pending_ = result;
        }
    }
    return std::exchange(pending_, CUDA_SUCCESS);
}

void Stream::drain() {
    const CUresult failure = synchronize();
    if (failure != CUDA_SUCCESS) {
        std::lock_guard run(run_mutex_);
        if (pending_ == CUDA_SUCCESS) {
            pending_ = failure;
        }
    }
}

}  // namespace velmora_cpu_driver
