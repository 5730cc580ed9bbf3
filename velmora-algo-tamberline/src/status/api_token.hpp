#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::status {

// Where the token comes from besides --api-token-file: never the command line, which every
// user of the rig can read.
inline constexpr std::string_view API_TOKEN_VARIABLE = "ULMINER_API_TOKEN";
// Longer than any token anyone types or generates; it must fit in the request header limit.
inline constexpr std::size_t MAX_API_TOKEN_BYTES = 1024;

// The secret the control routes require. Only its SHA-256 digest is kept, so the token itself
// is never in the run's memory to print, log or show; comparison is in constant time.
class ApiToken {
  public:
    // Checks `text` as a token (1..MAX_API_TOKEN_BYTES visible ASCII characters once the
    // blanks around it are trimmed); `origin` names where it came from in the error.
    static velmora_runtime::Result<ApiToken> from_text(std::string_view text,
                                                       std::string_view origin);

    // True when `presented` is the token; takes the same time whatever it holds.
    bool matches(std::string_view presented) const;

    friend bool operator==(const ApiToken&, const ApiToken&) = default;

  private:
    explicit ApiToken(std::array<unsigned char, 32> digest) : digest_(digest) {}
    std::array<unsigned char, 32> digest_;
};

// The run's token: from the file when one is given (it must be a regular file no other user
// may read or write: mode 600 or 400), else from ULMINER_API_TOKEN when `variable` (its value)
// is set; none when neither is. Every refusal says why and how to mend it, and never shows
// the token.
velmora_runtime::Result<std::optional<ApiToken>> read_api_token(
    const std::optional<std::string>& file, const std::optional<std::string>& variable);

}  // namespace velmora_algo_tamberline::status
