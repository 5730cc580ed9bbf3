#include "velmora_runtime/console.hpp"

#include <cstdio>
#include <utility>

namespace velmora_runtime {

namespace {

bool write_whole(std::FILE* stream, std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
}

}  // namespace

Console::Console(Sink out, Sink err) : out_(std::move(out)), err_(std::move(err)) {}

Console Console::standard() {
    return Console([](std::string_view line) { return write_whole(stdout, line); },
                   [](std::string_view line) { return write_whole(stderr, line); });
}

Console Console::discard() {
    return Console([](std::string_view) { return true; }, [](std::string_view) { return true; });
}

}  // namespace velmora_runtime
