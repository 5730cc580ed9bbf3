/*
 * Builds the JSON request that reports a found nonce, with the nonce written at full width.
 */
#include "protocol/submit.hpp"

namespace velmora_algo_tamberline::protocol {

std::string to_hex(const Uint256& value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + 2 * value.size());
    for (std::uint8_t byte : value) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
    }
    return out;
}

nlohmann::json submit(std::uint64_t id, const Job& job, const Uint256& nonce) {
    nlohmann::json request = nlohmann::json::object();
    request["id"] = id;
    request["method"] = "mining.submit";
    // The nested braces become an object because each inner pair starts with a string. Leading
    // zeros of the nonce are kept, so its text is always 66 characters long.
    request["params"] = {{"jobId", job.id}, {"nonce", to_hex(nonce)}};
    return request;
}

}  // namespace velmora_algo_tamberline::protocol
