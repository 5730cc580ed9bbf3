#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "velmora_runtime/error.hpp"

namespace velmora_tamberline_cuda::device {

// A file in the system's temporary directory (TMPDIR when set) with a unique name, readable and
// writable by the owner only, holding given bytes. The file is deleted when the object goes.
class TemporaryFile {
  public:
    // Creates "<temp dir>/<prefix>XXXXXX" and writes all of `bytes` to it. An I/O error is
    // returned with the system's message as cause; a file created before it is deleted again.
    static velmora_runtime::Result<TemporaryFile> create(std::string_view prefix,
                                                         std::span<const std::byte> bytes);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    const std::string& path() const { return path_; }

  private:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}

    std::string path_;  // empty once moved from
};

}  // namespace velmora_tamberline_cuda::device
