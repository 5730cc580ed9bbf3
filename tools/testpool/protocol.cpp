/*
 * Speaks a JSON mining protocol on top of a TestPool, so that a client under test meets a pool
 * that deals jobs, checks shares and, when the options ask for it, misbehaves. A request enters
 * through the on_text hook on the pool's thread, is logged and turned into replies under one
 * mutex, and deliver then logs and writes those replies in order. A ticker thread releases delayed
 * answers and deals jobs at a cadence; it and the test's own calls hand their messages to the
 * pool's thread through send_later. The ticker starts after the transport and is joined before the
 * transport goes.
 */
#include "testpool/protocol.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora_testpool {

namespace {

using nlohmann::json;

// How often the ticker looks for delayed answers and due jobs, in real time.
constexpr std::chrono::milliseconds TICK{1};

// Takes only what nlohmann::json holds as unsigned, which for parsed text means a non-negative
// integer: 7 passes, while -7, 7.0 and "7" give nothing.
std::optional<std::uint64_t> unsigned_integer(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    return std::nullopt;
}

// Drops the oldest entries beyond `limit`, counting them.
template <class Item>
void keep_recent(std::deque<Item>& items, std::size_t limit, std::size_t& dropped) {
    // The count lets a reader number what is left: with a limit of 3 and five items added, two are
    // gone, and items[0] is number 2, counting from 0.
    while (items.size() > limit) {
        items.pop_front();
        ++dropped;
    }
}

}  // namespace

// Shared by the pool's thread, the ticker and the test's threads. The mutex is not recursive, and
// deliver and next_flood lock it themselves, so sending, posting to the pool and installing a
// flood happen only after it has been released.
struct ProtocolPool::State {
    // A message to one connection: logged, then written, on the pool's thread.
    struct Reply {
        // Empty for a notice, as method is for an answer. Both only feed the log; what goes out is
        // text alone.
        std::optional<std::uint64_t> id;
        std::string method;
        std::string text;
        bool job = false;  // it deals a job
    };
    // A notification the pool sends of its own accord.
    static Reply notice(const std::string& method, json params, bool job = false) {
        return Reply{std::nullopt, method,
                     json{{"method", method}, {"params", std::move(params)}}.dump(), job};
    }
    // A share answer waiting for its time.
    struct Delayed {
        std::size_t connection;
        Instant due;
        std::uint64_t id;
        json answer;
    };
    // An open connection.
    struct Connection {
        // Set by the correct subscribe answer alone. Cadence jobs, hostile notices and floods wait
        // for it.
        bool subscribed = false;
        // Not cleared while the connection lives, so the flood is installed once, however many
        // jobs follow.
        bool flooding = false;
        bool hostile_sent = false;  // the pause, cancel and job of hostile_text went out
        std::uint64_t flood_sent = 0;
    };
    struct DealtJob {
        JobTemplate job;
        std::set<Uint256> seen;  // nonces submitted, as far as LogLimits::nonces reaches
    };

    explicit State(ProtocolOptions options_) : options(std::move(options_)) {}

    // Event times, answer delays and the job cadence all read this clock. Under a virtual clock a
    // delayed answer stays queued until the test moves that clock on, however often the ticker
    // looks.
    Instant now() const {
        return options.transport.clock ? options.transport.clock()
                                       : std::chrono::steady_clock::now();
    }

    // Logs an event; the caller holds `mutex`.
    void note(Event::Kind kind, std::size_t connection, std::optional<std::uint64_t> id,
              std::string method, std::string text) {
        log.events.push_back(
            Event{kind, connection, id, std::move(method), std::move(text), now()});
        keep_recent(log.events, options.limits.events, log.events_dropped);
        // Wakes wait_for, and also the ticker, which waits on the same variable.
        changed.notify_all();
    }

    // A fresh job from the template, remembered for verifying shares. Caller holds `mutex`.
    json fresh_job() {
        std::string id = fmt::format("job-{}", next_job++);
        if (options.hostile_text) {
            id += ' ';
            // The counter stays in front, so ids remain distinct, and the tail is sized to what is
            // left: after "job-1 " that is JOB_ID_MAX - 6.
            id += hostile_text(JOB_ID_MAX - id.size());
        }
        // The template is copied, so a later set_job changes neither the jobs already dealt nor
        // how their shares are checked.
        jobs.insert_or_assign(id, DealtJob{options.job, {}});
        job_order.push_back(id);
        // With a limit of 2, dealing job-3 forgets job-1 together with its seen nonces, and a late
        // share for job-1 is refused as an unknown job.
        while (job_order.size() > options.limits.jobs) {
            jobs.erase(job_order.front());
            job_order.pop_front();
        }
        return job_object(options.job, id);
    }

    // "mining.notify" with a fresh job. Caller holds `mutex`.
    Reply job_notification() { return notice("mining.notify", fresh_job(), true); }

    // `text`, followed by hostile text when that is asked for. Caller holds `mutex`.
    std::string error_text(std::string text) const {
        if (options.hostile_text) {
            text += ": ";
            text += hostile_text(HOSTILE_TEXT_BYTES);
        }
        return text;
    }

    // The answer to request `id`, after its copies for unknown ids when those are asked for.
    // Caller holds `mutex`.
    void answer(std::vector<Reply>& out, std::uint64_t id, json message, bool job = false) const {
        if (options.unknown_ids) {
            // The copies go out ahead of the real answer, so the client has to get past ids it did
            // not ask about before its own arrives.
            for (const std::uint64_t unknown : unknown_ids(id)) {
                json copy = message;
                copy["id"] = unknown;
                out.push_back(Reply{unknown, "", copy.dump()});
            }
        }
        out.push_back(Reply{id, "", message.dump(), job});
    }

    // Remembers a submitted nonce; false when it was submitted before. Caller holds `mutex`.
    bool first_submission(DealtJob& job, const std::string& job_id, const Uint256& nonce) {
        if (!job.seen.insert(nonce).second) {
            return false;
        }
        submitted.emplace_back(job_id, nonce);
        // The limit spans all jobs together. With a limit of 2, a third nonce pushes the oldest
        // out of its job's set, and that oldest nonce would count as new if it were submitted
        // again.
        while (submitted.size() > options.limits.nonces) {
            const auto& [oldest_job, oldest_nonce] = submitted.front();
            // fresh_job may have evicted the job while its nonces were still queued here. The
            // erase comes before pop_front because both names refer into the front entry.
            if (const auto found = jobs.find(oldest_job); found != jobs.end()) {
                found->second.seen.erase(oldest_nonce);
            }
            submitted.pop_front();
        }
        return true;
    }

    // Pool thread: logs and writes each reply in turn, then follows up on a dealt job.
    void deliver(Session& session, const std::vector<Reply>& replies) {
        bool job = false;
        for (const auto& reply : replies) {
            {
                // Logging comes before the write, so a test that has seen the client react also
                // finds the message in the log. The lock covers one entry at a time, and events
                // from other threads may land between two replies.
                std::lock_guard lock(mutex);
                note(Event::Kind::sent, session.index(), reply.id, reply.method, reply.text);
            }
            session.send_text(reply.text);
            job = job || reply.job;
        }
        // With hostile text on, after_job calls deliver again with a further job. That second
        // round finds hostile_sent and flooding already set, passes on an empty list and ends the
        // recursion.
        if (job) {
            after_job(session);
        }
    }

    // Pool thread: what follows the first job of a subscribed connection (hostile notices,
    // a flood).
    void after_job(Session& session) {
        const std::size_t connection = session.index();
        std::vector<Reply> notices;
        bool start_flood = false;
        {
            std::lock_guard lock(mutex);
            // A job can also go to a client that asked with mining.get_job before subscribing;
            // that one sets nothing off.
            const auto found = connections.find(connection);
            if (found == connections.end() || !found->second.subscribed) {
                return;
            }
            auto& state = found->second;
            if (options.hostile_text && !state.hostile_sent) {
                state.hostile_sent = true;
                notices.push_back(
                    notice("mining.pause", {{"reason", hostile_text(HOSTILE_TEXT_BYTES)}}));
                // The doubled braces make the reason a JSON object with one hostile key and one
                // hostile value, where mining.pause carries a plain string.
                notices.push_back(
                    notice("mining.cancel",
                           {{"reason", {{hostile_text(64), hostile_text(HOSTILE_TEXT_BYTES)}}}}));
                notices.push_back(job_notification());
            }
            if (options.flood != Flood::none && !state.flooding) {
                state.flooding = true;
                start_flood = true;
            }
        }
        deliver(session, notices);
        // Installed after the notices have been handed over, so they go ahead of the flood, and
        // with the mutex free, because the callback locks it.
        if (start_flood) {
            session.fill([this, connection] { return next_flood(connection); });
        }
    }

    // Pool thread: the next flood message for `connection`, or nothing once it has closed.
    std::optional<std::string> next_flood(std::size_t connection) {
        std::lock_guard lock(mutex);
        const auto found = connections.find(connection);
        if (found == connections.end()) {
            return std::nullopt;
        }
        // Flood messages are counted instead of logged, so they do not push other events out of
        // the bounded log. The number passed on starts at 0 for each connection.
        ++summary.flood_messages;
        return flood_message(options.flood, found->second.flood_sent++);
    }

    // Sends `replies` on the pool's thread, logging them there so the log keeps the wire order.
    void send_later(std::size_t connection, std::vector<Reply> replies) {
        // When the connection has ended by the time this would run, with_session skips it, and the
        // replies are neither logged nor sent. The captured pointer stays valid because the
        // destructor ends the pool's thread before the state goes.
        pool->with_session(connection, [this, replies = std::move(replies)](Session& session) {
            deliver(session, replies);
        });
    }

    // A notification with {"reason": reason} to the latest connection, if any.
    void notify_latest(const std::string& method, const json& reason) {
        std::size_t connection = 0;
        {
            std::lock_guard lock(mutex);
            if (!latest) {
                return;
            }
            // Closing a connection does not clear latest, so this index may name one that has
            // ended; the notice is then dropped.
            connection = *latest;
        }
        send_later(connection, {notice(method, {{"reason", reason}})});
    }

    std::vector<Reply> on_text(std::size_t connection, const std::string& text);
    void on_subscribe(std::vector<Reply>& out, std::size_t connection, const json& message,
                      std::uint64_t id);
    void on_submit(std::vector<Reply>& out, std::size_t connection, const json& message,
                   std::uint64_t id);
    void tick();

    ProtocolOptions options;  // settings guarded by mutex
    // Set before any connection is accepted; reset (its thread joined) before the state goes.
    std::unique_ptr<TestPool> pool;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Log log;                                                // guarded by mutex
    std::map<std::string, DealtJob> jobs;                   // guarded by mutex
    std::deque<std::string> job_order;                      // guarded by mutex: oldest first
    std::deque<std::pair<std::string, Uint256>> submitted;  // guarded by mutex: oldest first
    std::map<std::size_t, Connection> connections;          // guarded by mutex: open ones
    std::optional<std::size_t> latest;                      // guarded by mutex
    std::deque<Delayed> delayed;                            // guarded by mutex
    Summary summary;                                        // guarded by mutex
    std::uint64_t next_job = 1;                             // guarded by mutex
    std::uint64_t next_candidate = 1;                       // guarded by mutex
    std::optional<Instant> last_cadence;                    // guarded by mutex
    bool stopping = false;                                  // guarded by mutex

    std::thread ticker;
};

std::vector<ProtocolPool::State::Reply> ProtocolPool::State::on_text(std::size_t connection,
                                                                     const std::string& text) {
    std::lock_guard lock(mutex);
    // With exceptions turned off, text that is not JSON yields a discarded value instead of
    // throwing inside the hook.
    const json message = json::parse(text, nullptr, false);
    const std::optional<std::uint64_t> id = unsigned_integer(member(message, "id"));
    const json& method_member = member(message, "method");
    const std::string method = method_member.is_string() ? method_member.get<std::string>() : "";
    // Logged before anything is decided, so messages that get no answer, such as those without a
    // usable id, still show up.
    note(Event::Kind::received, connection, id, method, text);
    std::vector<Reply> replies;
    if (!id) {
        return replies;
    }
    if (method == "mining.subscribe") {
        on_subscribe(replies, connection, message, *id);
        // A withheld answer leaves replies empty, and then no job follows even if an earlier
        // subscribe succeeded. Otherwise the job is queued behind the answer, so the client reads
        // its confirmation first.
        const auto found = connections.find(connection);
        if (!replies.empty() && found != connections.end() && found->second.subscribed &&
            options.job_on_subscribe) {
            replies.push_back(job_notification());
        }
    } else if (method == "mining.get_job") {
        switch (options.job_answer) {
            case JobAnswer::job:
                answer(replies, *id, {{"error", nullptr}, {"id", *id}, {"result", fresh_job()}},
                       true);
                break;
            case JobAnswer::error:
                answer(
                    replies, *id,
                    {{"error", error_text("no job available")}, {"id", *id}, {"result", nullptr}});
                break;
            case JobAnswer::withhold:
                break;
        }
    } else if (method == "mining.submit") {
        on_submit(replies, connection, message, *id);
    }
    return replies;
}

void ProtocolPool::State::on_subscribe(std::vector<Reply>& out, std::size_t connection,
                                       const json& message, std::uint64_t id) {
    json gpus = member(member(message, "params"), "gpus");
    // Params without a proper gpus array are answered with an empty list instead of an error.
    if (!gpus.is_array()) {
        gpus = json::array();
    }
    json result = {
        {"gpus", gpus}, {"noncePartition", "equal-v1"}, {"protocol", "tamberline-pool/2"}};
    switch (options.subscribe) {
        // The other cases leave the subscribed flag alone, so a client given only wrong answers
        // gets no job on subscribing and none from the cadence.
        case SubscribeAnswer::correct:
            if (const auto found = connections.find(connection); found != connections.end()) {
                found->second.subscribed = true;
            }
            break;
        case SubscribeAnswer::other_protocol:
            result["protocol"] = "tamberline-pool/1";
            break;
        case SubscribeAnswer::other_partition:
            result["noncePartition"] = "interleaved-v1";
            break;
        case SubscribeAnswer::reordered_gpus:
            // [0, 1, 2] comes back as [2, 1, 0]; a list with a single entry comes back unchanged.
            std::reverse(result["gpus"].begin(), result["gpus"].end());
            break;
        case SubscribeAnswer::float_gpus:
            for (auto& gpu : result["gpus"]) {
                if (gpu.is_number()) {
                    // 1 becomes 1.0, equal in value but written as a float in the JSON text.
                    gpu = gpu.get<double>();
                }
            }
            break;
        case SubscribeAnswer::hostile_protocol:
            result["protocol"] = hostile_text(HOSTILE_TEXT_BYTES);
            break;
        case SubscribeAnswer::withhold:
            return;
    }
    if (options.hostile_text) {
        result["message"] = hostile_text(HOSTILE_TEXT_BYTES);
    }
    answer(out, id, {{"error", nullptr}, {"id", id}, {"result", std::move(result)}});
}

void ProtocolPool::State::on_submit(std::vector<Reply>& out, std::size_t connection,
                                    const json& message, std::uint64_t id) {
    const json& params = member(message, "params");
    ShareRecord share;
    share.connection = connection;
    share.id = id;
    share.gpu = unsigned_integer(member(params, "gpu"));
    const json& job_id = member(params, "jobId");
    const json& nonce_text = member(params, "nonce");
    share.job_id = job_id.is_string() ? job_id.get<std::string>() : "";
    share.nonce = nonce_text.is_string() ? nonce_text.get<std::string>() : "";
    share.at = now();

    const auto job = jobs.find(share.job_id);
    const auto nonce = parse_nonce(share.nonce);
    std::optional<std::string> refusal;
    // The order decides which reason the client sees, and it protects the later steps: the range
    // check needs a known job and a parsed nonce, and only a nonce that passes the range check is
    // remembered.
    if (job == jobs.end()) {
        refusal = "unknown job";
    } else if (!nonce) {
        refusal = "invalid nonce";
    } else if (below(*nonce, job->second.job.nonce_start) ||
               below(job->second.job.nonce_end, *nonce)) {
        // Both bounds belong to the range: with start 100 and end 199, the nonces 100 and 199 pass
        // while 99 and 200 are refused.
        refusal = "nonce out of range";
    } else if (!first_submission(job->second, share.job_id, *nonce)) {
        // The nonce is remembered before its digest is judged, so a share refused for low
        // difficulty is called a duplicate when it is sent a second time.
        refusal = "duplicate share";
    } else {
        const Uint256 digest = share_digest(job->second.job, *nonce);
        if (!below(digest, job->second.job.share_target)) {
            refusal = "low difficulty share";
        } else {
            // With a target of 10 and a share target of 100, a digest of 5 is a candidate, 50 is
            // merely accepted, and 100 has already been refused above.
            share.verdict =
                below(digest, job->second.job.target) ? Verdict::candidate : Verdict::accepted;
        }
    }
    ++summary.shares;
    // A pool told to refuse every share counts what it refused, valid or not.
    if (!refusal && options.share_answer == ShareAnswer::reject) {
        // Applied after the checks, so a bad share keeps its own reason. A valid one has had its
        // nonce remembered: sent again once the pool accepts shares, it is a duplicate.
        refusal = "share refused";
    }
    if (refusal) {
        share.verdict = Verdict::rejected;
        share.error = *refusal;
        ++summary.rejected;
    } else {
        ++summary.accepted;
        // A share without a usable gpu is counted under gpu 0, while its record keeps the field
        // empty.
        ++summary.accepted_by_gpu[share.gpu.value_or(0)];
        summary.candidates += share.verdict == Verdict::candidate ? 1 : 0;
    }
    json answer_message;
    if (refusal) {
        answer_message = {
            {"error", error_text(*refusal)}, {"id", id}, {"result", {{"accepted", false}}}};
    } else {
        // Stays null for an accepted share that is no candidate; the number is used up only for
        // candidates.
        json candidate = nullptr;
        if (share.verdict == Verdict::candidate) {
            candidate = fmt::format("candidate-{}", next_candidate++);
        }
        answer_message = {{"error", nullptr},
                          {"id", id},
                          {"result", {{"accepted", true}, {"candidateId", candidate}}}};
    }
    if (options.on_share) {
        // Runs on the pool's thread with the mutex held, so the callback must not call
        // ProtocolPool methods that lock it, such as log() or summary(); that would deadlock. It
        // sees the final verdict, before the share is logged.
        options.on_share(share);
    }
    log.shares.push_back(std::move(share));
    keep_recent(log.shares, options.limits.shares, log.shares_dropped);
    changed.notify_all();
    // The share is counted and logged by now; withholding affects the answer alone.
    if (options.share_answer == ShareAnswer::withhold) {
        return;
    }
    if (options.answer_delay.count() > 0) {
        // The finished answer is stored, so a later set_share_answer does not alter it. Copies for
        // unknown ids are made when tick releases it.
        delayed.push_back(
            Delayed{connection, now() + options.answer_delay, id, std::move(answer_message)});
        return;
    }
    answer(out, id, std::move(answer_message));
}

void ProtocolPool::State::tick() {
    // Messages are gathered under the lock and sent once it is released, with delayed answers
    // ahead of a cadence job from the same tick.
    std::vector<std::pair<std::size_t, std::vector<Reply>>> due;
    {
        std::lock_guard lock(mutex);
        const Instant at = now();
        // Answers leave in arrival order: one whose time has come waits for those before it.
        while (!delayed.empty() && delayed.front().due <= at) {
            auto& next = delayed.front();
            std::vector<Reply> replies;
            answer(replies, next.id, std::move(next.answer));
            due.emplace_back(next.connection, std::move(replies));
            delayed.pop_front();
        }
        if (options.job_cadence.count() > 0) {
            if (!last_cadence) {
                // The first tick only sets the starting point, so the first cadence job comes one
                // full interval later.
                last_cadence = at;
            } else if (at - *last_cadence >= options.job_cadence) {
                // The next interval counts from this tick, not from when the job was due: at a
                // cadence of 100 ms, a job dealt at 103 is followed at 203 or later. Missed
                // intervals are not made up.
                last_cadence = at;
                std::optional<Reply> deal;
                for (const auto& [index, connection] : connections) {
                    if (connection.subscribed) {
                        if (!deal) {
                            // One job is made for all subscribed connections, and none when there
                            // are none. They share its id and its seen nonces, so a nonce sent by
                            // one client is a duplicate from another.
                            deal = job_notification();
                        }
                        due.emplace_back(index, std::vector<Reply>{*deal});
                    }
                }
            }
        }
    }
    for (auto& [connection, replies] : due) {
        send_later(connection, std::move(replies));
    }
}

ProtocolPool::ProtocolPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

velmora_runtime::Result<std::unique_ptr<ProtocolPool>> ProtocolPool::start(
    ProtocolOptions options) {
    auto state = std::make_shared<State>(std::move(options));
    Options transport = state->options.transport;
    // The hooks hold a plain pointer because the state owns the pool that owns them; a shared_ptr
    // here would form a cycle and keep the state alive for good.
    State* raw = state.get();
    transport.hooks.on_connect = [raw](Session& session) {
        std::lock_guard lock(raw->mutex);
        raw->connections[session.index()] = State::Connection{};
        raw->latest = session.index();
        ++raw->summary.connections;
    };
    transport.hooks.on_text = [raw](Session& session, const std::string& text) {
        // on_text has released the mutex by the time deliver starts, which deliver needs in order
        // to lock it for each entry.
        raw->deliver(session, raw->on_text(session.index(), text));
    };
    transport.hooks.on_close = [raw](Session& session) {
        std::lock_guard lock(raw->mutex);
        raw->connections.erase(session.index());
    };
    auto pool = TestPool::start(std::move(transport));
    // No ticker runs yet, so returning here leaves no thread to join.
    if (!pool) {
        return std::unexpected(pool.error());
    }
    raw->pool = std::move(*pool);
    // Started only once pool is set, because tick reaches it through send_later. The hooks may run
    // earlier, as they work through the Session they are given.
    raw->ticker = std::thread([raw] {
        std::unique_lock lock(raw->mutex);
        while (!raw->stopping) {
            // There is no predicate: a timeout, a logged event or a spurious wake-up just leads to
            // one more tick. The lock is dropped around tick, which takes it itself, and held
            // again when stopping is read.
            raw->changed.wait_for(lock, TICK);
            lock.unlock();
            raw->tick();
            lock.lock();
        }
    });
    return std::unique_ptr<ProtocolPool>(new ProtocolPool(std::move(state)));
}

ProtocolPool::~ProtocolPool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    // The ticker goes first because it still posts to the pool. The pool must then be reset by
    // hand: left to member destruction it would outlive the mutex and maps, which are declared
    // after it, while its hooks could still use them.
    state_->ticker.join();
    // Joins the pool's thread, the last user of the hooks that point into the state.
    state_->pool.reset();
}

TestPool& ProtocolPool::transport() {
    return *state_->pool;
}

std::string ProtocolPool::url(std::string_view target) const {
    return state_->pool->url(target);
}

void ProtocolPool::set_subscribe_answer(SubscribeAnswer answer) {
    // Like the other setters, this takes effect with the next request handled; answers already
    // built stay as they are.
    std::lock_guard lock(state_->mutex);
    state_->options.subscribe = answer;
}

void ProtocolPool::set_job_answer(JobAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->options.job_answer = answer;
}

void ProtocolPool::set_share_answer(ShareAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->options.share_answer = answer;
}

void ProtocolPool::set_job(const JobTemplate& job) {
    std::lock_guard lock(state_->mutex);
    state_->options.job = job;
}

std::string ProtocolPool::deal_job() {
    std::string id;
    State::Reply deal;
    std::size_t connection = 0;
    {
        std::lock_guard lock(state_->mutex);
        // Empty only while no client has ever connected. The latest connection need not be
        // subscribed, and if it has closed, the job is still remembered and its id returned,
        // though nothing is sent.
        if (!state_->latest) {
            return "";
        }
        connection = *state_->latest;
        json job = state_->fresh_job();
        // Read back from the job, since with hostile text on the id is longer than its "job-N"
        // start.
        id = job["id"].get<std::string>();
        deal = State::notice("mining.notify", std::move(job), true);
    }
    state_->send_later(connection, {std::move(deal)});
    return id;
}

void ProtocolPool::pause(const json& reason) {
    state_->notify_latest("mining.pause", reason);
}

void ProtocolPool::cancel(const json& reason) {
    state_->notify_latest("mining.cancel", reason);
}

std::optional<JobTemplate> ProtocolPool::dealt_job(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->jobs.find(id);
    // Holds for an id that was not dealt and also for one evicted under the jobs limit.
    if (found == state_->jobs.end()) {
        return std::nullopt;
    }
    return found->second.job;
}

Log ProtocolPool::log() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy made under the lock, so the caller's log stands still while the pool goes on.
    return state_->log;
}

Summary ProtocolPool::summary() const {
    std::lock_guard lock(state_->mutex);
    return state_->summary;
}

bool ProtocolPool::wait_for(const std::function<bool(const Log&)>& done,
                            std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // The predicate runs with the mutex held, so it must judge by the Log it is given and not call
    // log() or summary(). It is checked at once and again after each logged event or share; at the
    // time limit, the result is what it says then. The limit runs in real time, even with a
    // virtual clock.
    return state_->changed.wait_for(lock, limit, [&] { return done(state_->log); });
}

}  // namespace velmora_testpool
