/*
 * Chooses which configured pool the conversation uses, and tests the primary in the background
 * while a backup is in use. The caller reports how each attempt ended and then asks whether to
 * move on. On a backup, repeated calls to primary_answered start a probe thread when one is due
 * and later collect its verdict, after which the caller can go back. Every change of the active
 * pool goes through switch_to, which first stops and joins a running probe. The failover state has
 * no lock; the probe thread hands back its verdict through an atomic.
 */
#include "rig/failover.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "protocol/json.hpp"
#include "rig/conversation.hpp"
#include "rig/messages.hpp"
#include "transport/connection.hpp"
#include "transport/url.hpp"

namespace velmora_algo_tamberline::rig {

// A trial of the primary on a thread of its own: connect, subscribe, ask for a job, wait for it,
// close. The conversation's own connection is never touched by it.
class PrimaryProbe {
  public:
    enum class Outcome { running, answered, failed };

    // The thread gets its own copies of the URL, subscription and lane list, but only a reference
    // to `book`, so the address book must outlive the probe.
    PrimaryProbe(const std::string& url, transport::Endpoints& book, std::string subscription,
                 std::vector<std::uint64_t> gpus)
        : thread_(
              [this, url, &book, subscription = std::move(subscription), gpus = std::move(gpus)] {
                  outcome_.store(try_primary(url, book, subscription, gpus) ? Outcome::answered
                                                                            : Outcome::failed);
              }) {}

    // The flag has to be set before the join; otherwise the join could wait out the whole
    // acknowledgment time-out of a silent pool.
    ~PrimaryProbe() {
        abandon_.store(true);
        thread_.join();
    }
    PrimaryProbe(const PrimaryProbe&) = delete;
    PrimaryProbe& operator=(const PrimaryProbe&) = delete;

    Outcome outcome() const { return outcome_.load(); }

  private:
    // Connects, subscribes and asks for a job: true once the subscription is accepted and a job
    // the miner would mine arrives (dealt unasked or as the answer), within the acknowledgment
    // time-out. A refused subscription, a refused job request, a job the miner refuses or
    // silence make it false. The job is not mined.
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
        // The clock starts once the subscription is sent, so time spent connecting does not count
        // against the pool's answer.
        const auto deadline = std::chrono::steady_clock::now() + ACKNOWLEDGMENT_TIMEOUT;
        // Empty means undecided. Either verdict ends the loop, while a deadline or an abandoned
        // trial leaves it empty, which the final value_or turns into false.
        std::optional<bool> gave_work;
        bool subscribed = false;
        while (!gave_work && !abandon_.load() && std::chrono::steady_clock::now() < deadline) {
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
            if (const auto* notice = std::get_if<Notice>(&kind)) {
                if (notice->kind == Notification::notify) {
                    // A job that arrives before the subscription is accepted settles the trial as
                    // failed, just as it ends a real connection. Other notifications are skipped
                    // without a verdict.
                    gave_work = subscribed && usable_job(member(*message, "params"), gpus.size());
                }
                continue;
            }
            const auto* response = std::get_if<Response>(&kind);
            if (response == nullptr) {
                continue;
            }
            if (response->id == SUBSCRIBE_ID) {
                if (!subscription_accepted(*message, gpus)) {
                    gave_work = false;
                    continue;
                }
                subscribed = true;
                // A pool may deal no job on its own; one request shows whether it has work.
                if (!transport::send(connection,
                                     protocol::compact(get_job_request(TRIAL_JOB_REQUEST_ID)))) {
                    return false;
                }
            } else if (response->id == TRIAL_JOB_REQUEST_ID) {
                gave_work = member(*message, "error").is_null() &&
                            usable_job(member(*message, "result"), gpus.size()).has_value();
            }
        }
        transport::close(connection);
        return gave_work.value_or(false);
    }

    // Must differ from the subscription's id, since the id alone tells the two answers apart.
    static constexpr std::uint64_t TRIAL_JOB_REQUEST_ID = SUBSCRIBE_ID + 1;
    static constexpr std::chrono::milliseconds TRIAL_WAIT{10};

    std::atomic<bool> abandon_{false};
    std::atomic<Outcome> outcome_{Outcome::running};
    std::thread thread_;  // last: starts once everything it uses exists
};

// At least one URL is needed, because active() indexes the list unchecked. The factory is kept so
// that replace can make address books for pools added later.
Failover::Failover(std::vector<std::string> urls, std::uint32_t failover_after,
                   std::chrono::seconds primary_retry, const MakeEndpoints& make_endpoints)
    : failover_after_(failover_after),
      primary_retry_(primary_retry),
      make_endpoints_(make_endpoints) {
    for (auto& url : urls) {
        pools_.push_back(PoolSlot{std::move(url), make_endpoints()});
    }
}

// Defined here because destroying the unique_ptr needs the complete PrimaryProbe, which the header
// only declares.
Failover::~Failover() {
    abandon();
}

std::vector<std::string> Failover::shown_urls() const {
    std::vector<std::string> out;
    for (const auto& pool : pools_) {
        out.push_back(transport::redacted_url(pool.url));
    }
    return out;
}

void Failover::attempt_ended(bool worked) {
    PoolSlot& pool = active();
    pool.failed = worked ? 0 : pool.failed + 1;
}

// With failover_after 3, a pool with two failures stays and the third moves on. From the last of
// three pools, (2 + 1) % 3 gives 0, the primary. A sole pool never moves and its count keeps
// growing.
std::optional<std::string> Failover::move_if_failed(velmora_runtime::Instant now) {
    PoolSlot& pool = active();
    if (pools_.size() < 2 || pool.failed < failover_after_) {
        return std::nullopt;
    }
    const std::uint32_t attempts = pool.failed;
    pool.failed = 0;
    const std::string from = transport::redacted_url(pool.url);
    switch_to((active_ + 1) % pools_.size(), now);
    return fmt::format("pool: {} failed {} attempts in a row; moving to {}\n", from, attempts,
                       transport::redacted_url(active().url));
}

// Clears the operator's choice and the trial time, so a caller that wants either to differ must
// set it afterwards. Only a backup gets a trial time, a full retry interval after the move.
void Failover::switch_to(std::size_t index, velmora_runtime::Instant now) {
    abandon();
    active_ = index;
    chosen_ = false;
    next_trial_.reset();
    if (active_ != 0) {
        next_trial_ = now + primary_retry_;
    }
}

bool Failover::primary_answered(velmora_runtime::Instant now, const std::string& subscription,
                                std::span<const std::uint64_t> gpus) {
    if (active_ == 0 || chosen_) {
        return false;
    }
    // One trial at a time, polled without blocking. A finished verdict is handed out once, and the
    // next interval counts from its collection, not from the trial's start.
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
    // The time is a dummy: switch_to reads it only for a backup.
    switch_to(0, velmora_runtime::Instant{});
    pools_.front().failed = 0;
    return fmt::format("pool: the primary pool {} answers again; returning to it\n",
                       transport::redacted_url(pools_.front().url));
}

std::string Failover::choose(std::size_t index, velmora_runtime::Instant now) {
    const std::string from = transport::redacted_url(active().url);
    // Must come before the next two lines, as it resets chosen_ and schedules a trial for a
    // backup.
    switch_to(index, now);
    chosen_ = true;
    next_trial_.reset();
    active().failed = 0;
    active().attempt = 1;
    return fmt::format("pool: moving from {} to {} as the operator asked\n", from,
                       transport::redacted_url(active().url));
}

void Failover::abandon() {
    probe_.reset();
}

std::pair<std::string, bool> Failover::replace(std::vector<std::string> urls,
                                               std::uint32_t failover_after,
                                               velmora_runtime::Instant now) {
    // A trial holds the old primary's address book.
    abandon();
    // Copied, because the slots holding these strings are moved from or destroyed below.
    const std::string old_primary = pools_.front().url;
    const std::string in_use = active().url;
    std::vector<PoolSlot> next;
    for (auto& url : urls) {
        // A slot already moved into the new list has null endpoints, so a URL listed twice gets a
        // fresh address book the second time.
        const auto kept = std::ranges::find_if(pools_, [&url](const PoolSlot& slot) {
            return slot.endpoints != nullptr && slot.url == url;
        });
        if (kept != pools_.end()) {
            next.push_back(std::move(*kept));
        } else {
            next.push_back(PoolSlot{std::move(url), make_endpoints_()});
        }
    }
    pools_ = std::move(next);
    failover_after_ = failover_after;
    const auto still = std::ranges::find_if(
        pools_, [&in_use](const PoolSlot& slot) { return slot.url == in_use; });
    // Going from A, B, C while on B to A, C, B stays on B, now at index 2. Going to B, A counts as
    // leaving, since the primary changed, even though B was in use.
    const bool leave = pools_.front().url != old_primary || still == pools_.end();
    // Read before switch_to, which clears chosen_.
    const bool operator_choice = chosen_ && !leave;
    switch_to(leave ? 0 : static_cast<std::size_t>(still - pools_.begin()), now);
    // A pool the operator chose and the new list keeps stays their choice: no trials yet.
    if (operator_choice) {
        chosen_ = true;
        next_trial_.reset();
    }
    // When staying, the failure count is kept and is measured against the new failover_after.
    if (leave) {
        pools_.front().failed = 0;
        return {fmt::format("pool: the configuration names a new primary pool; moving to {}\n",
                            transport::redacted_url(pools_.front().url)),
                true};
    }
    return {fmt::format("pool: the configuration changed the pool list; staying on {}\n",
                        transport::redacted_url(active().url)),
            false};
}

}  // namespace velmora_algo_tamberline::rig
