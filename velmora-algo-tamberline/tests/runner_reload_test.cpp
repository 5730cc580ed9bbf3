// A reload while the pool conversation runs against two test pools: a new primary moves the
// miner to it, a broken file changes nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/file.hpp"
#include "config/settings.hpp"
#include "rig/hub.hpp"
#include "rig/network.hpp"
#include "runner/live_settings.hpp"
#include "runner/mining.hpp"
#include "runner/reloader.hpp"
#include "status/board.hpp"
#include "testpool/protocol.hpp"

namespace velmora_algo_tamberline::runner {
namespace {

using namespace std::chrono_literals;
using velmora_testpool::Event;
using velmora_testpool::ProtocolPool;

constexpr auto PATIENCE = 60s;  // against a hang, not a measure of speed
const std::string WALLET = "0x00000000000000000000000000000000000000a1";

// Aborts when no pool starts, since there is nothing to return. `ADD_FAILURE` records the reason
// first; the `ASSERT` macros cannot be used here because they return without a value.
std::unique_ptr<ProtocolPool> start_pool() {
    auto pool = ProtocolPool::start({});
    if (!pool) {
        ADD_FAILURE() << pool.error().chain();
        std::abort();
    }
    return std::move(*pool);
}

// The port is read from the running pool, so two pools started side by side get different URLs.
std::string url_of(ProtocolPool& pool) {
    return fmt::format("ws://127.0.0.1:{}/mining", pool.transport().port());
}

// Counts since the pool started, over connections: a miner that left and came back would show as
// 2, which is what the checks at the end rely on.
std::size_t subscriptions(const velmora_testpool::Log& log) {
    return static_cast<std::size_t>(std::ranges::count_if(log.events, [](const Event& event) {
        return event.kind == Event::Kind::received && event.method == "mining.subscribe";
    }));
}

// The configuration file as the test rewrites it.
class FileOnDisk {
  public:
    // Shares a lock with the reader, so a parse sees either the old text or the new one, not a
    // mixture.
    void set(std::string text) {
        const std::lock_guard guard(mutex_);
        text_ = std::move(text);
    }
    // Parses the text held at the time of the call, so a reload sees the latest `set`. The path is
    // only handed to the parser, which is how errors can name `rig.toml` though no such file is
    // opened. The returned function holds `this`, so this object must outlive its users.
    config::ReadFile reader() {
        return [this](const std::string& path) {
            const std::lock_guard guard(mutex_);
            return config::parse_config_text(text_, path);
        };
    }

  private:
    std::mutex mutex_;
    std::string text_;
};

// Collects console lines from two threads: the conversation's and the test's own, which runs the
// reloads. That is why each access takes the lock.
class Lines {
  public:
    velmora_runtime::Console console() {
        const auto sink = [this](std::string_view line) {
            const std::lock_guard guard(mutex_);
            lines_.emplace_back(line);
            return true;
        };
        // One sink serves both streams, so `has` finds a line whether it was printed as output or
        // as an error.
        return velmora_runtime::Console(sink, sink);
    }
    // Returns a copy, so the caller can go through the lines while the conversation still adds
    // more.
    std::vector<std::string> all() const {
        const std::lock_guard guard(mutex_);
        return lines_;
    }
    // Compares whole lines, so the text looked for must include the final newline.
    bool has(const std::string& line) const {
        const std::lock_guard guard(mutex_);
        return std::ranges::find(lines_, line) != lines_.end();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(ReloadWhileMining, ANewPrimaryMovesTheMinerAndABrokenFileChangesNothing) {
    const auto first = start_pool();
    const auto second = start_pool();
    const std::string url_first = url_of(*first);
    const std::string url_second = url_of(*second);
    FileOnDisk file;
    file.set(fmt::format("wallet = \"{}\"\npool = \"{}\"\nbackup-pool = [\"{}\"]\n", WALLET,
                         url_first, url_second));
    const std::vector<std::string> args{"ulminer-tamberline", "--config", "rig.toml"};
    auto loaded = config::load_settings(args, file.reader());
    ASSERT_TRUE(loaded) << loaded.error().report();
    const config::Settings running = std::get<config::Settings>(*loaded);

    const auto hub = rig::Hub::create({0}, {});
    status::Board board(
        status::RunIdentity{
            .miner_version = "t", .revision = "t", .worker = "rig-7", .wallet = WALLET},
        std::chrono::steady_clock::now(), hub->gpus, hub->accepted, hub->dropped);
    // Must outlive the conversation, which keeps a pointer to its `network` member. The reloader
    // gets the same object through `RunningMiner`.
    LiveSettings live(false, {std::nullopt});
    Lines lines;
    const rig::NetworkSettings settings{.pool = running.cli.pool,
                                        .wallet = WALLET,
                                        .worker = "rig-7",
                                        .debug = false,
                                        .backup_pools = running.cli.backup_pools,
                                        .failover_after = running.cli.failover_after,
                                        .live = &live.network};
    std::atomic<bool> stop{false};
    // The result is dropped: the test judges the conversation by what the pools received and the
    // lines it printed.
    std::thread conversation([&] {
        rig::NetworkOptions options;
        options.console = lines.console();
        static_cast<void>(rig::network(settings, *hub, stop, std::move(options)));
    });
    // A failed `ASSERT` returns from the test early, and destroying a thread that is still
    // joinable ends the process. Declared after the thread and what it uses, this runs before they
    // are destroyed. `stop` is set first, or the join would wait for a conversation nobody ended.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop.store(true);
            thread.join();
        }
    } join{stop, conversation};

    // The reload must find a conversation under way on the first pool; otherwise there would be no
    // move to observe.
    ASSERT_TRUE(first->wait_for([](const auto& log) { return subscriptions(log) == 1; }, PATIENCE));
    Reloader reloader(running, args, lines.console(), file.reader());
    rig::PoolSwitch pools;
    RunControls controls(*hub, board, pools, lines.console());
    RunningMiner miner{.live = live, .hub = *hub, .board = board, .controls = controls};
    reloader.attach(&miner);

    // The backup becomes the primary: the miner leaves the first pool for it.
    file.set(fmt::format("wallet = \"{}\"\npool = \"{}\"\nbackup-pool = [\"{}\"]\n", WALLET,
                         url_second, url_first));
    const auto moved = reloader.reload();
    ASSERT_TRUE(moved) << moved.error().report();
    // Only the pools differ between the two texts, so one line is expected. Neither text sets the
    // failover, so the 6 is the default.
    EXPECT_EQ(*moved, std::vector<std::string>{
                          fmt::format("reload: pools now {}, then {}; failover after 6 attempts",
                                      url_second, url_first)});
    // The move happens on the conversation's thread, so it is awaited here and not assumed done
    // when `reload` returns.
    ASSERT_TRUE(
        second->wait_for([](const auto& log) { return subscriptions(log) == 1; }, PATIENCE));
    // One connection that has ended shows both that the miner left and that it had not reconnected
    // to the first pool by then.
    ASSERT_TRUE(first->transport().wait_for(
        [](const velmora_testpool::Record& record) {
            return record.connections.size() == 1 && record.connections[0].ended;
        },
        PATIENCE));
    EXPECT_TRUE(lines.has(fmt::format(
        "pool: the configuration names a new primary pool; moving to {}\n", url_second)));

    // A file that does not parse: the error names its line and the miner stays where it is.
    file.set(fmt::format("wallet = \"{}\"\n\npool = {}\n", WALLET, url_first));
    const auto broken = reloader.reload();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("rig.toml:3: ")) << broken.error().message();
    EXPECT_TRUE(lines.has("reload: the running configuration stays\n"));
    // That nothing happens cannot be waited for, so the miner gets two seconds in which a wrong
    // move would show in the counts below.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(subscriptions(first->log()), 1u);
    EXPECT_EQ(subscriptions(second->log()), 1u);
    // One handshake and a connection still open mean the miner kept the same connection, rather
    // than dropping it and returning.
    EXPECT_EQ(second->transport().record().handshakes(), 1u);
    EXPECT_FALSE(second->transport().record().connections.at(0).ended);

    // What happened, for the operator's record: the miner's lines and what each pool received.
    for (const std::string& line : lines.all()) {
        // The lines carry their own newline.
        std::cout << "miner: " << line;
    }
    for (const auto& [name, pool] :
         {std::pair{"first", first.get()}, std::pair{"second", second.get()}}) {
        const auto record = pool->transport().record();
        for (std::size_t i = 0; i < record.connections.size(); ++i) {
            std::cout << name << " pool: connection " << i
                      << " ended=" << record.connections[i].ended << " ("
                      << record.connections[i].ending << ")\n";
        }
        for (const Event& event : pool->log().events) {
            if (event.kind == Event::Kind::received) {
                std::cout << name << " pool: connection " << event.connection << " received "
                          << event.method << "\n";
            }
        }
    }
}

}  // namespace
}  // namespace velmora_algo_tamberline::runner
