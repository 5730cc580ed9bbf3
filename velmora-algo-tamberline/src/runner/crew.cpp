#include "runner/crew.hpp"

#include <utility>

namespace velmora_algo_tamberline::runner {

namespace {

// How often a stopping run looks at the threads it waits for.
constexpr std::chrono::milliseconds JOIN_POLL{10};
// What a worker in an overdue device wait still gets once the run stops: a GPU that answers
// just then ends its worker as usual; one that fell off the bus costs no more than this.
constexpr std::chrono::milliseconds OVERDUE_GRACE{500};

}  // namespace

Crew::Crew(std::shared_ptr<rig::Hub> hub, std::shared_ptr<std::atomic<bool>> stop,
           Watchdog& watchdog, velmora_runtime::Clock& clock)
    : hub_(std::move(hub)), stop_(std::move(stop)), watchdog_(watchdog), clock_(clock) {}

Crew::~Crew() {
    static_cast<void>(disband());
}

void Crew::add(const Start& start, std::function<void()> body, Role role) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = start([ended, body = std::move(body)] {
        body();
        ended->store(true);
    });
    members_.push_back(Member{std::move(thread), std::move(ended), role});
    watched_ = watched_ || role.kind == Role::Kind::watchdog;
}

bool Crew::given_up(const Member& member, velmora_runtime::Duration stopping_for) const {
    if (member.role.kind == Role::Kind::worker && watchdog_.overdue(member.role.lane) &&
        stopping_for > OVERDUE_GRACE) {
        return true;
    }
    return stopping_for > watchdog_.limit();
}

std::vector<Role> Crew::disband() {
    std::vector<Role> left_behind;
    if (disbanded_) {
        return left_behind;
    }
    disbanded_ = true;
    stop_->store(true, std::memory_order_relaxed);
    hub_->withdraw(status::LossReason::discarded_at_stop);
    const auto stopped_at = watchdog_.running();
    for (;;) {
        bool waiting = false;
        for (Member& member : members_) {
            if (member.done || member.role.kind == Role::Kind::watchdog) {
                continue;
            }
            if (member.ended->load()) {
                member.thread.join();
                member.done = true;
            } else if (!given_up(member, watchdog_.running() - stopped_at)) {
                waiting = true;
            }
        }
        if (!waiting) {
            break;
        }
        clock_.sleep_for(JOIN_POLL);
        if (!watched_) {
            // Its thread never started: the time that bounds the wait is kept from here.
            static_cast<void>(watchdog_.look(clock_.now()));
        }
    }
    for (Member& member : members_) {
        if (!member.done && member.role.kind != Role::Kind::watchdog) {
            member.thread.detach();
            member.done = true;
            left_behind.push_back(member.role);
        }
    }
    // Nothing waits on the watchdog any more; it ends within one look.
    watchdog_.finish();
    for (Member& member : members_) {
        if (!member.done) {
            member.thread.join();
            member.done = true;
        }
    }
    return left_behind;
}

}  // namespace velmora_algo_tamberline::runner
