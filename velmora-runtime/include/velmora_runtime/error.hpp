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

    // The launcher's form: the message, then a "Caused by:" section when there are causes.
    std::string report() const;
    // The "{:#}" form: the message and each cause joined by ": ".
    std::string chain() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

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
