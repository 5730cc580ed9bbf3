/*
 * Builds the pair of sinks a Console holds: for standard output and standard error, or two that
 * drop the text and report success. With timestamps on, a sink takes one stamp from
 * timestamp_prefix, lets prefix_lines put it before each line of the text, and writes the result
 * in one go. writes_to_journal stands apart: it compares the environment with the process's own
 * descriptors and leaves any choice of style to its caller.
 */
#include "velmora_runtime/console.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace velmora_runtime {

namespace {

bool write_whole(std::FILE* stream, std::string_view text) {
    // The write is done before the return expression so that the flush runs even after a short
    // write; as the right operand of && it could be skipped.
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
}

Console::Sink stream_sink(std::FILE* stream, ConsoleStyle style) {
    if (!style.timestamps) {
        return [stream](std::string_view line) { return write_whole(stream, line); };
    }
    return [stream](std::string_view line) {
        // The clock is read at each write, once per text, so the lines of a multi-line text share
        // one stamp.
        const std::string prefix = timestamp_prefix(std::chrono::system_clock::now());
        return write_whole(stream, prefix_lines(line, prefix));
    };
}

// "major:minor-less device number:inode", as systemd writes JOURNAL_STREAM.
bool is_stream(int descriptor, std::string_view journal_stream) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        return false;
    }
    return journal_stream == fmt::format("{}:{}", static_cast<unsigned long long>(status.st_dev),
                                         static_cast<unsigned long long>(status.st_ino));
}

}  // namespace

Console::Console(Sink out, Sink err) : out_(std::move(out)), err_(std::move(err)) {}

Console Console::standard() {
    return standard(ConsoleStyle{});
}

Console Console::standard(ConsoleStyle style) {
    return Console(stream_sink(stdout, style), stream_sink(stderr, style));
}

Console Console::discard() {
    return Console([](std::string_view) { return true; }, [](std::string_view) { return true; });
}

std::string timestamp_prefix(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
    // localtime_r fills this local buffer, where localtime would share a static one between
    // threads.
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} ", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       (milliseconds.count() + 1000) % 1000);
}

std::string prefix_lines(std::string_view text, std::string_view prefix) {
    std::string out;
    // Exact for a text of one line; further lines make the string grow.
    out.reserve(text.size() + prefix.size());
    bool line_start = true;
    for (const char c : text) {
        if (line_start) {
            out += prefix;
        }
        out += c;
        // The prefix waits for the next character, so "a\n" gets no dangling prefix after its line
        // feed and an empty text stays empty.
        line_start = c == '\n';
    }
    return out;
}

bool writes_to_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0') {
        return false;
    }
    // One match is enough: with standard output piped elsewhere, standard error may still go to
    // the journal.
    return is_stream(1, stream) || is_stream(2, stream);
}

}  // namespace velmora_runtime
