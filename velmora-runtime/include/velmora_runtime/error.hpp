#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora_runtime {

// The program-wide error: a message plus the messages of its underlying causes, outermost
// first. The program's own code adds no context; causes come from system and library errors.
class Error {
  public:
    Error() = default;
    explicit Error(std::string message, std::vector<std::string> causes = {})
        : message_(std::move(message)), causes_(std::move(causes)) {}

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    // What the operator can do about it, naming the option and what is valid; shown on a line
    // of its own under the report, never inside it. Empty when there is nothing to add.
    const std::string& hint() const { return hint_; }

    // The same error with a hint.
    Error with_hint(std::string hint) && {
        hint_ = std::move(hint);
        return std::move(*this);
    }

    // The launcher's form: the message, then a "Caused by:" section when there are causes.
    std::string report() const;
    // The "{:#}" form: the message and each cause joined by ": ".
    std::string chain() const;

    // The same fault: message and causes. The hint is advice about it, not part of it.
    friend bool operator==(const Error& a, const Error& b) {
        return a.message_ == b.message_ && a.causes_ == b.causes_;
    }

  private:
    std::string message_;
    std::vector<std::string> causes_;
    std::string hint_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Adds a hint to the error of a failed result, passing a success through.
template <typename T>
Result<T> with_hint(Result<T> result, std::string hint) {
    if (!result) {
        return std::unexpected(std::move(result.error()).with_hint(std::move(hint)));
    }
    return result;
}

// Shorthand for the common early return: `return fail("invalid job id");`.
inline std::unexpected<Error> fail(std::string message, std::vector<std::string> causes = {}) {
    return std::unexpected<Error>(Error(std::move(message), std::move(causes)));
}

}  // namespace velmora_runtime

// "{}" prints the message alone, "{:#}" the message with its causes joined by ": ".
template <>
struct fmt::formatter<velmora_runtime::Error> {
    bool alternate = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') {
            throw fmt::format_error("invalid format for Error");
        }
        return it;
    }

    template <typename Context>
    auto format(const velmora_runtime::Error& error, Context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? error.chain() : error.message());
    }
};
