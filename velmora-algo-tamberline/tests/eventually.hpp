#pragma once

// Waiting in tests for state that announces no change.

#include <chrono>
#include <functional>
#include <thread>

namespace velmora_test {

// Polls `done` every millisecond (real time) until it holds; false after `limit`, so a broken
// run fails its test instead of hanging.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace velmora_test
