/*
 * Drives one pool connection without touching a socket or a clock: received text enters through
 * handle_text, text to send comes from next_request, and the time is passed in. ConnectionState
 * links the two, holding each sent request under its id until its answer removes it. Jobs and
 * pauses are published to the hub, from which proofs are popped for sending. check_connection
 * turns late answers and used-up work into errors, next_due gives the next moment at which time
 * alone may matter, and report_unanswered accounts for shares still open.
 */
#include "rig/conversation.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "protocol/difficulty.hpp"
#include "protocol/json.hpp"
#include "rig/messages.hpp"
#include "text/printable.hpp"

namespace velmora_algo_tamberline::rig {

namespace {

// A submit request with the longest job id fits whole.
constexpr std::size_t SUBMIT_LINE_LIMIT = 2048;

using nlohmann::json;
using velmora_runtime::fail;
using velmora_runtime::Result;

// Merges several lambdas into one callable, so that std::visit picks the one matching the
// variant's current type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Call it after building the request text: the text carries the current next_id, and this files
// the request under that same id before stepping it on.
void record_sent(ConnectionState& state, Pending what, Instant now) {
    state.pending.emplace(state.next_id, PendingRequest{now, what});
    state.sent_window.push_back(now);
    ++state.next_id;
}

// Validates a job and hands it to the hub. On failure nothing has been published and the
// connection state is unchanged.
Result<void> publish_job(ConnectionState& state, const Context& context, const json& value,
                         Instant now) {
    auto job = usable_job(value, context.hub.gpus.size());
    if (!job) {
        return std::unexpected(job.error());
    }
    // A range the GPUs cannot share is the pool's fault like any other invalid job: it must end
    // this connection, never a worker (and with it the run).
    const auto lanes = static_cast<std::uint32_t>(context.hub.gpus.size());
    // Every slice passes or fails the size check alike, so testing one is enough. With no GPUs,
    // lanes - 1 wraps, but partition refuses a zero count. The slice is dropped and the whole job
    // is published.
    if (auto last = protocol::Job::partition(*job, lanes - 1, lanes); !last) {
        return std::unexpected(last.error());
    }
    // Jobs may come every second: one line at most per JOB_LINE_INTERVAL says work arrives.
    if (!context.lines.last_job_line || now - *context.lines.last_job_line >= JOB_LINE_INTERVAL) {
        context.lines.last_job_line = now;
        (void)context.console.out(fmt::format("pool: new job {}{}\n", text::printable(job->id),
                                              job->clean_jobs ? " (clean)" : ""));
    }
    // The job is moved away here, so the line above that prints its id has to come first.
    context.hub.publish(std::move(*job));
    ++state.jobs;
    if (context.board != nullptr) {
        context.board->job_received(now);
    }
    // Restarts both the stale-job limit and the wait before the next job request.
    state.last_job_at = now;
    // Forgetting the reason lets the same pause be shown again if it returns after this job.
    state.last_pause_reason.reset();
    return {};
}

// Withdraws the current work whatever the kind of notice. Kinds other than pause are printed only
// in debug mode, and a reason equal to the last one is not repeated.
void on_pause(ConnectionState& state, const Context& context, Notification kind,
              const json& message, Instant now) {
    context.hub.publish(std::nullopt);
    std::string reason = pause_reason(message);
    const bool shown = kind == Notification::pause || context.debug;
    if (shown && state.last_pause_reason != reason) {
        context.lines.pauses.print(context.console,
                                   fmt::format("pool: paused {}\n", text::printable(reason)), now);
    }
    state.last_pause_reason = std::move(reason);
}

// Books the pool's verdict on one share. The lane is an index into the hub's per-GPU arrays; the
// GPU number found there is used for printing.
void on_share_answer(const Context& context, const Share& share, const json& message, Instant now) {
    const std::uint64_t lane = share.lane;
    const std::uint64_t gpu = context.hub.gpus[lane];
    const json& result = member(message, "result");
    const json& accepted = member(result, "accepted");
    // Only a boolean true counts as acceptance; any other value is handled as a rejection.
    if (accepted.is_boolean() && accepted.get<bool>()) {
        // fetch_add returns the old value, so adding 1 gives the total including this share.
        const std::uint64_t count = context.hub.accepted[lane].fetch_add(1) + 1;
        const bool candidate = !member(result, "candidateId").is_null();
        if (context.board != nullptr) {
            // Credit follows the target stored when the share was sent, since the current job may
            // have another one by now.
            context.board->work_credited(lane, protocol::difficulty(share.share_target));
            if (candidate) {
                context.board->candidate_accepted(lane);
            }
        }
        if (context.debug || candidate) {
            (void)context.console.out(
                fmt::format("GPU {}: durable accepted {}; candidate={}\n", gpu, count, candidate));
        }
        return;
    }
    const std::string reason = text::printable(protocol::compact(member(message, "error")));
    if (context.board != nullptr) {
        context.board->share_rejected(lane, reason);
    }
    context.lines.rejections.print(context.console,
                                   fmt::format("GPU {}: rejected {}\n", gpu, reason), now);
}

// Matches an answer to its request by id, closes the request and then acts according to its kind.
Result<void> on_response(ConnectionState& state, const Context& context, std::uint64_t id,
                         const json& message, Instant now) {
    const auto found = state.pending.find(id);
    // An answer to an unknown id, such as a second answer to the same request, is ignored.
    if (found == state.pending.end()) {
        return {};
    }
    // A copy, because the entry is erased before the visit below uses it.
    const Pending what = found->second.what;
    if (std::holds_alternative<Share>(what)) {
        ++state.shares_answered;
        if (context.board != nullptr) {
            context.board->share_answered(now - found->second.sent_at);
        }
    }
    state.pending.erase(found);
    return std::visit(
        Overloaded{
            [&](Subscribe) -> Result<void> {
                if (!subscription_accepted(message, context.hub.gpus)) {
                    return fail(fmt::format("pool needs rig protocol v2; subscription failed: {}",
                                            protocol::compact(message)));
                }
                state.subscribed = true;
                return {};
            },
            [&](GetJob) -> Result<void> {
                // A refused job request withdraws the work but keeps the connection; an invalid
                // job in the result is an error.
                if (!member(message, "error").is_null()) {
                    context.hub.publish(std::nullopt);
                    return {};
                }
                return publish_job(state, context, member(message, "result"), now);
            },
            [&](const Share& share) -> Result<void> {
                on_share_answer(context, share, message, now);
                return {};
            },
        },
        what);
}

}  // namespace

// Starts from a subscribe request counted as already sent: it takes a place in the send window,
// awaits its answer like the others, and its time stands in for the last job and the last job
// request.
ConnectionState::ConnectionState(Instant subscribed_at)
    : sent_window{subscribed_at}, last_job_at(subscribed_at), last_get_job_at(subscribed_at) {
    pending.emplace(SUBSCRIBE_ID, PendingRequest{subscribed_at, Subscribe{}});
}

// Parses one message and routes it by what recognise makes of it. Unrecognised kinds marked
// Ignored succeed without effect, while text that is not valid JSON is an error.
Result<void> handle_text(ConnectionState& state, const Context& context, std::string_view text,
                         Instant now) {
    const auto parsed = protocol::parse_json(text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    const json& message = *parsed;
    return std::visit(Overloaded{
                          [](Ignored) -> Result<void> { return {}; },
                          [&](Notice notice) -> Result<void> {
                              // Every notice other than a new job stops the work, even before the
                              // subscription is confirmed.
                              if (notice.kind != Notification::notify) {
                                  on_pause(state, context, notice.kind, message, now);
                                  return {};
                              }
                              if (!state.subscribed) {
                                  return fail("job before subscription acknowledgment");
                              }
                              return publish_job(state, context, member(message, "params"), now);
                          },
                          [&](Response response) -> Result<void> {
                              return on_response(state, context, response.id, message, now);
                          },
                      },
                      recognise(message));
}

Result<void> check_connection(ConnectionState& state, const Context& context, Instant now) {
    for (const auto& [id, request] : state.pending) {
        // Strictly greater, so a request exactly at the limit is still in time; next_due adds one
        // tick to match.
        if (now - request.sent_at > ACKNOWLEDGMENT_TIMEOUT) {
            return fail("pool acknowledgment timeout");
        }
    }
    Hub& hub = context.hub;
    // Used-up work is an error only once no answer is awaited and no proof is queued, so shares
    // already found can still be settled.
    if (state.pending.empty() && hub.work_used_up() && hub.queues_empty()) {
        return fail("nonce range exhausted");
    }
    // A stale job withdraws the work but does not end the connection. last_job_at stays as it is,
    // so this repeats on each call until a job arrives.
    if (now - state.last_job_at > STALE_JOB) {
        hub.publish(std::nullopt);
    }
    return {};
}

namespace {

// When a job request may go out: JOB_REQUEST_AFTER_JOB after the last job and
// JOB_REQUEST_AFTER_REQUEST after the last request. None while a request awaits its answer.
std::optional<Instant> job_request_due(const ConnectionState& state) {
    const bool pending = std::any_of(
        state.pending.begin(), state.pending.end(),
        [](const auto& entry) { return std::holds_alternative<GetJob>(entry.second.what); });
    if (pending) {
        return std::nullopt;
    }
    // Both waits must have passed, hence the later of the two moments.
    return std::max(state.last_job_at + JOB_REQUEST_AFTER_JOB,
                    state.last_get_job_at + JOB_REQUEST_AFTER_REQUEST);
}

}  // namespace

// Returns the earliest future moment at which a time rule can change something, or Instant::max()
// when there is none. The moment goes stale when the state changes, so it has to be asked for
// again.
Instant next_due(const ConnectionState& state, Instant now) {
    Instant due = Instant::max();
    // Only what lies ahead: a rule already due has acted, or waits for an answer or the window.
    const auto consider = [&](Instant at) {
        if (at > now && at < due) {
            due = at;
        }
    };
    // The timeout and stale checks use a strict comparison, so waking exactly at the limit would
    // find nothing to do. The job request and the send window act at the limit itself and need no
    // extra tick.
    const Duration just_past{1};
    for (const auto& [id, request] : state.pending) {
        consider(request.sent_at + ACKNOWLEDGMENT_TIMEOUT + just_past);
    }
    consider(state.last_job_at + STALE_JOB + just_past);
    if (const auto job_request = job_request_due(state)) {
        consider(*job_request);
    }
    if (!state.sent_window.empty()) {
        // Sends are appended in order, so the front is the oldest and the first to free a place.
        consider(state.sent_window.front() + SEND_WINDOW);
    }
    return due;
}

// Reports a loss for each share without an answer. The entries stay in place, so a second call on
// the same state would report them again.
void report_unanswered(const ConnectionState& state, Hub& hub, status::LossReason reason) {
    for (const auto& [id, request] : state.pending) {
        if (const auto* share = std::get_if<Share>(&request.what)) {
            hub.report_loss(Loss{share->lane, share->block, reason});
        }
    }
}

// Chooses the next text to send, or nothing if limits or lack of work forbid it. The request is
// recorded as sent before it is returned, so the caller must send what it gets.
std::optional<std::string> next_request(ConnectionState& state, const Context& context,
                                        Instant now) {
    auto& window = state.sent_window;
    // Drops the sends that have left the window, so that its size is the number of recent ones.
    while (!window.empty() && now - window.front() >= SEND_WINDOW) {
        window.pop_front();
    }
    // These limits bind job requests as well as shares. Requiring the subscription here also means
    // that no job request, and so no job answer, can precede it.
    if (state.pending.size() >= PENDING_LIMIT || !state.subscribed ||
        window.size() >= SEND_WINDOW_LIMIT) {
        return std::nullopt;
    }
    Hub& hub = context.hub;
    std::optional<Proof> proof = hub.pop(true, state.pop_cursor);
    // The second pop must meet the ordinary limits too; places beyond those remain for proofs from
    // the first pop.
    if (!proof && state.pending.size() <= ORDINARY_PENDING_LIMIT &&
        window.size() < ORDINARY_WINDOW_LIMIT) {
        proof = hub.pop(false, state.pop_cursor);
    }
    if (proof) {
        std::string text = protocol::compact(
            share_request(state.next_id, *proof->job, proof->nonce, hub.gpus[proof->lane]));
        if (context.debug) {
            // The job id in it is the pool's text.
            (void)context.console.out(
                fmt::format("submit {}\n", text::printable(text, SUBMIT_LINE_LIMIT)));
        }
        // The share target is kept with the request, so the answer can be credited even after the
        // job has been replaced.
        record_sent(state, Share{proof->lane, proof->block, proof->job->share_target}, now);
        ++state.shares_sent;
        return text;
    }
    // Reached only when no proof was taken, so shares go out ahead of job requests.
    if (const auto job_request = job_request_due(state); job_request && now >= *job_request) {
        std::string text = protocol::compact(get_job_request(state.next_id));
        record_sent(state, GetJob{}, now);
        state.last_get_job_at = now;
        return text;
    }
    return std::nullopt;
}

}  // namespace velmora_algo_tamberline::rig
