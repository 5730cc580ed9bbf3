/*
 * Does the arithmetic on inclusive nonce ranges: splitting one among GPUs, sizing a batch and
 * moving a cursor. Partition and batch_count widen the numbers first, since the size of a full
 * range, 2^256, does not fit in a Uint256; Advance carries through the bytes directly.
 */
#include "protocol/job.hpp"

#include <boost/multiprecision/cpp_int.hpp>

namespace velmora_algo_tamberline::protocol {

namespace {

// A range holds up to 2^256 nonces and the partition multiplies that by up to 32, so 262 bits
// are needed; 512 fixed bits never wrap and never allocate.
using Wide = boost::multiprecision::uint512_t;

constexpr std::uint32_t MAX_GPUS = 32;

Wide widen(const Uint256& value) {
    Wide out = 0;
    for (std::uint8_t byte : value) {
        out <<= 8;
        out |= byte;
    }
    return out;
}

// Only for values known to be below 2^256.
Uint256 narrow(Wide value) {
    Uint256 out{};
    for (std::size_t i = out.size(); i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return out;
}

}  // namespace

velmora_runtime::Result<Job> Job::partition(const Job& job, std::uint32_t index,
                                            std::uint32_t count) {
    if (count == 0 || count > MAX_GPUS || index >= count) {
        return velmora_runtime::fail("invalid GPU partition");
    }
    const Wide start = widen(job.nonce_start);
    // Relies on nonce_end not being below nonce_start, as parse ensures; the unsigned subtraction
    // would wrap otherwise.
    const Wide span = widen(job.nonce_end) - start + 1;
    if (span < count) {
        return velmora_runtime::fail("nonce range too small for GPUs");
    }
    Job slice = job;
    // Multiplying before dividing makes neighbouring slices meet without gap or overlap. Nonces 0
    // to 9 split three ways give 0-2, 3-5 and 6-9.
    slice.nonce_start = narrow(start + span * index / count);
    slice.nonce_end = narrow(start + span * (index + 1) / count - 1);
    return slice;
}

std::uint32_t Job::batch_count(const Job& job, const Uint256& cursor, std::uint32_t limit) {
    const Wide end = widen(job.nonce_end);
    const Wide from = widen(cursor);
    // Must precede the unsigned subtraction below, which would wrap for a cursor past the end.
    if (end < from) {
        return 0;
    }
    const Wide remaining = end - from + 1;
    return remaining < limit ? static_cast<std::uint32_t>(remaining) : limit;
}

std::optional<Uint256> Advance::operator()(const Uint256& value, std::uint32_t count) const {
    Uint256 sum = value;
    std::uint64_t carry = count;
    // Stops as soon as nothing is left to carry, as the higher bytes then stay unchanged.
    for (std::size_t i = sum.size(); i-- > 0 && carry != 0;) {
        carry += sum[i];
        sum[i] = static_cast<std::uint8_t>(carry & 0xFF);
        carry >>= 8;
    }
    if (carry != 0) {
        return std::nullopt;
    }
    return sum;
}

}  // namespace velmora_algo_tamberline::protocol
