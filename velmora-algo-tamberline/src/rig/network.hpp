#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rig/failover.hpp"
#include "rig/hub.hpp"
#include "rig/live_options.hpp"
#include "rig/pool_switch.hpp"
#include "status/board.hpp"
#include "transport/endpoints.hpp"
#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::rig {

using velmora_runtime::Clock;
using velmora_runtime::Console;
using velmora_runtime::Duration;
using velmora_runtime::Instant;

// A connection that lasted this long resets the back-off and its address's failure record.
inline constexpr std::chrono::seconds STABLE_CONNECTION{30};
// The back-off counter doubles after every wait up to this cap: 1, 2, 4, 8, 16, 30.
inline constexpr std::uint64_t ATTEMPT_CAP = 30;
// The stop flag is tested at least this often during a back-off wait.
inline constexpr std::chrono::milliseconds BACKOFF_SLICE{25};

// The platform seams of the conversation. Empty members take the real ones: the steady clock,
// the system random source, the system resolver and the standard console.
struct NetworkOptions {
    std::shared_ptr<Clock> clock;
    transport::Random random;
    transport::Resolver resolver;
    Console console = Console::standard();
    // Where the run's figures go (connections, jobs, answers); none: nowhere. Must outlive
    // the call.
    status::Board* board = nullptr;
    // Where the operator asks for another pool; none: the pools change only by failover. Must
    // outlive the call.
    PoolSwitch* pool_switch = nullptr;
};

// What the conversation takes from the command line and the start-up checks.
struct NetworkSettings {
    std::string pool;                       // the pool URL
    std::string wallet;                     // the payout address exactly as typed
    std::string worker;                     // the worker name
    bool debug = false;                     // also the connect line and every submitted share
    std::vector<std::string> backup_pools;  // in order of preference after `pool`
    std::uint32_t failover_after = 6;       // failed attempts in a row before moving on
    std::chrono::seconds primary_retry = PRIMARY_RETRY;  // trials of the primary, on a backup
    // When given, debug is read from it and new pool lists are taken from it while the
    // conversation runs (a reload); it outlives the call.
    LiveOptions* live = nullptr;
};

// The pool conversation, the program's main loop: connects to the pool through an address book,
// subscribes with the hub's GPUs, the wallet and the worker name, publishes the pool's jobs to the
// hub, submits the hub's proofs within the flow-control limits, prints the pool lines, and on every
// failure prints "pool: {error chain}; reconnecting" on standard error and reconnects after a
// randomised back-off. Returns success once `stop` is seen (a stop flag already set returns at
// once without connecting); never returns an error. Blocks the calling thread until then.
// Called once, on the main thread; shares only `hub` (and `stop`) with other threads.
velmora_runtime::Result<void> network(const NetworkSettings& settings, Hub& hub,
                                      const std::atomic<bool>& stop, NetworkOptions options = {});

}  // namespace velmora_algo_tamberline::rig
