// One scan: the batch caps, the precompute cache, and the launch loop with its retry when the hit
// buffer overflows.

#include <algorithm>
#include <span>

#include "device/scanner.hpp"
#include "device/scanner_state.hpp"
#include "kernels/block_assembly.hpp"
#include "precompute.hpp"

namespace velmora_tamberline_cuda::device {

namespace {

constexpr std::size_t HIT_BUFFER_BYTES = HIT_BUFFER_WORDS * sizeof(std::uint32_t);
constexpr std::size_t COUNTER_BYTES = sizeof(std::uint32_t);

}  // namespace

velmora_runtime::Result<ScanResult> Scanner::scan(MessageBytes message,
                                                  std::span<const std::uint8_t, 32> target,
                                                  std::uint32_t count) {
    if (count < 1 || count > MAX_BATCH_COUNT) {
        return velmora_runtime::fail("invalid batch count");
    }
    State& s = *state_;
    count = capped_count(message, count, s.kernel);
    if (auto current = s.make_current(); !current) {
        return std::unexpected(current.error());
    }

    const ScanBlock block = blocks::scan_block(message, target);
    const void* parameter_block = &block;
    if (s.kernel != Kernel::sha256) {
        // Neither precompute depends on the low nonce word or the target, so the chosen kernel's
        // block stays valid until the rest of the message changes; only its first words are
        // refreshed.
        if (!s.cache_key || !same_outside_low_word(*s.cache_key, message)) {
            const precompute::Prepared prepared = precompute::prepare(block.message);
            if (s.kernel == Kernel::prepared) {
                s.prepared = blocks::prepared_block(block, prepared);
            } else {
                const precompute::Specialized specialized = precompute::specialize(
                    std::span(block.message).first<16>(), prepared.round12_state);
                s.specialized = blocks::specialized_block(block, prepared, specialized);
            }
            s.cache_key.emplace();
            std::ranges::copy(message, s.cache_key->begin());
        }
        if (s.kernel == Kernel::prepared) {
            s.prepared.scan = block;
            parameter_block = &s.prepared;
        } else {
            s.specialized.scan = block;
            parameter_block = &s.specialized;
        }
    }

    const Driver& api = s.api;
    const CUstream stream = nullptr;  // the context's default stream
    const std::uint32_t* host = s.host_hits;
    while (true) {
        if (auto cleared = api.call(api.cuMemsetD8Async, s.device_hits,
                                    static_cast<unsigned char>(0), COUNTER_BYTES, stream);
            !cleared) {
            return std::unexpected(cleared.error());
        }
        const std::uint32_t blocks = count / s.threads + (count % s.threads != 0 ? 1 : 0);
        CUdeviceptr hits = s.device_hits;
        // The driver copies each argument from where these point, at the launch.
        void* arguments[] = {const_cast<void*>(parameter_block), &count, &hits};
        if (auto launched = api.call(api.cuLaunchKernel, s.function, blocks, 1u, 1u, s.threads, 1u,
                                     1u, 0u, stream, arguments, static_cast<void**>(nullptr));
            !launched) {
            return std::unexpected(launched.error());
        }
        if (auto copied = api.call(api.cuMemcpyDtoHAsync_v2, static_cast<void*>(s.host_hits),
                                   s.device_hits, HIT_BUFFER_BYTES, stream);
            !copied) {
            return std::unexpected(copied.error());
        }
        if (auto recorded = api.call(api.cuEventRecord, s.copied, stream); !recorded) {
            return std::unexpected(recorded.error());
        }
        if (auto waited = api.call(api.cuEventSynchronize, s.copied); !waited) {
            return std::unexpected(waited.error());
        }
        const std::uint32_t found = host[0];
        // A launch of one nonce has at most one hit; a larger counter can only be a broken
        // driver, and halving could never end.
        if (found > HIT_SLOTS && count > 1) {
            count = std::max<std::uint32_t>(count / 2, 1);
            continue;
        }
        if (found > HIT_SLOTS) {
            return velmora_runtime::fail("CUDA hit counter out of range");
        }
        ScanResult result{std::vector<std::uint32_t>(host + 1, host + 1 + found), count};
        std::ranges::sort(result.hits);
        return result;
    }
}

}  // namespace velmora_tamberline_cuda::device
