#include "testpool/protocol.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "protocol/decoders.hpp"
#include "protocol/job.hpp"
#include "protocol/submit.hpp"

namespace velmora_testpool {

namespace {

namespace protocol = velmora_algo_tamberline::protocol;
using nlohmann::json;

constexpr std::string_view ALGORITHM = "sha256-packed-address-u256-bytes32";
// How often the ticker looks for delayed answers and due jobs, in real time.
constexpr std::chrono::milliseconds TICK{1};

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out = "0x";
    for (std::uint8_t byte : bytes) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
    }
    return out;
}

// A number whose top `zero_bits` bits are clear and all others set.
Uint256 below_power(unsigned zero_bits) {
    Uint256 value{};
    for (unsigned bit = 0; bit < 256 - zero_bits; ++bit) {
        value[31 - bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
    }
    return value;
}

json job_object(const JobTemplate& job, const std::string& id) {
    return json{{"algorithm", ALGORITHM},
                {"challenge", hex(job.challenge)},
                {"clean_jobs", true},
                {"id", id},
                {"miner", hex(job.miner)},
                {"nonceEnd", protocol::to_hex(job.nonce_end)},
                {"nonceStart", protocol::to_hex(job.nonce_start)},
                {"shareTarget", protocol::to_hex(job.share_target)},
                {"strictLessThan", true},
                {"target", protocol::to_hex(job.target)}};
}

const json& member(const json& value, const char* key) {
    static const json null_value;
    if (!value.is_object()) {
        return null_value;
    }
    const auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

// "0x" and 64 lower-case hex digits: the only nonce form a miner sends.
bool canonical_hex(std::string_view text) {
    return text.size() == 66 && text.starts_with("0x") &&
           std::all_of(text.begin() + 2, text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::uint64_t> unsigned_integer(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    return std::nullopt;
}

}  // namespace

JobTemplate default_job() {
    JobTemplate job;
    for (std::size_t i = 0; i < job.miner.size(); ++i) {
        job.miner[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    for (std::size_t i = 0; i < job.challenge.size(); ++i) {
        job.challenge[i] = static_cast<std::uint8_t>(0x31 * (i + 1));
    }
    job.share_target = below_power(20);
    job.target = below_power(28);
    std::fill(job.nonce_end.begin() + 24, job.nonce_end.end(), std::uint8_t{0xFF});
    return job;
}

struct ProtocolPool::State {
    // A share answer waiting for its time.
    struct Delayed {
        std::size_t connection;
        Instant due;
        std::uint64_t id;
        std::string text;
    };
    struct Connection {
        bool open = true;
        bool subscribed = false;
    };

    explicit State(ProtocolOptions options_) : options(std::move(options_)) {}

    Instant now() const {
        return options.transport.clock ? options.transport.clock()
                                       : std::chrono::steady_clock::now();
    }

    // Logs an event; the caller holds `mutex`.
    void note(Event::Kind kind, std::size_t connection, std::optional<std::uint64_t> id,
              std::string method, std::string text) {
        log.events.push_back(
            Event{kind, connection, id, std::move(method), std::move(text), now()});
        changed.notify_all();
    }

    // A fresh job from the template, remembered for verifying shares. Caller holds `mutex`.
    json fresh_job() {
        const std::string id = fmt::format("job-{}", next_job++);
        json object = job_object(options.job, id);
        if (auto parsed = protocol::Job::parse(object)) {
            jobs.emplace(id, std::move(*parsed));
        }
        return object;
    }

    // Sends `text` on the pool's thread, logging it there so the log keeps the wire order.
    void send_later(std::size_t connection, std::optional<std::uint64_t> id, std::string method,
                    std::string text) {
        pool->with_session(connection, [this, connection, id, method = std::move(method),
                                        text = std::move(text)](Session& session) {
            {
                std::lock_guard lock(mutex);
                note(Event::Kind::sent, connection, id, method, text);
            }
            session.send_text(text);
        });
    }

    // A notification with {"reason": reason} to the latest connection, if any.
    void notify_latest(const std::string& method, const json& reason) {
        std::size_t connection = 0;
        {
            std::lock_guard lock(mutex);
            if (connections.empty()) {
                return;
            }
            connection = connections.rbegin()->first;
        }
        send_later(connection, std::nullopt, method,
                   json{{"method", method}, {"params", {{"reason", reason}}}}.dump());
    }

    struct Reply {
        std::optional<std::uint64_t> id;
        std::string method;
        std::string text;
    };

    std::vector<Reply> on_text(std::size_t connection, const std::string& text);
    std::optional<Reply> on_subscribe(std::size_t connection, const json& message,
                                      std::uint64_t id);
    std::optional<Reply> on_submit(std::size_t connection, const json& message, std::uint64_t id);
    void tick();

    ProtocolOptions options;  // settings guarded by mutex
    // Set before any connection is accepted; reset (its thread joined) before the state goes.
    std::unique_ptr<TestPool> pool;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Log log;                                         // guarded by mutex
    std::map<std::string, protocol::Job> jobs;       // guarded by mutex
    std::set<std::pair<std::string, Uint256>> seen;  // guarded by mutex
    std::map<std::size_t, Connection> connections;   // guarded by mutex
    std::deque<Delayed> delayed;                     // guarded by mutex
    Summary summary;                                 // guarded by mutex
    std::uint64_t next_job = 1;                      // guarded by mutex
    std::uint64_t next_candidate = 1;                // guarded by mutex
    std::optional<Instant> last_cadence;             // guarded by mutex
    bool stopping = false;                           // guarded by mutex

    std::thread ticker;
};

std::vector<ProtocolPool::State::Reply> ProtocolPool::State::on_text(std::size_t connection,
                                                                     const std::string& text) {
    std::lock_guard lock(mutex);
    const json message = json::parse(text, nullptr, false);
    const std::optional<std::uint64_t> id = unsigned_integer(member(message, "id"));
    const json& method_member = member(message, "method");
    const std::string method = method_member.is_string() ? method_member.get<std::string>() : "";
    note(Event::Kind::received, connection, id, method, text);
    std::vector<Reply> replies;
    if (!id) {
        return replies;
    }
    if (method == "mining.subscribe") {
        if (auto reply = on_subscribe(connection, message, *id)) {
            replies.push_back(std::move(*reply));
            if (connections[connection].subscribed && options.job_on_subscribe) {
                replies.push_back(
                    Reply{std::nullopt, "mining.notify",
                          json{{"method", "mining.notify"}, {"params", fresh_job()}}.dump()});
            }
        }
    } else if (method == "mining.get_job") {
        switch (options.job_answer) {
            case JobAnswer::job:
                replies.push_back(
                    Reply{*id, "",
                          json{{"error", nullptr}, {"id", *id}, {"result", fresh_job()}}.dump()});
                break;
            case JobAnswer::error:
                replies.push_back(Reply{
                    *id, "",
                    json{{"error", "no job available"}, {"id", *id}, {"result", nullptr}}.dump()});
                break;
            case JobAnswer::withhold:
                break;
        }
    } else if (method == "mining.submit") {
        if (auto reply = on_submit(connection, message, *id)) {
            replies.push_back(std::move(*reply));
        }
    }
    for (const auto& reply : replies) {
        note(Event::Kind::sent, connection, reply.id, reply.method, reply.text);
    }
    return replies;
}

std::optional<ProtocolPool::State::Reply> ProtocolPool::State::on_subscribe(std::size_t connection,
                                                                            const json& message,
                                                                            std::uint64_t id) {
    json gpus = member(member(message, "params"), "gpus");
    if (!gpus.is_array()) {
        gpus = json::array();
    }
    json result = {
        {"gpus", gpus}, {"noncePartition", "equal-v1"}, {"protocol", "tamberline-pool/2"}};
    switch (options.subscribe) {
        case SubscribeAnswer::correct:
            connections[connection].subscribed = true;
            break;
        case SubscribeAnswer::other_protocol:
            result["protocol"] = "tamberline-pool/1";
            break;
        case SubscribeAnswer::other_partition:
            result["noncePartition"] = "interleaved-v1";
            break;
        case SubscribeAnswer::reordered_gpus:
            std::reverse(result["gpus"].begin(), result["gpus"].end());
            break;
        case SubscribeAnswer::float_gpus:
            for (auto& gpu : result["gpus"]) {
                if (gpu.is_number()) {
                    gpu = gpu.get<double>();
                }
            }
            break;
        case SubscribeAnswer::withhold:
            return std::nullopt;
    }
    return Reply{id, "", json{{"error", nullptr}, {"id", id}, {"result", result}}.dump()};
}

std::optional<ProtocolPool::State::Reply> ProtocolPool::State::on_submit(std::size_t connection,
                                                                         const json& message,
                                                                         std::uint64_t id) {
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
    const auto nonce = protocol::uint(share.nonce);
    std::optional<std::string> refusal;
    if (job == jobs.end()) {
        refusal = "unknown job";
    } else if (!nonce || !canonical_hex(share.nonce)) {
        refusal = "invalid nonce";
    } else if (*nonce < job->second.nonce_start || job->second.nonce_end < *nonce) {
        refusal = "nonce out of range";
    } else if (!seen.emplace(share.job_id, *nonce).second) {
        refusal = "duplicate share";
    } else {
        const auto digest = protocol::Job::hash(job->second, *nonce);
        if (!protocol::below(digest, job->second.share_target)) {
            refusal = "low difficulty share";
        } else {
            share.verdict = protocol::below(digest, job->second.target) ? Verdict::candidate
                                                                        : Verdict::accepted;
        }
    }
    json answer;
    if (refusal) {
        share.verdict = Verdict::rejected;
        share.error = *refusal;
        ++summary.rejected;
        answer = {{"error", *refusal}, {"id", id}, {"result", {{"accepted", false}}}};
    } else {
        ++summary.accepted;
        ++summary.accepted_by_gpu[share.gpu.value_or(0)];
        json candidate = nullptr;
        if (share.verdict == Verdict::candidate) {
            ++summary.candidates;
            candidate = fmt::format("candidate-{}", next_candidate++);
        }
        answer = {{"error", nullptr},
                  {"id", id},
                  {"result", {{"accepted", true}, {"candidateId", candidate}}}};
    }
    if (options.on_share) {
        options.on_share(share);
    }
    log.shares.push_back(std::move(share));
    changed.notify_all();
    if (options.share_answer == ShareAnswer::withhold) {
        return std::nullopt;
    }
    if (options.answer_delay.count() > 0) {
        delayed.push_back(Delayed{connection, now() + options.answer_delay, id, answer.dump()});
        return std::nullopt;
    }
    return Reply{id, "", answer.dump()};
}

void ProtocolPool::State::tick() {
    std::vector<Delayed> due;
    std::vector<std::pair<std::size_t, std::string>> deals;
    {
        std::lock_guard lock(mutex);
        const Instant at = now();
        // Answers leave in arrival order: one whose time has come waits for those before it.
        while (!delayed.empty() && delayed.front().due <= at) {
            due.push_back(std::move(delayed.front()));
            delayed.pop_front();
        }
        if (options.job_cadence.count() > 0) {
            if (!last_cadence) {
                last_cadence = at;
            } else if (at - *last_cadence >= options.job_cadence) {
                last_cadence = at;
                std::string text;
                for (const auto& [index, connection] : connections) {
                    if (connection.open && connection.subscribed) {
                        if (text.empty()) {
                            text =
                                json{{"method", "mining.notify"}, {"params", fresh_job()}}.dump();
                        }
                        deals.emplace_back(index, text);
                    }
                }
            }
        }
    }
    for (auto& answer : due) {
        send_later(answer.connection, answer.id, "", std::move(answer.text));
    }
    for (auto& [connection, text] : deals) {
        send_later(connection, std::nullopt, "mining.notify", std::move(text));
    }
}

ProtocolPool::ProtocolPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

velmora_runtime::Result<std::unique_ptr<ProtocolPool>> ProtocolPool::start(
    ProtocolOptions options) {
    auto state = std::make_shared<State>(std::move(options));
    Options transport = state->options.transport;
    State* raw = state.get();
    transport.hooks.on_connect = [raw](Session& session) {
        std::lock_guard lock(raw->mutex);
        raw->connections[session.index()] = State::Connection{};
        ++raw->summary.connections;
    };
    transport.hooks.on_text = [raw](Session& session, const std::string& text) {
        for (auto& reply : raw->on_text(session.index(), text)) {
            session.send_text(std::move(reply.text));
        }
    };
    transport.hooks.on_close = [raw](Session& session) {
        std::lock_guard lock(raw->mutex);
        raw->connections[session.index()].open = false;
    };
    auto pool = TestPool::start(std::move(transport));
    if (!pool) {
        return std::unexpected(pool.error());
    }
    raw->pool = std::move(*pool);
    raw->ticker = std::thread([raw] {
        std::unique_lock lock(raw->mutex);
        while (!raw->stopping) {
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
    std::string text;
    std::size_t connection = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->connections.empty()) {
            return "";
        }
        connection = state_->connections.rbegin()->first;
        json job = state_->fresh_job();
        id = job["id"].get<std::string>();
        text = json{{"method", "mining.notify"}, {"params", std::move(job)}}.dump();
    }
    state_->send_later(connection, std::nullopt, "mining.notify", std::move(text));
    return id;
}

void ProtocolPool::pause(const json& reason) {
    state_->notify_latest("mining.pause", reason);
}

void ProtocolPool::cancel(const json& reason) {
    state_->notify_latest("mining.cancel", reason);
}

Log ProtocolPool::log() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

Summary ProtocolPool::summary() const {
    std::lock_guard lock(state_->mutex);
    return state_->summary;
}

bool ProtocolPool::wait_for(const std::function<bool(const Log&)>& done,
                            std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return done(state_->log); });
}

}  // namespace velmora_testpool
