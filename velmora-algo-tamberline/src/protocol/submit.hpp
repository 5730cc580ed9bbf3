#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/job.hpp"
#include "protocol/uint256.hpp"

namespace velmora_algo_tamberline::protocol {

// "0x" and the 32 bytes as 64 lower-case hex digits, most significant first.
std::string to_hex(const Uint256& value);

// The share request {"id":id,"method":"mining.submit","params":{"jobId":job.id,"nonce":hex}}.
// The caller adds "params"."gpu". Reads only the job's id. Any thread.
nlohmann::json submit(std::uint64_t id, const Job& job, const Uint256& nonce);

}  // namespace velmora_algo_tamberline::protocol
