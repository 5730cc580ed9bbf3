#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velmora_runtime {

// How the run's lines look on the process's streams.
struct ConsoleStyle {
    // Local time to the millisecond before every line: "2026-12-16 15:57:30.123 ".
    bool timestamps = false;
};

// Where the program's lines go: standard output for status, standard error for problems. Each
// call writes one whole line, so lines of different threads never mix and appear at once even
// when piped. A call returns false when the stream refused the line; most callers ignore that,
// so a closed pipe can never stall mining. Copyable; any thread may use a console at any time.
class Console {
  public:
    using Sink = std::function<bool(std::string_view)>;

    // The process's own streams: one fwrite and one fflush per line, each line as given.
    static Console standard();
    // The same streams in the given style.
    static Console standard(ConsoleStyle style);
    // Accepts and drops everything.
    static Console discard();

    // The seam for tests: where each stream's lines go.
    Console(Sink out, Sink err);

    [[nodiscard]] bool out(std::string_view line) const { return out_(line); }
    [[nodiscard]] bool err(std::string_view line) const { return err_(line); }

  private:
    Sink out_;
    Sink err_;
};

// "2026-12-16 15:57:30.123 ": the moment in local time, as every stamped line begins.
std::string timestamp_prefix(std::chrono::system_clock::time_point when);

// `text` with `prefix` before each of its lines.
std::string prefix_lines(std::string_view text, std::string_view prefix);

// True when standard output or standard error is a stream of the systemd journal, which stamps
// every line itself: systemd names that stream in JOURNAL_STREAM ("device:inode").
bool writes_to_journal();

}  // namespace velmora_runtime
