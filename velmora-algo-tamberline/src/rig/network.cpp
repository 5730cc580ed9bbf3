#include "rig/network.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "protocol/json.hpp"
#include "rig/conversation.hpp"
#include "rig/failover.hpp"
#include "rig/messages.hpp"
#include "text/printable.hpp"
#include "transport/connection.hpp"
#include "transport/url.hpp"

namespace velmora_algo_tamberline::rig {

namespace {

using transport::Connection;
using transport::IncomingKind;
using velmora_runtime::fail;
using velmora_runtime::Result;

// What stays fixed for the whole run.
struct Run {
    const NetworkSettings& settings;
    Hub& hub;
    const std::atomic<bool>& stop;
    Clock& clock;
    const Console& console;
    PoolLines& lines;
    status::Board* board;
    PoolSwitch* pool_switch;
    // The steady clock: between iterations, wait on the connection instead of sleeping.
    bool real_time;
};

enum class Served { going_on, stopped };

// How one connection ended.
struct Ended {
    Result<void> outcome;       // an error, or nothing when stopped or switching pools
    bool worked = false;        // the pool gave work (ConnectionState::gave_work)
    bool primary_back = false;  // left for the primary pool, which answers again
    bool moving = false;        // left for another pool: a reload's new primary or the
                                // operator's choice
};

// The operator asked for a pool other than the one in use; a request for the one in use is
// already met, and one past a list a reload has shortened cannot be, so both are dropped.
bool switch_pending(const Run& run, const Failover& failover) {
    if (run.pool_switch == nullptr) {
        return false;
    }
    const auto wanted = run.pool_switch->requested();
    if (wanted && (*wanted == failover.active_index() || *wanted >= failover.pool_count())) {
        run.pool_switch->forget(*wanted);
        return false;
    }
    return wanted.has_value();
}

// Enough of an error chain for the operator; a refused 16 KiB answer is not worth more.
constexpr std::size_t RECONNECT_LINE_LIMIT = 512;
// How long a stop waits for the answers to shares already sent: a pool answers in
// milliseconds, and a stop must stay quick when it does not.
constexpr std::chrono::milliseconds STOP_ANSWER_WAIT{500};

// Reads until nothing more is waiting or READS_PER_ITERATION events were taken, acting on every
// text. The bound keeps a flooding pool from starving the rest of the iteration (stop, shares,
// time-outs); what is left waits for the next iteration, and the connection's own bounded queue
// pushes back on the socket.
Result<void> drain(Connection& connection, ConnectionState& state, const Context& context,
                   Clock& clock) {
    for (std::size_t taken = 0; taken < READS_PER_ITERATION; ++taken) {
        auto incoming = transport::read(connection);
        if (!incoming) {
            return std::unexpected(incoming.error());
        }
        switch (incoming->kind) {
            case IncomingKind::text:
                if (auto handled = handle_text(state, context, incoming->text, clock.now());
                    !handled) {
                    return handled;
                }
                break;
            case IncomingKind::ping:
                // The client queued its pong already; push it out now.
                if (auto flushed = transport::flush(connection); !flushed) {
                    return flushed;
                }
                break;
            case IncomingKind::close:
                return fail("pool closed connection");
            case IncomingKind::other:
                break;
            case IncomingKind::would_block:
                return {};
        }
    }
    return {};
}

bool shares_pending(const ConnectionState& state) {
    return std::ranges::any_of(state.pending, [](const auto& entry) {
        return std::holds_alternative<Share>(entry.second.what);
    });
}

// At a stop, the answers to shares already sent are awaited for a moment, so that what the
// pool accepted is counted as it counts it; nothing new is sent. The wait ends early once every
// share is answered, and the connection's error ends it too.
void await_answers(Connection& connection, ConnectionState& state, const Context& context,
                   const Run& run) {
    const Instant deadline = run.clock.now() + STOP_ANSWER_WAIT;
    while (shares_pending(state) && run.clock.now() < deadline) {
        if (!drain(connection, state, context, run.clock)) {
            return;
        }
        if (!shares_pending(state)) {
            return;
        }
        if (run.real_time) {
            transport::wait(connection, std::min(deadline, run.clock.now() + LONGEST_WAIT));
        } else {
            run.clock.sleep_for(SERVICE_PAUSE);
        }
    }
}

// One service iteration; at most one request leaves.
Result<Served> service(Connection& connection, ConnectionState& state, const Context& context,
                       const Run& run) {
    if (run.stop.load()) {
        await_answers(connection, state, context, run);
        transport::close(connection);
        return Served::stopped;
    }
    if (auto drained = drain(connection, state, context, run.clock); !drained) {
        return std::unexpected(drained.error());
    }
    if (auto flushed = transport::flush(connection); !flushed) {
        return std::unexpected(flushed.error());
    }
    const Instant now = run.clock.now();
    run.lines.flush(run.console, now);
    if (run.board != nullptr) {
        run.board->set_send_queue(connection.queued_bytes());
    }
    if (auto checked = check_connection(state, context, now); !checked) {
        return std::unexpected(checked.error());
    }
    if (const auto request = next_request(state, context, now)) {
        if (auto sent = transport::send(connection, *request); !sent) {
            return std::unexpected(sent.error());
        }
    }
    return Served::going_on;
}

// Between service iterations. In real time the thread waits on the connection for a message,
// a queued proof (the hub wakes it) or the next time rule, so an idle pool costs almost nothing;
// with a test's clock it sleeps SERVICE_PAUSE, so that virtual time moves.
void pause(Connection& connection, const ConnectionState& state, const Run& run) {
    if (!run.real_time) {
        run.clock.sleep_for(SERVICE_PAUSE);
        return;
    }
    const Instant now = run.clock.now();
    transport::wait(connection, std::min(now + LONGEST_WAIT, next_due(state, now)));
}

status::LossReason ending_reason(const Run& run) {
    return run.stop.load() ? status::LossReason::discarded_at_stop
                           : status::LossReason::unanswered_at_disconnect;
}

bool debug(const Run& run) {
    return run.settings.live != nullptr ? run.settings.live->debug() : run.settings.debug;
}

// A reload's pool list waits for the conversation.
bool pools_pending(const Run& run) {
    return run.settings.live != nullptr && run.settings.live->pools_pending();
}

// Takes a reload's pool list, when one is waiting: true when the conversation must leave the
// pool in use for the new primary.
bool take_pools(const Run& run, Failover& failover) {
    if (!pools_pending(run)) {
        return false;
    }
    auto pools = run.settings.live->take_pools();
    if (!pools) {
        return false;
    }
    auto [line, leave] =
        failover.replace(std::move(pools->urls), pools->failover_after, run.clock.now());
    (void)run.console.out(line);
    if (run.board != nullptr) {
        run.board->set_pools(failover.shown_urls(), failover.active_index());
    }
    if (run.pool_switch != nullptr) {
        run.pool_switch->set_pool_count(failover.pool_count());
    }
    return leave;
}

// One connection, from the subscription until an error or the stop flag ends it, or until a
// trial finds the primary pool answering again while this one is a backup.
Ended serve(Connection& connection, const Run& run, Failover& failover, std::string_view url,
            const transport::SocketAddress& peer) {
    const std::string subscription = protocol::compact(
        subscribe_request(run.hub.gpus, run.settings.wallet, run.settings.worker));
    if (auto sent = transport::send(connection, subscription); !sent) {
        return Ended{std::unexpected(sent.error())};
    }
    ConnectionState state(run.clock.now());
    run.hub.wake_on_queued(connection.waker());
    const struct Unhook {
        Hub& hub;
        ~Unhook() { hub.wake_on_queued({}); }
    } unhook{run.hub};
    bool announced = false;
    // Built again only when a reload switches debug output.
    std::optional<Context> context;
    for (;;) {
        if (!context || context->debug != debug(run)) {
            context.emplace(run.hub, debug(run), run.console, run.lines, run.board);
        }
        auto served = service(connection, state, *context, run);
        // Recovery is said, not only seen in the rates: the pool took the subscription.
        if (state.subscribed && !announced) {
            announced = true;
            (void)run.console.out(fmt::format("pool: subscribed at {} ({}) as {}\n",
                                              transport::redacted_url(url), peer,
                                              run.settings.worker));
        }
        if (!served || *served == Served::stopped) {
            // Whatever was sent and not answered goes with the connection.
            report_unanswered(state, run.hub, ending_reason(run));
            return Ended{served ? Result<void>{} : std::unexpected(served.error()),
                         state.gave_work()};
        }
        if (state.subscribed &&
            failover.primary_answered(run.clock.now(), subscription, run.hub.gpus)) {
            transport::close(connection);
            report_unanswered(state, run.hub, status::LossReason::unanswered_at_disconnect);
            return Ended{{}, true, true};
        }
        if (take_pools(run, failover) || switch_pending(run, failover)) {
            transport::close(connection);
            report_unanswered(state, run.hub, status::LossReason::unanswered_at_disconnect);
            return Ended{{}, state.gave_work(), false, true};
        }
        pause(connection, state, run);
    }
}

// Sleeps until `delay` has passed, the stop flag is set or the operator asks for another pool,
// in slices of BACKOFF_SLICE at most.
void back_off(const Run& run, const Failover& failover, Duration delay) {
    const Instant deadline = run.clock.now() + delay;
    while (!run.stop.load() && !pools_pending(run) && !switch_pending(run, failover)) {
        const Instant now = run.clock.now();
        if (now >= deadline) {
            return;
        }
        run.clock.sleep_for(std::min<Duration>(deadline - now, BACKOFF_SLICE));
    }
}

}  // namespace

Result<void> network(const NetworkSettings& settings, Hub& hub, const std::atomic<bool>& stop,
                     NetworkOptions options) {
    const bool real_time = !options.clock;
    std::shared_ptr<Clock> clock =
        options.clock ? std::move(options.clock) : std::make_shared<velmora_runtime::SteadyClock>();
    PoolLines lines;
    const Run run{settings,        hub,   stop,          *clock,
                  options.console, lines, options.board, options.pool_switch,
                  real_time};

    std::vector<std::string> urls{settings.pool};
    urls.insert(urls.end(), settings.backup_pools.begin(), settings.backup_pools.end());
    // Each pool keeps its own address book; the books never share a random source, since a
    // trial of the primary may run beside the conversation.
    Failover failover(std::move(urls), settings.failover_after, settings.primary_retry, [&] {
        return std::make_unique<transport::Endpoints>(
            [clock] { return clock->now(); },
            options.random ? options.random : transport::system_random(),
            options.resolver ? options.resolver : transport::system_resolver());
    });
    if (run.board != nullptr) {
        run.board->set_pools(failover.shown_urls(), 0);
    }
    if (run.pool_switch != nullptr) {
        run.pool_switch->set_pool_count(failover.pool_count());
    }
    transport::Random random =
        options.random ? std::move(options.random) : transport::system_random();
    while (!stop.load()) {
        if (const auto wanted = run.pool_switch != nullptr ? run.pool_switch->take() : std::nullopt;
            wanted && *wanted < failover.pool_count() && *wanted != failover.active_index()) {
            (void)run.console.out(failover.choose(*wanted, clock->now()));
            if (run.board != nullptr) {
                run.board->set_active_pool(failover.active_index());
            }
        }
        PoolSlot& pool = failover.active();
        transport::Endpoints& endpoints = *pool.endpoints;
        std::uint64_t& attempt = pool.attempt;
        Ended ended;
        Result<void>& outcome = ended.outcome;
        if (auto connected = endpoints.connect(pool.url, stop); !connected) {
            outcome = std::unexpected(connected.error());
        } else {
            const transport::SocketAddress peer = connected->peer;
            if (debug(run)) {
                (void)run.console.out(
                    fmt::format("pool: connected to {}; {} GPUs share one connection\n", peer,
                                hub.gpus.size()));
            }
            const Instant connected_at = clock->now();
            if (run.board != nullptr) {
                run.board->pool_connected(peer.to_string(), connected_at);
            }
            ended = serve(connected->connection, run, failover, pool.url, peer);
            const Instant ended_at = clock->now();
            if (ended_at - connected_at >= STABLE_CONNECTION) {
                endpoints.recovered(peer);
                attempt = 1;
            }
            if (!outcome && !stop.load()) {
                endpoints.failed(peer, ended_at);
            }
            // The connection goes with `connected`, its socket closed without a close frame.
        }
        // Whatever is queued could only go out on the connection that just ended.
        hub.withdraw(ending_reason(run));
        if (stop.load()) {
            return {};
        }
        if (!outcome) {
            // Errors carry the pool's own text (a whole refused answer, say).
            const std::string error =
                text::printable(outcome.error().chain(), RECONNECT_LINE_LIMIT);
            if (run.board != nullptr) {
                // A refusal by the cooldown is no new cause: the one before it still stands.
                const std::string& message = outcome.error().message();
                const bool cause_of_its_own = message != transport::NO_AVAILABLE_ADDRESS &&
                                              message != transport::ADDRESSES_COOLING_DOWN;
                run.board->pool_failed(
                    cause_of_its_own ? std::optional<std::string>(error) : std::nullopt,
                    clock->now());
            }
            lines.reconnects.print(run.console, fmt::format("pool: {}; reconnecting\n", error),
                                   clock->now());
        }
        if (ended.moving) {
            continue;
        }
        if (ended.primary_back) {
            (void)run.console.out(failover.return_to_primary());
            if (run.board != nullptr) {
                run.board->set_active_pool(failover.active_index());
            }
            continue;
        }
        failover.attempt_ended(ended.worked);
        back_off(run, failover, transport::retry_delay(attempt, random));
        attempt = std::min(2 * attempt, ATTEMPT_CAP);
        if (stop.load()) {
            return {};
        }
        // A reload or the operator's choice during the back-off counts before the failed
        // attempts do.
        if (take_pools(run, failover) || switch_pending(run, failover)) {
            continue;
        }
        if (auto moved = failover.move_if_failed(clock->now())) {
            (void)run.console.err(*moved);
            if (run.board != nullptr) {
                run.board->set_active_pool(failover.active_index());
            }
        }
    }
    return {};
}

}  // namespace velmora_algo_tamberline::rig
