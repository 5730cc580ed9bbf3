/*
 * Turns a control token, read from a file or taken from a variable's value, into a digest that
 * later requests are compared with. read_api_token picks the source; for a file, read_token_file
 * opens it, checks its kind and mode, and reads a bounded amount. Either text then goes through
 * ApiToken::from_text, which trims and checks it and keeps its SHA-256 digest alone. matches
 * hashes what a caller presents and compares the two digests.
 */
#include "status/api_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace velmora_algo_tamberline::status {

namespace {

using velmora_runtime::Error;
using velmora_runtime::Result;

std::array<unsigned char, 32> digest_of(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Closes the descriptor on every way out.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // since.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string system_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

Result<std::string> read_token_file(const std::string& path) {
    const std::string origin = fmt::format("--api-token-file {}", path);
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        // errno is saved first, because building the message may call functions that change it.
        const int code = errno;
        return std::unexpected(
            Error(fmt::format("cannot read the API token file {}", path), {system_text(code)})
                .with_hint(fmt::format("{}: give a file the miner's user can read", origin)));
    }
    struct stat facts {};
    if (fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        return std::unexpected(
            Error(fmt::format("the API token file {} is not a regular file", path))
                .with_hint(fmt::format("{}: give a file holding the token", origin)));
    }
    // Checked on the file opened, so a swap between the check and the read changes nothing.
    if ((facts.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // The mask drops the file type bits, so a st_mode of 0100640 prints as 0640; that file is
        // refused for its group read bit.
        return std::unexpected(
            Error(fmt::format("the API token file {} is open to other users (mode {:04o}): "
                              "anyone on the rig could read the token",
                              path, facts.st_mode & 07777))
                .with_hint(fmt::format("run chmod 600 {} so that only the miner's user can "
                                       "read it",
                                       path)));
    }
    // Room for 2112 bytes: a token of the full 1024 with up to 1088 bytes of blanks around it
    // fits, and a huge file costs no more memory than this.
    std::string text(MAX_API_TOKEN_BYTES * 2 + 64, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = read(file.get(), text.data() + filled, text.size() - filled);
        // A signal interrupted the read before any byte arrived, so it is tried again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int code = errno;
            return std::unexpected(
                Error(fmt::format("cannot read the API token file {}", path), {system_text(code)}));
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

}  // namespace

Result<ApiToken> ApiToken::from_text(std::string_view text, std::string_view origin) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    const std::string hint =
        "use 1..1024 visible ASCII characters, e.g. the output of: openssl rand -hex 32";
    if (text.empty()) {
        return std::unexpected(
            Error(fmt::format("the API token from {} is empty", origin)).with_hint(hint));
    }
    if (text.size() > MAX_API_TOKEN_BYTES) {
        return std::unexpected(Error(fmt::format("the API token from {} is longer than {} bytes",
                                                 origin, MAX_API_TOKEN_BYTES))
                                   .with_hint(hint));
    }
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned they fail the second. A space inside the token (0x20) is refused as well.
        if (c < 0x21 || c > 0x7e) {
            return std::unexpected(
                Error(fmt::format("the API token from {} holds a character that cannot go in "
                                  "an Authorization header",
                                  origin))
                    .with_hint(hint));
        }
    }
    return ApiToken(digest_of(text));
}

// `presented` is not trimmed, unlike the text given to from_text: a trailing space gives another
// digest and no match.
bool ApiToken::matches(std::string_view presented) const {
    // Digests have one length, so neither the time nor the answer says how long the token is.
    const auto digest = digest_of(presented);
    return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

Result<std::optional<ApiToken>> read_api_token(const std::optional<std::string>& file,
                                               const std::optional<std::string>& variable) {
    // A file given wins: when it fails, the error is returned and the variable is not tried.
    if (file) {
        auto text = read_token_file(*file);
        if (!text) {
            return std::unexpected(text.error());
        }
        auto token = ApiToken::from_text(*text, fmt::format("the file {}", *file));
        // The file's text held the token: wipe the copy before it goes back to the heap.
        OPENSSL_cleanse(text->data(), text->size());
        // Looked at only after the wipe, so the text of a refused token is wiped too.
        if (!token) {
            return std::unexpected(token.error());
        }
        return std::optional<ApiToken>(*token);
    }
    // An unset variable is a success without a token; one set to blanks goes on to from_text and
    // is an error.
    if (!variable) {
        return std::optional<ApiToken>();
    }
    auto token = ApiToken::from_text(*variable, API_TOKEN_VARIABLE);
    if (!token) {
        return std::unexpected(token.error());
    }
    return std::optional<ApiToken>(*token);
}

}  // namespace velmora_algo_tamberline::status
