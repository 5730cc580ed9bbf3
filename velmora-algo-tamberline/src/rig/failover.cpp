#include "rig/failover.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "protocol/json.hpp"
#include "rig/conversation.hpp"
#include "rig/messages.hpp"
#include "transport/connection.hpp"

namespace velmora_algo_tamberline::rig {

// A subscription to the primary on a thread of its own: connect, subscribe, wait for the answer,
// close. The conversation's own connection is never touched by it.
class PrimaryProbe {
  public:
    enum class Outcome { running, answered, failed };

    PrimaryProbe(const std::string& url, transport::Endpoints& book, std::string subscription,
                 std::vector<std::uint64_t> gpus)
        : thread_(
              [this, url, &book, subscription = std::move(subscription), gpus = std::move(gpus)] {
                  outcome_.store(try_primary(url, book, subscription, gpus) ? Outcome::answered
                                                                            : Outcome::failed);
              }) {}

    ~PrimaryProbe() {
        abandon_.store(true);
        thread_.join();
    }
    PrimaryProbe(const PrimaryProbe&) = delete;
    PrimaryProbe& operator=(const PrimaryProbe&) = delete;

    Outcome outcome() const { return outcome_.load(); }

  private:
    bool try_primary(const std::string& url, transport::Endpoints& book,
                     const std::string& subscription, std::span<const std::uint64_t> gpus) {
        auto connected = book.connect(url, abandon_);
        if (!connected) {
            return false;
        }
        transport::Connection& connection = connected->connection;
        if (!transport::send(connection, subscription)) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + ACKNOWLEDGMENT_TIMEOUT;
        bool answered = false;
        while (!abandon_.load() && std::chrono::steady_clock::now() < deadline) {
            auto incoming = transport::read(connection);
            if (!incoming || incoming->kind == transport::IncomingKind::close) {
                return false;
            }
            if (incoming->kind == transport::IncomingKind::would_block) {
                std::this_thread::sleep_for(TRIAL_WAIT);
                continue;
            }
            if (incoming->kind != transport::IncomingKind::text) {
                continue;
            }
            const auto message = protocol::parse_json(incoming->text);
            if (!message) {
                return false;
            }
            const Recognised kind = recognise(*message);
            if (const auto* response = std::get_if<Response>(&kind);
                response != nullptr && response->id == SUBSCRIBE_ID) {
                answered = subscription_accepted(*message, gpus);
                break;
            }
        }
        transport::close(connection);
        return answered;
    }

    static constexpr std::chrono::milliseconds TRIAL_WAIT{10};

    std::atomic<bool> abandon_{false};
    std::atomic<Outcome> outcome_{Outcome::running};
    std::thread thread_;  // last: starts once everything it uses exists
};

Failover::Failover(std::vector<std::string> urls, std::uint32_t failover_after,
                   std::chrono::seconds primary_retry, const MakeEndpoints& make_endpoints)
    : failover_after_(failover_after), primary_retry_(primary_retry) {
    for (auto& url : urls) {
        pools_.push_back(PoolSlot{std::move(url), make_endpoints()});
    }
}

Failover::~Failover() {
    abandon();
}

std::vector<std::string> Failover::urls() const {
    std::vector<std::string> out;
    for (const auto& pool : pools_) {
        out.push_back(pool.url);
    }
    return out;
}

std::optional<std::string> Failover::attempt_ended(bool subscribed, velmora_runtime::Instant now) {
    PoolSlot& pool = active();
    if (subscribed) {
        pool.failed = 0;
        return std::nullopt;
    }
    ++pool.failed;
    if (pools_.size() < 2 || pool.failed < failover_after_) {
        return std::nullopt;
    }
    const std::uint32_t attempts = pool.failed;
    pool.failed = 0;
    const std::string& from = pool.url;
    active_ = (active_ + 1) % pools_.size();
    if (active_ != 0) {
        next_trial_ = now + primary_retry_;
    }
    return fmt::format("pool: {} failed {} attempts in a row; moving to {}\n", from, attempts,
                       active().url);
}

bool Failover::primary_answered(velmora_runtime::Instant now, const std::string& subscription,
                                std::span<const std::uint64_t> gpus) {
    if (active_ == 0) {
        return false;
    }
    if (probe_) {
        const auto outcome = probe_->outcome();
        if (outcome == PrimaryProbe::Outcome::running) {
            return false;
        }
        probe_.reset();
        next_trial_ = now + primary_retry_;
        return outcome == PrimaryProbe::Outcome::answered;
    }
    if (!next_trial_) {
        next_trial_ = now + primary_retry_;
    }
    if (now >= *next_trial_) {
        probe_ = std::make_unique<PrimaryProbe>(
            pools_.front().url, *pools_.front().endpoints, subscription,
            std::vector<std::uint64_t>(gpus.begin(), gpus.end()));
    }
    return false;
}

std::string Failover::return_to_primary() {
    abandon();
    active_ = 0;
    next_trial_.reset();
    pools_.front().failed = 0;
    return fmt::format("pool: the primary pool {} answers again; returning to it\n",
                       pools_.front().url);
}

void Failover::abandon() {
    probe_.reset();
}

}  // namespace velmora_algo_tamberline::rig
