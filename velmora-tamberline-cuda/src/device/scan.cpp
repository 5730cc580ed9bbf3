// Scanning: the batch caps, the precompute cache, launches into hit-buffer slots, and taking the
// results back in order with the retry when the hit buffer overflows.

#include <algorithm>
#include <cstring>
#include <span>

#include "device/scanner.hpp"
#include "device/scanner_state.hpp"
#include "kernels/block_assembly.hpp"
#include "precompute.hpp"

namespace velmora_tamberline_cuda::device {

namespace {

constexpr std::size_t HIT_BUFFER_BYTES = HIT_BUFFER_WORDS * sizeof(std::uint32_t);
constexpr std::size_t COUNTER_BYTES = sizeof(std::uint32_t);

template <typename Block>
ParameterBlock bytes_of(const Block& block) {
    ParameterBlock out;
    static_assert(sizeof block <= sizeof out.bytes);
    std::memcpy(out.bytes.data(), &block, sizeof block);
    out.size = sizeof block;
    return out;
}

}  // namespace

ParameterBlock assemble_parameter_block(Kernel kernel, const ScanBlock& scan) {
    if (kernel.work == Work::scan) {
        return bytes_of(scan);
    }
    const precompute::Prepared prepared = precompute::prepare(scan.message);
    if (kernel.work == Work::prepared) {
        return bytes_of(blocks::prepared_block(scan, prepared));
    }
    const precompute::Specialized specialized =
        precompute::specialize(std::span(scan.message).first<16>(), prepared.round12_state);
    return bytes_of(blocks::specialized_block(scan, prepared, specialized));
}

ParameterBlock Scanner::State::parameter_block(MessageBytes message,
                                               std::span<const std::uint8_t, 32> target) {
    const ScanBlock block = blocks::scan_block(message, target);
    if (kernel.work == Work::scan) {
        return assemble_parameter_block(kernel, block);
    }
    // Neither precompute depends on the low nonce word or the target, so the chosen kernel's
    // block stays valid until the rest of the message changes; only the scan block at its start
    // is refreshed.
    if (!cache_key || !same_outside_low_word(*cache_key, message)) {
        cached_block = assemble_parameter_block(kernel, block);
        cache_key.emplace();
        std::ranges::copy(message, cache_key->begin());
    } else {
        std::memcpy(cached_block.bytes.data(), &block, sizeof block);
    }
    return cached_block;
}

velmora_runtime::Result<void> Scanner::State::launch(Slot& slot, CUfunction launched) {
    const CUstream stream = nullptr;  // the context's default stream
    if (auto cleared = api.call(api.cuMemsetD8Async, slot.device_hits,
                                static_cast<unsigned char>(0), COUNTER_BYTES, stream);
        !cleared) {
        return cleared;
    }
    const std::uint32_t blocks = slot.count / threads + (slot.count % threads != 0 ? 1 : 0);
    std::uint32_t count = slot.count;
    CUdeviceptr hits = slot.device_hits;
    // The driver copies each argument from where these point, at the launch.
    void* arguments[] = {slot.block.bytes.data(), &count, &hits};
    if (auto launched_ok = api.call(api.cuLaunchKernel, launched, blocks, 1u, 1u, threads, 1u, 1u,
                                    0u, stream, arguments, static_cast<void**>(nullptr));
        !launched_ok) {
        return launched_ok;
    }
    if (auto copied = api.call(api.cuMemcpyDtoHAsync_v2, static_cast<void*>(slot.host_hits),
                               slot.device_hits, HIT_BUFFER_BYTES, stream);
        !copied) {
        return copied;
    }
    return api.call(api.cuEventRecord, slot.done, stream);
}

velmora_runtime::Result<std::uint32_t> Scanner::submit(MessageBytes message,
                                                       std::span<const std::uint8_t, 32> target,
                                                       std::uint32_t count) {
    if (count < 1 || count > MAX_BATCH_COUNT) {
        return velmora_runtime::fail("invalid batch count");
    }
    State& s = *state_;
    if (s.in_flight.size() == s.depth) {
        return velmora_runtime::fail("no free hit buffer: every slot has a batch in flight");
    }
    count = capped_count(message, count, s.kernel);
    if (auto current = s.make_current(); !current) {
        return std::unexpected(current.error());
    }
    // The slot after the newest batch in flight: slots are taken up and given back in turn, so a
    // new one is needed only where the turn reaches past the last.
    const std::size_t index = s.in_flight.empty() ? 0 : (s.in_flight.back() + 1) % s.depth;
    if (index == s.slots.size()) {
        if (auto added = s.add_slot(); !added) {
            return std::unexpected(added.error());
        }
    }
    Slot& slot = s.slots[index];
    slot.block = s.parameter_block(message, target);
    slot.count = count;
    if (auto launched = s.launch(slot, s.function); !launched) {
        return std::unexpected(launched.error());
    }
    s.in_flight.push_back(index);
    return count;
}

velmora_runtime::Result<ScanResult> Scanner::collect() {
    State& s = *state_;
    if (s.in_flight.empty()) {
        return velmora_runtime::fail("no batch in flight");
    }
    if (auto current = s.make_current(); !current) {
        return std::unexpected(current.error());
    }
    Slot& slot = s.slots[s.in_flight.front()];
    const std::uint32_t* host = slot.host_hits;
    while (true) {
        if (auto waited = s.api.call(s.api.cuEventSynchronize, slot.done); !waited) {
            // The batch is lost either way; its slot is free for the next one.
            s.in_flight.pop_front();
            return std::unexpected(waited.error());
        }
        const std::uint32_t found = host[0];
        // A launch of one nonce has at most one hit; a larger counter can only be a broken
        // driver, and halving could never end.
        if (found > HIT_SLOTS && slot.count > 1) {
            slot.count = std::max<std::uint32_t>(slot.count / 2, 1);
            if (auto relaunched = s.launch(slot, s.function); !relaunched) {
                s.in_flight.pop_front();
                return std::unexpected(relaunched.error());
            }
            continue;
        }
        s.in_flight.pop_front();
        if (found > HIT_SLOTS) {
            return velmora_runtime::fail("CUDA hit counter out of range");
        }
        ScanResult result{std::vector<std::uint32_t>(host + 1, host + 1 + found), slot.count};
        std::ranges::sort(result.hits);
        return result;
    }
}

velmora_runtime::Result<void> Scanner::wait(std::size_t batches) {
    State& s = *state_;
    if (batches < 1 || batches > s.in_flight.size()) {
        return velmora_runtime::fail("no such batch in flight");
    }
    if (auto current = s.make_current(); !current) {
        return current;
    }
    // Batches complete in the order submitted: the newest of them completes last.
    return s.api.call(s.api.cuEventSynchronize, s.slots[s.in_flight[batches - 1]].done);
}

velmora_runtime::Result<void> Scanner::discard() {
    State& s = *state_;
    if (auto current = s.make_current(); !current) {
        return current;
    }
    while (!s.in_flight.empty()) {
        const Slot& slot = s.slots[s.in_flight.front()];
        s.in_flight.pop_front();
        if (auto waited = s.api.call(s.api.cuEventSynchronize, slot.done); !waited) {
            return waited;
        }
    }
    return {};
}

velmora_runtime::Result<ScanResult> Scanner::scan(MessageBytes message,
                                                  std::span<const std::uint8_t, 32> target,
                                                  std::uint32_t count) {
    if (!state_->in_flight.empty()) {
        return velmora_runtime::fail("scan with batches in flight");
    }
    if (auto submitted = submit(message, target, count); !submitted) {
        return std::unexpected(submitted.error());
    }
    return collect();
}

}  // namespace velmora_tamberline_cuda::device
