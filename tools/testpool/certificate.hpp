#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_runtime/error.hpp"

namespace velmora_testpool {

// A PEM certificate (chain) and its private key.
struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

// A fresh directory under the system's temporary directory, removed with everything in it when
// the owner goes away.
class TempDirectory {
  public:
    static velmora_runtime::Result<TempDirectory> create();

    TempDirectory(TempDirectory&& other) noexcept;
    TempDirectory& operator=(TempDirectory&& other) noexcept;
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit TempDirectory(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

// Makes a self-signed certificate (valid for two days, signed with SHA-256) and its EC P-256
// key with the OpenSSL library, writing `stem`.crt and `stem`.key (PEM, the key readable by
// its owner only) into `directory`. `alt_names` become the subjectAltName entries, in
// OpenSSL's syntax, e.g. {"DNS:localhost", "IP:127.0.0.1"}; the first also names the subject.
// Error: what failed, with OpenSSL's or the system's messages as causes.
velmora_runtime::Result<TlsFiles> make_self_signed(const std::filesystem::path& directory,
                                                   std::string_view stem,
                                                   const std::vector<std::string>& alt_names);

}  // namespace velmora_testpool
