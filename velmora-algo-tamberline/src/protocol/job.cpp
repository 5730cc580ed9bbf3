/*
 * Turns a received JSON value into a validated Job: read_wire_job checks the shape, the decoders
 * convert the texts, and the closing checks compare the numbers. The first failure ends the parse,
 * so the order of steps decides which message a job with several faults yields.
 */
#include "protocol/job.hpp"

#include <nlohmann/json.hpp>

#include "protocol/decoders.hpp"
#include "protocol/wire_job.hpp"

namespace velmora_algo_tamberline::protocol {

namespace {

constexpr std::string_view ALGORITHM = "sha256-packed-address-u256-bytes32";
constexpr std::size_t MAX_ID_BYTES = 512;

}  // namespace

velmora_runtime::Result<Job> Job::parse(const nlohmann::json& value) {
    auto wire = read_wire_job(value);
    if (!wire) {
        return std::unexpected(wire.error());
    }
    // An absent or null algorithm is an empty optional, which differs from any text, so it is
    // refused too.
    if (wire->algorithm != ALGORITHM) {
        return velmora_runtime::fail("unsupported algorithm");
    }
    // Only the strict comparison exists; absent and null mean the same.
    if (wire->strictLessThan == false) {
        return velmora_runtime::fail("unsupported target comparison");
    }

    Job job;
    job.clean_jobs = wire->clean_jobs;
    // Decoder errors go out unchanged: they name no field.
    auto miner = fixed<20>(wire->miner);
    if (!miner) {
        return std::unexpected(miner.error());
    }
    job.miner = *miner;
    auto challenge = fixed<32>(wire->challenge);
    if (!challenge) {
        return std::unexpected(challenge.error());
    }
    job.challenge = *challenge;
    const std::pair<const std::string*, Uint256*> numbers[] = {
        {&wire->target, &job.target},
        {&wire->shareTarget, &job.share_target},
        {&wire->nonceStart, &job.nonce_start},
        {&wire->nonceEnd, &job.nonce_end},
    };
    for (const auto& [text, out] : numbers) {
        auto number = uint(*text);
        if (!number) {
            return std::unexpected(number.error());
        }
        *out = *number;
    }

    // The limit counts bytes, not characters.
    if (wire->id.empty() || wire->id.size() > MAX_ID_BYTES) {
        return velmora_runtime::fail("invalid job id");
    }
    job.id = std::move(wire->id);
    // No digest is below zero, so a zero target could never be met.
    if (job.target == Uint256{}) {
        return velmora_runtime::fail("invalid targets");
    }
    // Keeping the share target at or above the block target means that each digest good enough for
    // a block also counts as a share. Equal targets are allowed.
    if (job.share_target < job.target) {
        return velmora_runtime::fail("invalid targets");
    }
    // Both bounds are inclusive, so equal bounds are a valid range of one nonce.
    if (job.nonce_end < job.nonce_start) {
        return velmora_runtime::fail("invalid nonce range");
    }
    return job;
}

}  // namespace velmora_algo_tamberline::protocol
