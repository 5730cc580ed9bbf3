#include "stream.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace velmora_cpu_driver {

Stream::Stream() : timed_(false) {}

Stream::Stream(const std::string& thread_name) : timed_(true) {
    device_thread_ = std::thread([this] { device_loop(); });
    // A bench tells the device threads from the program's own by this name. Named from here, so
    // the name is there as soon as the stream is.
    pthread_setname_np(device_thread_.native_handle(), thread_name.substr(0, 15).c_str());
}

Stream::~Stream() {
    if (device_thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        device_thread_.join();
    }
}

void Stream::push(Item item) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
        ++enqueued_;
    }
    queued_.notify_all();
}

void Stream::enqueue(Work work) {
    push(Item{std::move(work), DeviceClock::now()});
}

void Stream::enqueue_launch(Work work, DeviceClock::duration duration, std::uint64_t nonces) {
    push(Item{std::move(work), DeviceClock::now(), true, duration, nonces});
}

Stream::Position Stream::position() {
    std::lock_guard lock(mutex_);
    return enqueued_;
}

Stream::Position Stream::completed() {
    std::lock_guard lock(mutex_);
    return completed_;
}

std::pair<CUresult, DeviceTime> Stream::run(Item& item, DeviceTime start) {
    const auto began = DeviceClock::now();
    const CUresult result = item.work(start);
    if (!item.launch) {
        return {result, start};
    }
    // A timed launch lasts its duration, or as long as its work took when that is longer; a
    // functional one as long as its work took.
    const auto took = DeviceClock::now() - began;
    const DeviceTime end = start + (timed_ ? std::max(item.duration, took) : took);
    std::lock_guard lock(mutex_);
    DeviceStats& s = stats_;
    if (s.last_end && start > *s.last_end) {
        const auto gap = start - *s.last_end;
        ++s.gaps;
        s.gap_total += gap;
        s.longest_gap = std::max(s.longest_gap, gap);
    }
    if (!s.first_start) {
        s.first_start = start;
    }
    s.last_end = end;
    ++s.launches;
    s.nonces += item.nonces;
    s.busy += end - start;
    return {result, end};
}

void Stream::finish(CUresult result) {
    bool reached = false;
    {
        std::lock_guard lock(mutex_);
        ++completed_;
        if (result != CUDA_SUCCESS && pending_ == CUDA_SUCCESS) {
            pending_ = result;
        }
        reached = !awaited_.empty() && completed_ >= *awaited_.begin();
    }
    if (reached) {
        reached_.notify_all();
    }
}

void Stream::device_loop() {
    DeviceTime cursor{};
    while (true) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        // Work starts when the device is free and the work is there, whenever this thread wakes.
        cursor = std::max(cursor, item.queued);
        const auto [result, end] = run(item, cursor);
        cursor = end;
        std::this_thread::sleep_until(end);
        finish(result);
    }
}

CUresult Stream::synchronize(Position until) {
    if (timed_) {
        std::unique_lock lock(mutex_);
        const Position target = std::min(until, enqueued_);
        const auto awaiting = awaited_.insert(target);
        reached_.wait(lock, [&] { return completed_ >= target; });
        awaited_.erase(awaiting);
        return std::exchange(pending_, CUDA_SUCCESS);
    }
    std::lock_guard run_lock(run_mutex_);
    while (true) {
        Item item;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || completed_ >= until) {
                return std::exchange(pending_, CUDA_SUCCESS);
            }
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        // Items may take the driver state's lock; no queue lock is held while they run.
        finish(run(item, DeviceClock::now()).first);
    }
}

void Stream::drain() {
    const CUresult failure = synchronize();
    if (failure != CUDA_SUCCESS) {
        std::lock_guard lock(mutex_);
        if (pending_ == CUDA_SUCCESS) {
            pending_ = failure;
        }
    }
}

DeviceStats Stream::stats() {
    std::lock_guard lock(mutex_);
    return stats_;
}

}  // namespace velmora_cpu_driver
