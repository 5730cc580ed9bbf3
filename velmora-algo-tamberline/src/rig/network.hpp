#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "cli.hpp"
#include "rig/hub.hpp"
#include "rig/seams.hpp"
#include "transport/endpoints.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::rig {

// A connection that lasted this long resets the back-off and its address's failure record.
inline constexpr std::chrono::seconds STABLE_CONNECTION{30};
// The back-off counter doubles after every wait up to this cap: 1, 2, 4, 8, 16, 30.
inline constexpr std::uint64_t ATTEMPT_CAP = 30;
// The stop flag is tested at least this often during a back-off wait.
inline constexpr std::chrono::milliseconds BACKOFF_SLICE{25};

// The platform seams of the conversation. Empty members take the real ones: the steady clock,
// the system random source, the system resolver and write_out/write_err.
struct NetworkOptions {
    std::shared_ptr<Clock> clock;
    transport::Random random;
    transport::Resolver resolver;
    Console console = Console::standard();
};

// The pool conversation, the program's main loop: connects to cli.pool through an address book,
// subscribes with the hub's GPUs, cli.wallet and `worker`, publishes the pool's jobs to the hub,
// submits the hub's proofs within the flow-control limits, prints the pool lines, and on every
// failure prints "pool: {error chain}; reconnecting" on standard error and reconnects after a
// randomised back-off. Returns success once `stop` is seen (a stop flag already set returns at
// once without connecting); never returns an error. Blocks the calling thread until then.
// Called once, on the main thread; shares only `hub` (and `stop`) with other threads.
velmora_runtime::Result<void> network(const Cli& cli, std::string_view worker, Hub& hub,
                                      const std::atomic<bool>& stop);
velmora_runtime::Result<void> network(const Cli& cli, std::string_view worker, Hub& hub,
                                      const std::atomic<bool>& stop, NetworkOptions options);

}  // namespace velmora_algo_tamberline::rig
