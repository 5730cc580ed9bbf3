#include "velmora_runtime/console.hpp"

#include <cstdio>

namespace velmora_runtime {

namespace {

bool write_whole(std::FILE* stream, std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
}

}  // namespace

bool write_out(std::string_view text) { return write_whole(stdout, text); }
bool write_err(std::string_view text) { return write_whole(stderr, text); }

}  // namespace velmora_runtime
