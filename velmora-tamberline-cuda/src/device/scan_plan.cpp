/*
 * Decides the shape of a scan with plain arithmetic and table lookups, without calling the driver.
 * Kernel texts and kernels convert through one table, launch sizes come out in whole waves, and a
 * cap ends a launch at a nonce boundary. The nonce checks treat message bytes 20 to 51 as one
 * big-endian 256-bit number whose last four bytes are the low word. No function keeps state, so
 * they can be called in any order.
 */
#include "device/scan_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>

namespace velmora_tamberline_cuda::device {

namespace {

constexpr std::size_t NONCE_BYTES_BEGIN = 20;
constexpr std::size_t LOW_WORD_BYTES_BEGIN = 48;
constexpr std::size_t LOW_WORD_BYTES_END = 52;

// Big-endian: bytes 00 00 01 02 give 258.
std::uint32_t low_word(MessageBytes message) {
    std::uint32_t word = 0;
    for (std::size_t i = LOW_WORD_BYTES_BEGIN; i < LOW_WORD_BYTES_END; ++i) {
        word = (word << 8) | message[i];
    }
    return word;
}

// Nonces left from the low word to the next multiple of 2^32; 2^32 itself does not fit the
// count's 32 bits, so a low word of 0 allows 2^32 - 1.
std::uint32_t left_in_low_word(MessageBytes message) {
    // The subtraction runs in 64 bits, where 2^32 fits: a low word of 0xfffffff0 leaves 16.
    const std::uint64_t left = (std::uint64_t{1} << 32) - low_word(message);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(left, UINT32_MAX));
}

}  // namespace

std::optional<Kernel> kernel_named(std::string_view text) {
    for (const Kernel kernel : ALL_ENTRIES) {
        if (kernel_text(kernel) == text) {
            return kernel;
        }
    }
    return std::nullopt;
}

std::string kernel_choices() {
    std::string out;
    for (std::size_t i = 0; i < KERNEL_TEXTS.size(); ++i) {
        out += i == 0 ? "" : i + 1 == KERNEL_TEXTS.size() ? " or " : ", ";
        out += KERNEL_TEXTS[i];
    }
    return out;
}

std::string_view kernel_text(Kernel kernel) {
    return KERNEL_TEXTS[entry_index(kernel)];
}

bool valid_threads(std::uint32_t threads) {
    return threads == 64 || threads == 128 || threads == 256;
}

Kernel default_kernel(int major, int minor) {
    const Work work = major == 8 && minor == 6 ? Work::specialized : Work::scan;
    return Kernel{work, Variant::balanced};
}

std::uint32_t capped_count(MessageBytes message, std::uint32_t count, Kernel kernel) {
    // With bytes 20 to 47 all 0xff, a carry out of the low word would wrap the whole nonce, so
    // Work::scan is capped too. Otherwise that work may carry into the higher bytes.
    const bool top_of_range =
        std::all_of(message.begin() + NONCE_BYTES_BEGIN, message.begin() + LOW_WORD_BYTES_BEGIN,
                    [](std::uint8_t b) { return b == 0xff; });
    if (top_of_range || kernel.work != Work::scan) {
        count = std::min(count, left_in_low_word(message));
    }
    return count;
}

std::uint32_t tuned_batch(double rate, std::uint64_t wave, std::uint32_t batch) {
    const std::uint64_t largest = std::min(batch, MAX_BATCH_COUNT);
    // This also keeps a wave of zero away from the divisions below.
    if (wave == 0 || largest < wave) {
        return static_cast<std::uint32_t>(largest);
    }
    // At 1.1e9 nonces per second and a wave of 1000000 this is about 4.4, cut to 4 waves: a launch
    // of 4000000 if `batch` allows it.
    const double target = rate * TARGET_LAUNCH_SECONDS / static_cast<double>(wave);
    const std::uint64_t most = largest / wave;
    // Written so that a rate of zero, infinity or NaN still gives one wave or the cap.
    std::uint64_t waves = 1;
    // Tested first so that the cast below never sees infinity or a value too large for the
    // integer.
    if (target >= static_cast<double>(most)) {
        waves = most;
    } else if (target > 1) {
        waves = static_cast<std::uint64_t>(target);
    }
    return static_cast<std::uint32_t>(waves * wave);
}

std::size_t pipeline_depth(double launch_seconds) {
    // Written so that a time of zero, infinity or NaN still gives a depth within the limits.
    if (!(launch_seconds > 0)) {
        return MAX_PIPELINE_DEPTH;
    }
    // Launches of 0.004 s give 68.75, rounded up to 69, plus one: 70. Launches of 0.5 s give 1 + 1
    // = 2, and an infinite time gives 1, which the last line raises to PIPELINE_DEPTH.
    const double queued = std::ceil(PIPELINE_SECONDS / launch_seconds) + 1;
    if (!(queued < static_cast<double>(MAX_PIPELINE_DEPTH))) {
        return MAX_PIPELINE_DEPTH;
    }
    return std::max(PIPELINE_DEPTH, static_cast<std::size_t>(queued));
}

bool same_outside_low_word(MessageBytes a, MessageBytes b) {
    return std::equal(a.begin(), a.begin() + LOW_WORD_BYTES_BEGIN, b.begin()) &&
           std::equal(a.begin() + LOW_WORD_BYTES_END, a.end(), b.begin() + LOW_WORD_BYTES_END);
}

}  // namespace velmora_tamberline_cuda::device
