#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"

// Seams for the pool conversation tests: a virtual clock and a console that keeps its lines.
namespace velmora_algo_tamberline::rig::conversation_test {

using namespace std::chrono_literals;

// Time that moves only when the conversation sleeps (or a test advances it): a sleep adds its
// whole duration at once and really pauses only `real_pause`, so that ten seconds of service
// iterations take a fraction of a second while the sockets and the pool's thread still get
// real time to work. Any thread may read it.
class VirtualClock final : public Clock {
  public:
    explicit VirtualClock(std::chrono::microseconds real_pause = 20us) : real_pause_(real_pause) {}

    Instant now() override { return Instant(Duration(ticks_.load())); }

    void sleep_for(Duration duration) override {
        if (on_sleep) {
            on_sleep(duration);
        }
        ticks_.fetch_add(duration.count());
        std::this_thread::sleep_for(real_pause_);
    }

    void advance(Duration duration) { ticks_.fetch_add(duration.count()); }

    // Runs on the sleeping thread before the time moves. Set it before the conversation starts.
    std::function<void(Duration)> on_sleep;

  private:
    // Starts well away from zero so that instants before the start are still positive.
    std::atomic<Duration::rep> ticks_{std::chrono::duration_cast<Duration>(1h).count()};
    std::chrono::microseconds real_pause_;
};

struct Line {
    bool error = false;  // standard error rather than standard output
    std::string text;
    Instant at;
};

// A console whose lines are kept with the clock's time. Thread-safe.
class Lines {
  public:
    explicit Lines(Clock& clock) : clock_(clock) {}

    Console console() {
        return Console{[this](std::string_view text) { return add(false, text); },
                       [this](std::string_view text) { return add(true, text); }};
    }

    std::vector<Line> all() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::vector<std::string> texts(bool error) const { return texts(error, ""); }

    // The lines of one kind: those that begin with `prefix`.
    std::vector<std::string> texts(bool error, std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& line : all()) {
            if (line.error == error && line.text.starts_with(prefix)) {
                out.push_back(line.text);
            }
        }
        return out;
    }

    // Waits (real time) until `done` holds for the lines; a bound against hangs only.
    bool wait_for(const std::function<bool(const std::vector<Line>&)>& done,
                  std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(lines_); });
    }

    bool wait_for_text(bool error, const std::string& text,
                       std::chrono::milliseconds limit = 10s) const {
        return wait_for(
            [&](const std::vector<Line>& lines) {
                for (const auto& line : lines) {
                    if (line.error == error && line.text == text) {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

    // Called with each line as it is written, before it is kept. Set it before the run starts.
    std::function<void(const Line&)> on_line;

  private:
    bool add(bool error, std::string_view text) {
        Line line{error, std::string(text), clock_.now()};
        if (on_line) {
            on_line(line);
        }
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
        return true;
    }

    Clock& clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;
};

inline std::string hex_digits(std::size_t count, char digit) {
    return std::string(count, digit);
}

// The JSON text of a valid job; `extra` is spliced into the object (", \"k\":v" form).
inline std::string job_text(const std::string& id, const std::string& extra = "") {
    return fmt::format(
        R"({{"id":"{}","algorithm":"sha256-packed-address-u256-bytes32","miner":"0x{}",)"
        R"("challenge":"0x{}","target":"0x00ff","shareTarget":"0xffff","nonceStart":"0",)"
        R"("nonceEnd":"1000"{}}})",
        id, hex_digits(40, 'a'), hex_digits(64, 'c'), extra);
}

}  // namespace velmora_algo_tamberline::rig::conversation_test
