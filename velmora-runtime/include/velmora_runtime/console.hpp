#pragma once

#include <functional>
#include <string_view>

namespace velmora_runtime {

// Where the program's lines go: standard output for status, standard error for problems. Each
// call writes one whole line, so lines of different threads never mix and appear at once even
// when piped. A call returns false when the stream refused the line; most callers ignore that,
// so a closed pipe can never stall mining. Copyable; any thread may use a console at any time.
class Console {
  public:
    using Sink = std::function<bool(std::string_view)>;

    // The process's own streams: one fwrite and one fflush per line.
    static Console standard();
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

}  // namespace velmora_runtime
