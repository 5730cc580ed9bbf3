#pragma once

// The host-side rules of a scan that need no device: kernel and block-size choices, how far one
// batch may reach, and when the precomputed blocks still fit a message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernels/block_assembly.hpp"

namespace velmora_tamberline_cuda::device {

inline constexpr std::uint32_t DEFAULT_BATCH_CAP = 1048576;
// The largest count one scan accepts (2^24).
inline constexpr std::uint32_t MAX_BATCH_COUNT = 16777216;
inline constexpr std::uint32_t DEFAULT_THREADS = 128;
// How long a tuned launch should run: long enough that the host's turnaround per launch is a
// small share of it, short enough that a new job or a stop is taken up within milliseconds.
inline constexpr double TARGET_LAUNCH_SECONDS = 0.004;

enum class Kernel { sha256, prepared, specialized };

// The kernel of an option text: exactly "sha256", "prepared" or "specialized".
std::optional<Kernel> kernel_named(std::string_view text);
// Every kernel's option text, for the operator: "sha256, prepared or specialized".
std::string kernel_choices();
std::string_view kernel_text(Kernel kernel);
// The entry of the kernel image that runs the kernel.
std::string_view entry_name(Kernel kernel);

// 64, 128 or 256 threads per block.
bool valid_threads(std::uint32_t threads);

// The default kernel for a compute capability: the specialized one where it was tuned.
Kernel default_kernel(int major, int minor);

// The launch size for a device that tests `rate` nonces per second and runs `wave` nonces at once
// (multiprocessors x resident blocks x threads per block): whole waves lasting about
// TARGET_LAUNCH_SECONDS, at least one, never more than `batch` or MAX_BATCH_COUNT. A `batch`
// below one wave is taken as it is.
std::uint32_t tuned_batch(double rate, std::uint64_t wave, std::uint32_t batch);

using MessageBytes = std::span<const std::uint8_t, blocks::MESSAGE_BYTES>;

// How many of `count` nonces from the message's nonce one launch may test: never past 2^256 - 1,
// and for the kernels that vary only the low nonce word, never across a multiple of 2^32.
std::uint32_t capped_count(MessageBytes message, std::uint32_t count, Kernel kernel);

// True when the messages differ at most in the low nonce word (bytes 48-51), the only input the
// precomputed blocks do not depend on.
bool same_outside_low_word(MessageBytes a, MessageBytes b);

}  // namespace velmora_tamberline_cuda::device
