#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "protocol/uint256.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::protocol {

inline constexpr std::size_t MESSAGE_SIZE = 84;
using Message = std::array<std::uint8_t, MESSAGE_SIZE>;

// A validated pool job. Immutable once made: shared between threads by pointer to const.
struct Job {
    std::string id;
    std::array<std::uint8_t, 32> challenge{};
    Uint256 target{};
    Uint256 share_target{};
    Uint256 nonce_start{};
    Uint256 nonce_end{};
    std::array<std::uint8_t, 20> miner{};
    bool clean_jobs = false;

    friend bool operator==(const Job&, const Job&) = default;

    // Validates one received JSON value (object or array form) into a job.
    static velmora_runtime::Result<Job> parse(const nlohmann::json& value);

    // Slice `index` of `count` of the job's nonce range (equal-v1).
    static velmora_runtime::Result<Job> partition(const Job& job, std::uint32_t index,
                                                  std::uint32_t count);

    // How many nonces the batch starting at `cursor` may cover: min(remaining, limit).
    static std::uint32_t batch_count(const Job& job, const Uint256& cursor, std::uint32_t limit);

    // The 84-byte packed message: miner at 0, nonce (big-endian) at 20, challenge at 52.
    static Message message(const Job& job, const Uint256& nonce);

    // One SHA-256 over the packed message.
    static Digest hash(const Job& job, const Uint256& nonce);
};

// value + count, or nothing when the sum does not fit in 256 bits. No allocation.
std::optional<Uint256> advance(const Uint256& value, std::uint32_t count);

}  // namespace velmora_algo_tamberline::protocol
