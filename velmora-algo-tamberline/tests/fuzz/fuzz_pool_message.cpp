// Arbitrary pool text through the conversation's message handler, without a socket. The input
// is split at newlines into up to eight messages for one connection, so that sequences (an
// answered subscription, then jobs, pauses and share answers) are reached; between messages the
// time rules and the request choice run too. Invariants of the connection state are checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rig/conversation.hpp"

namespace {

using namespace velmora_algo_tamberline::rig;
using namespace std::chrono_literals;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto hub = Hub::create({0, 2});
    const Console console = Console::discard();
    PoolLines lines;
    const Context context{*hub, (size & 1) != 0, console, lines};
    Instant now{};
    ConnectionState state(now);
    state.pending.emplace(2, PendingRequest{now, GetJob{}});
    state.pending.emplace(3, PendingRequest{now, Share{0}});
    state.pending.emplace(4, PendingRequest{now, Share{1}});
    state.next_id = 5;

    for (int message = 0; message < 8 && !input.empty(); ++message) {
        const std::size_t end = input.find('\n');
        const std::string_view text = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);

        const std::size_t pending = state.pending.size();
        const bool subscribed = state.subscribed;
        const std::uint64_t next_id = state.next_id;
        now += 700ms;
        const auto handled = handle_text(state, context, text, now);
        // An answer removes at most one request; nothing is ever sent from here.
        require(state.pending.size() == pending || state.pending.size() + 1 == pending);
        require(state.next_id == next_id);
        require(!subscribed || state.subscribed);
        require(!state.subscribed || state.pending.count(1) == 0);
        if (!handled) {
            require(!handled.error().message().empty());
            return 0;
        }
        if (!check_connection(state, context, now)) {
            return 0;
        }
        if (const auto request = next_request(state, context, now)) {
            require(state.subscribed && state.next_id == next_id + 1);
            require(state.pending.size() <= PENDING_LIMIT);
            require(state.sent_window.size() <= SEND_WINDOW_LIMIT);
        }
    }
    require(hub->accepted[0].load() <= 1 && hub->accepted[1].load() <= 1);
    return 0;
}
