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

// A validated pool job. Immutable once made: shared between threads by pointer to const. All
// operations below are pure and may be called from any thread.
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

    // Validates one received JSON value (object or array form) into a job. Messages: those of
    // read_wire_job (wire_job.hpp), "unsupported algorithm", "unsupported target comparison",
    // those of fixed<N> and uint (decoders.hpp), "invalid job id", "invalid targets",
    // "invalid nonce range".
    static velmora_runtime::Result<Job> parse(const nlohmann::json& value);

    // Slice `index` of `count` of the job's nonce range (equal-v1): a copy of the job with the
    // slice's bounds. Messages: "invalid GPU partition", "nonce range too small for GPUs".
    static velmora_runtime::Result<Job> partition(const Job& job, std::uint32_t index,
                                                  std::uint32_t count);

    // How many nonces the batch starting at `cursor` may cover: min(remaining, limit), 0 once
    // the cursor is past nonce_end. No allocation.
    static std::uint32_t batch_count(const Job& job, const Uint256& cursor, std::uint32_t limit);

    // The 84-byte packed message: miner at 0, nonce (big-endian) at 20, challenge at 52.
    static Message message(const Job& job, const Uint256& nonce);

    // One SHA-256 over the packed message. Reads only `miner` and `challenge`; no allocation.
    static Digest hash(const Job& job, const Uint256& nonce);
};

// The proof-of-work test: the digest read as a big-endian number is strictly below the target
// (a digest equal to the target does not meet it). Share: below(digest, share_target); block
// candidate: below(digest, target).
inline bool below(const Digest& digest, const Uint256& target) {
    return digest < target;
}

// advance(value, count): value + count, or nothing when the sum does not fit in 256 bits. No
// allocation. A function object rather than a function because Uint256 is a std::array, so an
// unqualified call would also find std::advance by argument-dependent lookup and pick it.
struct Advance {
    std::optional<Uint256> operator()(const Uint256& value, std::uint32_t count) const;
};
inline constexpr Advance advance{};

}  // namespace velmora_algo_tamberline::protocol
