// Arbitrary pool text through the JSON reader and the job parser; a parsed job then goes
// through the range arithmetic and the share hash, whose invariants are checked here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/sha.h>

#include "protocol/job.hpp"
#include "protocol/json.hpp"
#include "protocol/submit.hpp"

namespace {

using namespace velmora_algo_tamberline::protocol;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_job(const Job& job, std::uint32_t gpus, std::uint32_t limit) {
    std::optional<Uint256> next = job.nonce_start;
    for (std::uint32_t i = 0; i < gpus; ++i) {
        const auto slice = Job::partition(job, i, gpus);
        if (!slice) {
            // Only a range shorter than the GPU count may be refused, and then every slice is.
            require(i == 0 && slice.error().message() == "nonce range too small for GPUs");
            return;
        }
        require(next && slice->nonce_start == *next);
        require(!(slice->nonce_end < slice->nonce_start));
        const std::uint32_t count = Job::batch_count(*slice, slice->nonce_start, limit);
        require(count <= limit && (limit == 0 || count >= 1));
        if (count > 0) {
            const auto last = advance(slice->nonce_start, count - 1);
            require(last && !(slice->nonce_end < *last));
        }
        next = advance(slice->nonce_end, 1);
    }
    require(next == advance(job.nonce_end, 1));

    const Message message = Job::message(job, job.nonce_end);
    Digest expected{};
    SHA256(message.data(), message.size(), expected.data());
    require(Job::hash(job, job.nonce_end) == expected);
    require(compact(submit(1, job, job.nonce_start)).find(to_hex(job.nonce_start)) !=
            std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = parse_json(text);
    if (!value) {
        return 0;
    }
    // What is printed must read back as the same value.
    const auto again = parse_json(compact(*value));
    require(again && *again == *value);

    const auto job = Job::parse(*value);
    if (!job) {
        require(!job.error().message().empty());
        return 0;
    }
    const std::uint32_t gpus = 1 + static_cast<std::uint32_t>(size % 32);
    const std::uint32_t limit = static_cast<std::uint32_t>(size * 2654435761U);
    check_job(*job, gpus, limit);
    return 0;
}
