#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testpool/encoding.hpp"
#include "testpool/hostile.hpp"
#include "testpool/job.hpp"
#include "testpool/pool.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_testpool {

using Instant = std::chrono::steady_clock::time_point;

// How the pool answers a subscription. The wrong answers each break one rule of the check a
// miner makes; `withhold` never answers.
enum class SubscribeAnswer {
    correct,          // "tamberline-pool/2", "equal-v1", the gpus as received
    other_protocol,   // "tamberline-pool/1"
    other_partition,  // "interleaved-v1"
    reordered_gpus,   // the gpus received, reversed
    float_gpus,       // the gpus received, as JSON floats (0.0, 2.0)
    // "protocol" is HOSTILE_TEXT_BYTES of hostile_text: a failing answer that a miner prints
    // whole.
    hostile_protocol,
    withhold,
};

// How the pool answers "mining.get_job": a fresh job, an error (ProtocolOptions::hostile_text
// says which text), or never.
enum class JobAnswer { job, error, withhold };

// How the pool answers "mining.submit", always after verifying the share: with the verdict,
// never, or rejected whatever the verdict (the log keeps the true one), with the verdict's
// reason, or "share refused" for a good share, as the "error".
enum class ShareAnswer { verify, withhold, reject };

enum class Verdict { accepted, candidate, rejected };

// One received "mining.submit" and what the pool made of it.
struct ShareRecord {
    std::size_t connection = 0;  // the connection's number (Session::index)
    std::uint64_t id = 0;
    std::optional<std::uint64_t> gpu;  // "params"."gpu", when an integer
    std::string job_id;
    std::string nonce;  // as received
    Verdict verdict = Verdict::rejected;
    std::string error;  // why it was rejected
    Instant at;
};

// How much of the past the protocol keeps, so that a pool that runs for hours stays bounded.
// The defaults hold everything a test of a few minutes reads.
struct LogLimits {
    std::size_t events = 16384;  // Log::events, the most recent
    std::size_t shares = 16384;  // Log::shares, the most recent
    // Dealt jobs remembered for verifying shares, the most recent; a share of an older one is
    // rejected as "unknown job".
    std::size_t jobs = 1024;
    // Submitted nonces remembered for finding duplicates, the most recent over all jobs.
    std::size_t nonces = 1 << 16;
};

struct ProtocolOptions {
    Options transport;  // host, port, tls, clock, wire shape and record limits; not the hooks
    JobTemplate job = default_job();
    SubscribeAnswer subscribe = SubscribeAnswer::correct;
    bool job_on_subscribe = true;  // deal a job right after a correct subscription answer
    JobAnswer job_answer = JobAnswer::job;
    ShareAnswer share_answer = ShareAnswer::verify;
    // Share answers leave this long after the share arrived, by the pool's clock.
    std::chrono::nanoseconds answer_delay{0};
    // A fresh job to every subscribed connection this often, by the pool's clock; 0: never.
    std::chrono::nanoseconds job_cadence{0};
    // From the first job a connection is dealt on, a flood (see Flood) fills every pause in
    // the pool's writing to it, while the pool keeps answering and verifying. The messages are
    // counted in Summary::flood_messages, not logged.
    Flood flood = Flood::none;
    // Every answer is preceded by copies of it carrying ids the miner never sent
    // (unknown_ids), each logged as sent with that id.
    bool unknown_ids = false;
    // Control, escape and bidi characters (hostile_text) in every text a miner may print: job
    // ids ("job-N " and such text, JOB_ID_MAX bytes in all), the "error" of job answers and of
    // rejected shares (the plain text, then HOSTILE_TEXT_BYTES of it) and an extra "message"
    // member of the subscription answer; and after the first job of each connection a
    // "mining.pause" whose reason is such a string, a "mining.cancel" whose reason is an object
    // with such a key and value, and a fresh job.
    bool hostile_text = false;
    LogLimits limits;
    // Told of every verified share, on the pool's thread with its lock held: it must not call
    // back into the pool.
    std::function<void(const ShareRecord&)> on_share;
};

// One text message received or sent by the pool, in the order the pool's thread saw them.
struct Event {
    enum class Kind { received, sent };
    Kind kind = Kind::received;
    std::size_t connection = 0;       // the connection's number (Session::index)
    std::optional<std::uint64_t> id;  // a request's id, or the id an answer repeats
    std::string method;               // a request's or a notification's; empty for an answer
    std::string text;
    Instant at;
};

// The recent past, as LogLimits bounds it; Summary counts everything.
struct Log {
    std::deque<Event> events;
    std::deque<ShareRecord> shares;
    std::size_t events_dropped = 0;  // earlier events no longer kept
    std::size_t shares_dropped = 0;  // earlier shares no longer kept
};

struct Summary {
    std::size_t connections = 0;
    std::size_t shares = 0;    // received, whatever the verdict
    std::size_t accepted = 0;  // candidates included
    std::size_t candidates = 0;
    std::size_t rejected = 0;
    std::size_t flood_messages = 0;
    std::map<std::uint64_t, std::size_t> accepted_by_gpu;
};

// The test pool speaking the miner's pool protocol: answers the subscription, deals jobs (on
// subscription, on request, on a cadence or when asked), verifies each submitted nonce on its
// own (its own hex decoding, OpenSSL's SHA-256, its own comparison) against the job's range
// and targets and answers accepted, candidate (below the block target) or rejected, and can
// be told to misbehave: wrong answers, none, floods, answers for unknown ids, hostile text,
// and through the transport misshapen frames. Every message in and out is logged, except
// flood messages. Public calls may be made from any thread.
class ProtocolPool {
  public:
    static velmora_runtime::Result<std::unique_ptr<ProtocolPool>> start(ProtocolOptions options);
    ~ProtocolPool();

    ProtocolPool(const ProtocolPool&) = delete;
    ProtocolPool& operator=(const ProtocolPool&) = delete;

    // The WebSocket layer: url, admission, raw frames (send_text, ping, close, drop), record.
    TestPool& transport();
    std::string url(std::string_view target = "/") const;

    // Settings for what arrives from now on.
    void set_subscribe_answer(SubscribeAnswer answer);
    void set_job_answer(JobAnswer answer);
    void set_share_answer(ShareAnswer answer);
    void set_job(const JobTemplate& job);

    // Sends a fresh job in "mining.notify" to the latest connection; returns its id.
    std::string deal_job();
    // "mining.pause" / "mining.cancel" with {"reason": reason} to the latest connection.
    void pause(const nlohmann::json& reason);
    void cancel(const nlohmann::json& reason);

    // The template of a dealt job the pool still remembers (LogLimits::jobs).
    std::optional<JobTemplate> dealt_job(const std::string& id) const;

    Log log() const;
    Summary summary() const;
    // Waits until `done` holds for the log or `limit` passes; returns whether it held.
    bool wait_for(const std::function<bool(const Log&)>& done,
                  std::chrono::milliseconds limit) const;

    struct State;

  private:
    explicit ProtocolPool(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace velmora_testpool
