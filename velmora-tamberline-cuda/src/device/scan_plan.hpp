#pragma once

// The host-side rules of a scan that need no device: kernel and block-size choices, how far one
// batch may reach, and when the precomputed blocks still fit a message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernels/block_assembly.hpp"
#include "kernels/entries.cuh"

namespace velmora_tamberline_cuda::device {

inline constexpr std::uint32_t DEFAULT_BATCH_CAP = 1048576;
// The largest count one scan accepts (2^24).
inline constexpr std::uint32_t MAX_BATCH_COUNT = 16777216;
inline constexpr std::uint32_t DEFAULT_THREADS = 128;
// How long a tuned launch should run: long enough that the host's turnaround per launch is a
// small share of it, short enough that a new job or a stop is taken up within milliseconds.
inline constexpr double TARGET_LAUNCH_SECONDS = 0.004;
// The most work a pipelined scanner holds queued on the device: enough that the host may stall
// for a quarter of a second (a loaded rig CPU, its agents) without the device running dry. Its
// user decides how much of it to fill.
inline constexpr double PIPELINE_SECONDS = 0.275;
// Batches a pipelined scanner holds in flight before autotune, and at most after it.
inline constexpr std::size_t PIPELINE_DEPTH = 2;
inline constexpr std::size_t MAX_PIPELINE_DEPTH = 256;

// A kernel as the options name it: an entry of the kernel image (kernels/entries.cuh).
using Kernel = Entry;

// The option text of every kernel, by entry_index: "sha256", "prepared" or "specialized" for the
// balanced entries, each also with "-plain" or "-aggressive" for the other two variants.
// clang-format off
inline constexpr std::array<std::string_view, ENTRY_COUNT> KERNEL_TEXTS{
    "sha256",            "prepared",            "specialized",
    "sha256-plain",      "prepared-plain",      "specialized-plain",
    "sha256-aggressive", "prepared-aggressive", "specialized-aggressive"};
// clang-format on

// The kernel of an option text, one of KERNEL_TEXTS.
std::optional<Kernel> kernel_named(std::string_view text);
// Every kernel's option text, for the operator: "sha256, prepared, ... or specialized-aggressive".
std::string kernel_choices();
std::string_view kernel_text(Kernel kernel);
// entries.cuh's entry_name gives the entry of the kernel image that runs the kernel.

// 64, 128 or 256 threads per block.
bool valid_threads(std::uint32_t threads);

// The default kernel for a compute capability, without tuning: the balanced specialized one on
// 8.6, where it was tuned, else the balanced sha256 one.
Kernel default_kernel(int major, int minor);

// The launch size for a device that tests `rate` nonces per second and runs `wave` nonces at once
// (multiprocessors x resident blocks x threads per block): whole waves lasting about
// TARGET_LAUNCH_SECONDS, at least one, never more than `batch` or MAX_BATCH_COUNT. A `batch`
// below one wave is taken as it is.
std::uint32_t tuned_batch(double rate, std::uint64_t wave, std::uint32_t batch);

// Batches in flight that keep PIPELINE_SECONDS queued when each launch takes `launch_seconds`,
// and one more for the batch the host is taking in: from PIPELINE_DEPTH to MAX_PIPELINE_DEPTH.
std::size_t pipeline_depth(double launch_seconds);

using MessageBytes = std::span<const std::uint8_t, blocks::MESSAGE_BYTES>;

// How many of `count` nonces from the message's nonce one launch may test: never past 2^256 - 1,
// and for the kernels that vary only the low nonce word, never across a multiple of 2^32.
std::uint32_t capped_count(MessageBytes message, std::uint32_t count, Kernel kernel);

// True when the messages differ at most in the low nonce word (bytes 48-51), the only input the
// precomputed blocks do not depend on.
bool same_outside_low_word(MessageBytes a, MessageBytes b);

}  // namespace velmora_tamberline_cuda::device
