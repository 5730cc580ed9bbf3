/*
 * Creates a uniquely named file, fills it with the caller's bytes and ties its life to an object.
 * The object takes over the path before the first byte is written, so a failed write or close
 * deletes the file on return. Only the path is kept: the descriptor is closed before `create`
 * returns, and a user opens the file again by name.
 */
#include "device/temporary_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora_tamberline_cuda::device {

namespace {

std::string system_message(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Writes everything, resuming after partial writes and interruptions.
int write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A short write drops only what was taken: of 10 bytes with 4 written, the last 6 go into
        // the next round.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

velmora_runtime::Result<TemporaryFile> TemporaryFile::create(std::string_view prefix,
                                                             std::span<const std::byte> bytes) {
    std::error_code directory_error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(directory_error);
    if (directory_error) {
        return velmora_runtime::fail("cannot find the temporary directory",
                                     {directory_error.message()});
    }
    std::string pattern = (directory / fmt::format("{}XXXXXX", prefix)).string();
    // mkstemp replaces the six X's in place, so it needs a writable buffer with a terminating
    // null; the final name is read back from it.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp creates the file with mode 0600 and opens it exclusively.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        return velmora_runtime::fail(
            fmt::format("cannot create a temporary file in {}", directory.string()),
            {system_message(errno)});
    }
    TemporaryFile file{std::string(name.data())};
    const int write_error = write_all(fd, bytes);
    // Closed even after a failed write, or the descriptor would leak. An error that shows only at
    // close counts as well, but a write error came first and is the one reported.
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (write_error != 0 || close_error != 0) {
        return velmora_runtime::fail(
            fmt::format("cannot write the temporary file {}", file.path()),
            {system_message(write_error != 0 ? write_error : close_error)});
    }
    return file;
}

// Leaves the source's path empty, which its destructor takes as nothing to delete; otherwise the
// file would vanish under its new owner.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

TemporaryFile::~TemporaryFile() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

}  // namespace velmora_tamberline_cuda::device
