#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora_algo_tamberline::status {

// How a control call ended, as the control routes answer it.
enum class ControlOutcome {
    done,       // the change was made (or was already so)
    bad_value,  // the request named something this run does not have: 400
    refused,    // the run cannot do it now or at all (no configuration file, say): 409
};

struct ControlResult {
    ControlOutcome outcome = ControlOutcome::done;
    // One line for the operator, without its newline: what changed, or why nothing did.
    std::string message;
};

// What an operator may change in a running miner. The control routes of the status endpoint
// and SIGHUP act through it, never on the run's threads directly; the runner implements it.
// Every operation may be called from any thread and returns at once.
class Controls {
  public:
    virtual ~Controls() = default;

    // Pauses one GPU (its number as printed) or, with none, every GPU: it finishes the batches
    // in flight, starts no more and keeps its place in the job's range.
    virtual ControlResult pause(std::optional<std::uint64_t> gpu) = 0;
    // Lets a paused GPU (or every one) mine again from where it stopped.
    virtual ControlResult resume(std::optional<std::uint64_t> gpu) = 0;
    // Moves the pool conversation to the configured pool `index` (0 is the primary) now.
    virtual ControlResult switch_pool(std::size_t index) = 0;
    // Reads the configuration again and applies what may change while mining.
    virtual ControlResult reload() = 0;
};

}  // namespace velmora_algo_tamberline::status
