/*
 * Renders an Error as text in two shapes: report gives a multi-line block with the causes listed
 * below the message, chain joins message and causes with ": ". Both return the bare message when
 * there are no causes.
 */
#include "velmora_runtime/error.hpp"

namespace velmora_runtime {

namespace {

// Appends `text` with `first_prefix` before its first line and `indent` before every other.
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix,
                     std::string_view indent) {
    out += first_prefix;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += indent;
        }
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = message_;
    if (causes_.empty()) {
        return out;
    }
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += '\n';
        append_indented(out, causes_.front(), "    ", "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += '\n';
        // The index field is five wide plus ": ", seven characters in all, which matches the seven
        // spaces of the indent: later lines of a cause align with its first.
        append_indented(out, causes_[i], fmt::format("{:>5}: ", i), "       ");
    }
    return out;
}

std::string Error::chain() const {
    std::string out = message_;
    for (const auto& cause : causes_) {
        out += ": ";
        out += cause;
    }
    return out;
}

}  // namespace velmora_runtime
