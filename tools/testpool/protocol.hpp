#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/uint256.hpp"
#include "testpool/pool.hpp"
#include "velmora_runtime/error.hpp"

namespace velmora_testpool {

using Instant = std::chrono::steady_clock::time_point;
using Uint256 = velmora_algo_tamberline::protocol::Uint256;

// How the pool answers a subscription. The wrong answers each break one rule of the check a
// miner makes; `withhold` never answers.
enum class SubscribeAnswer {
    correct,          // "tamberline-pool/2", "equal-v1", the gpus as received
    other_protocol,   // "tamberline-pool/1"
    other_partition,  // "interleaved-v1"
    reordered_gpus,   // the gpus received, reversed
    float_gpus,       // the gpus received, as JSON floats (0.0, 2.0)
    withhold,
};

// How the pool answers "mining.get_job": a fresh job, the error "no job available", or never.
enum class JobAnswer { job, error, withhold };

// How the pool answers "mining.submit": after verifying it, or never (it still verifies).
enum class ShareAnswer { verify, withhold };

// What every dealt job holds; each deal gets a fresh id "job-1", "job-2", ...
struct JobTemplate {
    std::array<std::uint8_t, 20> miner{};
    std::array<std::uint8_t, 32> challenge{};
    Uint256 target{};        // block target
    Uint256 share_target{};  // share target, at least `target`
    Uint256 nonce_start{};
    Uint256 nonce_end{};
};

// One share in 2^20 hashes, one block candidate in 2^28, nonces 0 to 2^64 - 1.
JobTemplate default_job();

enum class Verdict { accepted, candidate, rejected };

// One received "mining.submit" and what the pool made of it.
struct ShareRecord {
    std::size_t connection = 0;  // position in Record::connections
    std::uint64_t id = 0;
    std::optional<std::uint64_t> gpu;  // "params"."gpu", when an integer
    std::string job_id;
    std::string nonce;  // as received
    Verdict verdict = Verdict::rejected;
    std::string error;  // why it was rejected
    Instant at;
};

struct ProtocolOptions {
    Options transport;  // host, port, tls and clock; the hooks are the protocol's own
    JobTemplate job = default_job();
    SubscribeAnswer subscribe = SubscribeAnswer::correct;
    bool job_on_subscribe = true;  // deal a job right after a correct subscription answer
    JobAnswer job_answer = JobAnswer::job;
    ShareAnswer share_answer = ShareAnswer::verify;
    // Share answers leave this long after the share arrived, by the pool's clock.
    std::chrono::nanoseconds answer_delay{0};
    // A fresh job to every subscribed connection this often, by the pool's clock; 0: never.
    std::chrono::nanoseconds job_cadence{0};
    // Told of every verified share, on the pool's thread with its lock held: it must not call
    // back into the pool.
    std::function<void(const ShareRecord&)> on_share;
};

// One text message received or sent by the pool, in the order the pool's thread saw them.
struct Event {
    enum class Kind { received, sent };
    Kind kind = Kind::received;
    std::size_t connection = 0;
    std::optional<std::uint64_t> id;  // a request's id, or the id an answer repeats
    std::string method;               // a request's or a notification's; empty for an answer
    std::string text;
    Instant at;
};

struct Log {
    std::vector<Event> events;
    std::vector<ShareRecord> shares;
};

struct Summary {
    std::size_t connections = 0;
    std::size_t accepted = 0;  // candidates included
    std::size_t candidates = 0;
    std::size_t rejected = 0;
    std::map<std::uint64_t, std::size_t> accepted_by_gpu;
};

// The test pool speaking the miner's pool protocol: answers the subscription, deals jobs (on
// subscription, on request, on a cadence or when asked), verifies each submitted nonce against
// its job's range and share target with the CPU hash and answers accepted, candidate (below the
// block target) or rejected, and can be told to misbehave. Every message in and out is logged.
// Public calls may be made from any thread.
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
