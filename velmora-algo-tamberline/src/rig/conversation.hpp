#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/uint256.hpp"
#include "rig/hub.hpp"
#include "rig/line_limiter.hpp"
#include "status/board.hpp"
#include "velmora_runtime/clock.hpp"
#include "velmora_runtime/console.hpp"
#include "velmora_runtime/error.hpp"

// The socket-free half of the pool conversation: the state of one connection and what the
// conversation does with a received text, with the time rules and with the next request. The
// loop in network.cpp only moves bytes and calls these; tests and the fuzz target drive them
// directly. Everything here runs on the pool conversation's thread.
namespace velmora_algo_tamberline::rig {

using velmora_runtime::Clock;
using velmora_runtime::Console;
using velmora_runtime::Duration;
using velmora_runtime::Instant;

// Flow control and time rules of one connection.
inline constexpr std::chrono::milliseconds SERVICE_PAUSE{1};
// Between service iterations the pool thread waits for something to do: a message from the
// pool, a proof from a GPU, or the next time rule falling due; never longer than this, so that
// the stop flag is seen in time.
inline constexpr std::chrono::milliseconds LONGEST_WAIT{25};
// Incoming messages acted on in one service iteration at most.
inline constexpr std::size_t READS_PER_ITERATION = 64;
inline constexpr std::chrono::seconds ACKNOWLEDGMENT_TIMEOUT{10};  // exceeded: connection ends
inline constexpr std::chrono::seconds STALE_JOB{10};               // exceeded: GPUs idled
inline constexpr std::chrono::seconds JOB_REQUEST_AFTER_JOB{6};
inline constexpr std::chrono::seconds JOB_REQUEST_AFTER_REQUEST{3};
inline constexpr std::size_t PENDING_LIMIT = 4;  // new requests need fewer pending than this
inline constexpr std::chrono::seconds SEND_WINDOW{1};
inline constexpr std::size_t SEND_WINDOW_LIMIT = 28;  // new requests need fewer sends in the window
// Ordinary shares leave only under light load: at most this many pending ...
inline constexpr std::size_t ORDINARY_PENDING_LIMIT = 1;
// ... and fewer than this many sends in the window.
inline constexpr std::size_t ORDINARY_WINDOW_LIMIT = 20;

// What an unanswered request was.
struct Subscribe {
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
struct GetJob {
    friend bool operator==(const GetJob&, const GetJob&) = default;
};
struct Share {
    std::uint64_t lane;  // position in Hub::gpus of the GPU that found it
    bool block = false;  // a block candidate
    // The share target of the job it was found for: what the pool credits if it accepts it.
    protocol::Uint256 share_target{};
    friend bool operator==(const Share&, const Share&) = default;
};
using Pending = std::variant<Subscribe, GetJob, Share>;

struct PendingRequest {
    Instant sent_at;
    Pending what;
};

// The state of one connection, from just after the subscription was sent until it ends.
struct ConnectionState {
    // The subscription (id 1) was sent at `subscribed_at`.
    explicit ConnectionState(Instant subscribed_at);

    std::map<std::uint64_t, PendingRequest> pending;  // requests not yet answered, by id
    std::uint64_t next_id = 2;
    std::deque<Instant> sent_window;  // send times of recent requests, oldest first
    bool subscribed = false;          // the pool accepted the subscription
    Instant last_job_at;
    Instant last_get_job_at;
    std::optional<std::string> last_pause_reason;  // compact JSON of the last pause reason
    std::size_t pop_cursor = 0;                    // lane cursor for Hub::pop
    std::uint64_t jobs = 0;                        // valid jobs published
    std::uint64_t shares_sent = 0;
    std::uint64_t shares_answered = 0;  // accepted or rejected

    // The pool gave work the miner mines: a valid job, and answers to its shares if it sent
    // any. Only such a connection counts as a pool that works (see Failover).
    bool gave_work() const { return jobs > 0 && (shares_sent == 0 || shares_answered > 0); }
};

// What one connection uses of the run.
struct Context {
    Hub& hub;
    bool debug;
    const Console& console;
    PoolLines& lines;                // pause and rejection lines go through their limiters
    status::Board* board = nullptr;  // the run's figures; none in some tests
};

// Acts on one received text message: pause, cancel and job notifications, and the answers to
// the subscription, to job requests and to shares. An error ends the connection: the JSON
// reader's, "job before subscription acknowledgment", Job::parse's, "nonce range too small for
// GPUs" (a job with fewer nonces than the hub has lanes), "pool needs rig protocol v2;
// subscription failed: {message}".
velmora_runtime::Result<void> handle_text(ConnectionState& state, const Context& context,
                                          std::string_view text, Instant now);

// The time and exhaustion rules, in this order: "pool acknowledgment timeout" when a request
// has waited more than ACKNOWLEDGMENT_TIMEOUT; "nonce range exhausted" when nothing is pending,
// the job is used up (Hub::work_used_up: held lanes do not count) and no proof is queued; the GPUs
// idled once the job is older than STALE_JOB (on every call while that holds).
velmora_runtime::Result<void> check_connection(ConnectionState& state, const Context& context,
                                               Instant now);

// The earliest time after `now` at which a time rule of the connection falls due: a request's
// acknowledgment time-out, the job growing stale, a job request, the send window moving on.
// Instant::max() when none is ahead.
Instant next_due(const ConnectionState& state, Instant now);

// Reports every share still waiting for its answer as lost for `reason` (the connection ended).
void report_unanswered(const ConnectionState& state, Hub& hub, status::LossReason reason);

// The request to send now, if flow control allows one: a block candidate first, an ordinary
// share under light load, else a job request when one is due. The returned text is recorded as
// pending and in the send window as if sent at `now`; with debug on, a share is printed first.
std::optional<std::string> next_request(ConnectionState& state, const Context& context,
                                        Instant now);

}  // namespace velmora_algo_tamberline::rig
