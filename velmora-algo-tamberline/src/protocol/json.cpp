/*
 * Wraps the JSON library so that parse failures become error results instead of exceptions, and so
 * that values are written in one compact form.
 */
#include "protocol/json.hpp"

#include <fmt/format.h>

namespace velmora_algo_tamberline::protocol {

velmora_runtime::Result<nlohmann::json> parse_json(std::string_view text) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        // Positions in the message count from 1, so a NUL as the first character is reported at
        // byte 1.
        return velmora_runtime::fail(
            fmt::format("parse error at byte {}: NUL byte in JSON text", nul + 1));
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        return velmora_runtime::fail(error.what());
    }
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora_algo_tamberline::protocol
