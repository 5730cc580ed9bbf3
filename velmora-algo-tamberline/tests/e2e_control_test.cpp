// The control routes of the built miner, driven by a real HTTP client (curl) while it mines on
// two stand-in GPUs against two test pools: pausing and resuming a GPU as the pool sees it,
// switching pools, the token and its file, and reloading the configuration file (SIGHUP and the
// reload route).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_http.hpp"
#include "e2e_pool.hpp"
#include "e2e_support.hpp"
#include "testpool/protocol.hpp"
#include "token_files.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmora_e2e::free_port;
using velmora_e2e::get;
using velmora_e2e::Miner;
using velmora_e2e::MinerOptions;
using velmora_e2e::SMALL_STANDIN_DEVICES;
using velmora_e2e::WALLET;
using velmora_testpool::Log;
using velmora_testpool::ProtocolPool;

// The upper bound for waits on shares and console lines. It is long because a wait has to last
// through start-up and mining.
constexpr auto LIMIT = 60s;
// The same text is written to the token file, sent in the request header and searched for in the
// miner's output, where it must not appear.
const std::string TOKEN = "e2e-control-token-7f3a";

// A count at this moment; mining goes on, so a later call may return more. Tests keep the value as
// a baseline for `more_shares`.
std::size_t shares_of(ProtocolPool& pool, std::uint64_t gpu) {
    return velmora_e2e::shares_of(pool.log(), gpu);
}

// A status of 0 means that no HTTP answer came back, so it can't be mistaken for a real code. The
// body is a discarded JSON value when the answer isn't valid JSON.
struct Answer {
    int status = 0;
    json body;
};

// POST http://127.0.0.1:port/path with the token when one is given.
Answer post(std::uint16_t port, const std::string& path, const std::string& token = "") {
    // An empty token leaves the header out altogether, which is how a request without credentials
    // is made. The trailing space separates it from the next curl option.
    const std::string header =
        token.empty() ? std::string() : "-H 'Authorization: Bearer " + token + "' ";
    // curl prints the body, then a newline and the status code. Without its fail option it exits
    // with 0 on 4xx answers too, so refusals reach the caller as normal results. The quotes keep
    // the shell from interpreting the "?" in the path.
    const auto [out, status] = velmora_e2e::shell(
        "curl -sS -m 5 -X POST " + header +
        "-w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(port) + path + "'");
    // The last newline is the one curl added, even if the body has newlines of its own. For
    // {"ok":true} followed by 200 it is at index 11, so the body is the first 11 characters and
    // the code starts at 12.
    const std::size_t last = out.rfind('\n');
    if (status != 0 || last == std::string::npos) {
        return {};
    }
    return Answer{std::atoi(out.c_str() + last + 1),
                  json::parse(out.substr(0, last), nullptr, false)};
}

// A configuration file naming `first` as the primary pool and `second` as its backup.
std::string pools_file(ProtocolPool& first, ProtocolPool& second) {
    return "# the rig's pools\nwallet = \"" + std::string(WALLET) + "\"\npool = \"" +
           first.url("/mining") + "\"\nbackup-pool = [\"" + second.url("/mining") + "\"]\n";
}

// Shared set-up for the control tests: two pools, a miner that knows both and its API port. A test
// calls one of the start methods first, because the pointers are null and the port is 0 until
// then. After that it acts through `post` or a signal, and checks the outcome in the pools' logs,
// the console and the status route.
class ControlApi : public ::testing::Test {
  protected:
    void start(std::vector<std::string> extra) {
        primary = velmora_e2e::start_pool(velmora_e2e::frequent_shares_job());
        backup = velmora_e2e::start_pool(velmora_e2e::frequent_shares_job());
        ASSERT_TRUE(primary && backup);
        // Chosen here rather than by the miner, because the test must know where to send its
        // requests.
        port = free_port();
        MinerOptions options;
        options.args = {"--wallet",       WALLET,
                        "--pool",         primary->url("/mining"),
                        "--backup-pool",  backup->url("/mining"),
                        "--api",          "127.0.0.1:" + std::to_string(port),
                        "--worker",       "rig-control",
                        "--no-timestamps"};
        // The extra arguments carry the token option, or nothing at all for a run without control.
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.settings = {{"VELMORA_STANDIN_DEVICES", "2"}, SMALL_STANDIN_DEVICES};
        miner = std::make_unique<Miner>(options);
    }

    // The pools and the wallet from a configuration file (--config) that `text` writes once the
    // pools listen; the API and its token from the command line.
    void start_with_config(const std::function<std::string()>& text) {
        primary = velmora_e2e::start_pool(velmora_e2e::frequent_shares_job());
        backup = velmora_e2e::start_pool(velmora_e2e::frequent_shares_job());
        ASSERT_TRUE(primary && backup);
        // The path is kept in the fixture so that a test can rewrite the file while the miner
        // runs.
        config = tokens.write("rig.toml", text(), 0600);
        port = free_port();
        MinerOptions options;
        // No wallet or pool option is given here, so both can come only from the file, and a
        // reload can change the pools.
        options.args = {"--config",
                        config,
                        "--api",
                        "127.0.0.1:" + std::to_string(port),
                        "--api-token-file",
                        tokens.write("token", TOKEN + "\n", 0600),
                        "--no-timestamps"};
        options.settings = {{"VELMORA_STANDIN_DEVICES", "2"}, SMALL_STANDIN_DEVICES};
        miner = std::make_unique<Miner>(options);
    }

    // Mode 0600 matters: the miner refuses to start with a token file that other users may read.
    void start_with_token() {
        start({"--api-token-file", tokens.write("token", TOKEN + "\n", 0600)});
    }

    // Waits until `pool` has `more` shares from `gpu` beyond `from`.
    bool more_shares(ProtocolPool& pool, std::uint64_t gpu, std::size_t from, std::size_t more) {
        // `from` is a total counted earlier, not a number of new shares: with 7 and `more` 2 the
        // wait ends at 9. Returns false if the limit passes first.
        return pool.wait_for(
            [&](const Log& log) { return velmora_e2e::shares_of(log, gpu) >= from + more; }, LIMIT);
    }

    // Looks in both output streams, so callers needn't know which one a message goes to. Ending
    // `line` with a newline makes the match reach the end of the console line.
    bool says(const std::string& line) {
        return miner->wait_for(
            [&](const std::string& out, const std::string& err) {
                return out.find(line) != std::string::npos || err.find(line) != std::string::npos;
            },
            LIMIT);
    }

    // Asks the miner anew on each call, so two calls may see different states. An answer that
    // isn't JSON gives a discarded value instead of an exception, which `is_object` then reports
    // as false.
    json status() { return json::parse(get(port, "/status"), nullptr, false); }

    // Members are destroyed in reverse order, so the miner goes before the pools it is connected
    // to and before the token files. Keep `miner` declared after them.
    velmora_test::TokenFiles tokens;
    std::unique_ptr<ProtocolPool> primary;
    std::unique_ptr<ProtocolPool> backup;
    std::uint16_t port = 0;
    std::unique_ptr<Miner> miner;
    std::string config;
};

TEST_F(ControlApi, APausedGpuSendsNoSharesWhileTheOtherGoesOnUntilItIsResumed) {
    start_with_token();
    // Both GPUs must be seen mining first; otherwise silence from GPU 1 later would prove nothing
    // about the pause.
    ASSERT_TRUE(more_shares(*primary, 0, 0, 2) && more_shares(*primary, 1, 0, 2));

    const Answer paused = post(port, "/control/pause?gpu=1", TOKEN);
    EXPECT_EQ(paused.status, 200);
    EXPECT_EQ(paused.body["message"], "GPU 1 paused");
    ASSERT_TRUE(says("GPU 1: paused\n"));
    // Shares GPU 1 found before the pause still leave the miner's queue, taking turns with
    // GPU 0's; once GPU 0 has sent ten in a row without one of GPU 1's, that queue is empty.
    std::size_t quiet = 0;
    bool drained = false;
    // Each round notes GPU 1's count, waits for ten more shares from GPU 0 and compares. If GPU 1
    // goes from 14 to 16, another round follows; if it then stays at 16, the loop ends with
    // `quiet` at 16. The limit of 50 rounds turns a pause that doesn't work into a failure instead
    // of an endless loop.
    for (int round = 0; round < 50 && !drained; ++round) {
        quiet = shares_of(*primary, 1);
        ASSERT_TRUE(more_shares(*primary, 0, shares_of(*primary, 0), 10)) << "GPU 0 goes on";
        drained = shares_of(*primary, 1) == quiet;
    }
    ASSERT_TRUE(drained) << "GPU 1 kept sending shares while paused";
    // Share counts alone could hide a GPU that still works without finding anything, so its hash
    // counter is compared as well.
    const auto hashes = status()["gpus"][1]["hashes"];
    // GPU 0's shares serve as the clock here: twenty of them show that the miner was working all
    // through the time in which GPU 1 had to stay still, which a fixed sleep would not.
    ASSERT_TRUE(more_shares(*primary, 0, shares_of(*primary, 0), 20)) << "GPU 0 goes on";
    EXPECT_EQ(shares_of(*primary, 1), quiet) << "GPU 1 sends nothing while paused";
    EXPECT_EQ(status()["gpus"][1]["hashes"], hashes) << "GPU 1 hashes nothing while paused";
    const json during = status();
    ASSERT_TRUE(during.is_object());
    EXPECT_EQ(during["gpus"][0]["paused"], false);
    EXPECT_EQ(during["gpus"][1]["paused"], true);
    // Checks only that the metric exists for GPU 1; the paused value itself is checked through the
    // status route above.
    EXPECT_NE(get(port, "/metrics").find("ulminer_gpu_paused{gpu=\"1\""), std::string::npos);

    const Answer resumed = post(port, "/control/resume?gpu=1", TOKEN);
    EXPECT_EQ(resumed.status, 200);
    EXPECT_EQ(resumed.body["message"], "GPU 1 resumed");
    ASSERT_TRUE(says("GPU 1: resumed\n"));
    // Counting from `quiet`, the total held during the pause, means that only shares sent since
    // then can satisfy the wait.
    EXPECT_TRUE(more_shares(*primary, 1, quiet, 2)) << "GPU 1 mines again";
    EXPECT_EQ(status()["gpus"][1]["paused"], false);

    miner->interrupt();
    const auto ended = miner->finish(30s);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out.find(TOKEN), std::string::npos);
    EXPECT_EQ(ended.err.find(TOKEN), std::string::npos);
}

TEST_F(ControlApi, ASwitchMovesTheMinerToTheChosenPoolAndBack) {
    start_with_token();
    ASSERT_TRUE(more_shares(*primary, 0, 0, 1));
    // Two pools have the indexes 0 and 1, so 2 is the first one out of range. It is tried before
    // any real switch.
    const Answer bad = post(port, "/control/pool?index=2", TOKEN);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"],
              "no pool 2: this run's pools are 0..1 (0 is the primary, then the backup pools in "
              "order)");

    const Answer moved = post(port, "/control/pool?index=1", TOKEN);
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body["message"], "moving to pool 1 (" + backup->url("/mining") + ")");
    ASSERT_TRUE(says("pool: moving from " + primary->url("/mining") + " to " +
                     backup->url("/mining") + " as the operator asked\n"));
    // Counted from zero, because the backup receives shares only once the miner has moved to it.
    EXPECT_TRUE(more_shares(*backup, 0, 0, 2) && more_shares(*backup, 1, 0, 2))
        << "both GPUs mine for the backup";
    EXPECT_EQ(status()["pool"]["active"], 1);

    // Noted before the move back, so shares from the first stay on the primary don't count. With 9
    // on record, the wait below needs 11.
    const std::size_t on_primary = primary->log().shares.size();
    ASSERT_EQ(post(port, "/control/pool?index=0", TOKEN).status, 200);
    ASSERT_TRUE(says("pool: moving from " + backup->url("/mining") + " to " +
                     primary->url("/mining") + " as the operator asked\n"));
    EXPECT_TRUE(primary->wait_for(
        [&](const Log& log) { return log.shares.size() >= on_primary + 2; }, LIMIT));
    EXPECT_EQ(status()["pool"]["active"], 0);
    miner->interrupt();
    EXPECT_EQ(miner->finish(30s).status, 0);
}

TEST_F(ControlApi, AWrongOrMissingTokenIs401AndNoTokenAtAllIs403) {
    start_with_token();
    ASSERT_TRUE(more_shares(*primary, 0, 0, 1));
    EXPECT_EQ(post(port, "/control/pause").status, 401);
    EXPECT_EQ(post(port, "/control/pause", "not-the-token").status, 401);
    // With the right token the same route answers 400 for a GPU that isn't a number, so the two
    // 401 answers above come from the token and not from the request's form.
    EXPECT_EQ(post(port, "/control/pause?gpu=x", TOKEN).status, 400);
    EXPECT_EQ(status()["gpus"][0]["paused"], false) << "nothing was paused";
    miner->interrupt();
    const auto ended = miner->finish(30s);
    EXPECT_EQ(ended.status, 0);
    EXPECT_NE(ended.out.find("control with a token"), std::string::npos) << ended.out;
}

TEST_F(ControlApi, WithoutATokenControlIsOffAndReadingStaysOpen) {
    start({});
    ASSERT_TRUE(more_shares(*primary, 0, 0, 1));
    // A token is sent although the miner has none to compare it with. The answer is 403 rather
    // than 401, since no token could be accepted in this run.
    const Answer refused = post(port, "/control/pause?gpu=1", TOKEN);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body["ok"], false);
    // The status request carries no token, so reading must work even where control is refused.
    EXPECT_TRUE(status().is_object());
    EXPECT_EQ(status()["gpus"][1]["paused"], false);
    miner->interrupt();
    const auto ended = miner->finish(30s);
    EXPECT_EQ(ended.status, 0);
    EXPECT_NE(ended.out.find("control off (no token)"), std::string::npos) << ended.out;
}

TEST_F(ControlApi, ATokenFileOthersMayReadStopsTheStart) {
    // Readable by group and others, which is the condition under test. The path is kept because
    // the error message must name it.
    const std::string path = tokens.write("token", TOKEN + "\n", 0644);
    start({"--api-token-file", path});
    // No signal is sent: the miner has to end by itself, with status 1.
    const auto ended = miner->finish(30s);
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("the API token file " + path + " is open to other users (mode 0644)"),
              std::string::npos)
        << ended.err;
    EXPECT_NE(ended.err.find("chmod 600 " + path), std::string::npos) << ended.err;
    // The message names the file, its mode and the remedy, but must not show what the file
    // contains.
    EXPECT_EQ(ended.err.find(TOKEN), std::string::npos);
    EXPECT_TRUE(primary->log().shares.empty()) << "nothing started";
}

TEST_F(ControlApi, SighupSaysThereIsNothingToReloadAndMiningGoesOn) {
    start_with_token();
    ASSERT_TRUE(more_shares(*primary, 0, 0, 1));
    // SIGHUP ends a process by default, so the shares awaited below also show that the miner
    // handles the signal.
    miner->signal(SIGHUP);
    ASSERT_TRUE(says("SIGHUP: no configuration file given: nothing to reload\n"));
    // The route reports the same situation as the signal, here as a conflict, because this run was
    // started without a configuration file.
    EXPECT_EQ(post(port, "/control/reload", TOKEN).status, 409);
    EXPECT_TRUE(more_shares(*primary, 0, shares_of(*primary, 0), 2));
    miner->interrupt();
    EXPECT_EQ(miner->finish(30s).status, 0);
}

TEST_F(ControlApi, AReloadMovesToANewPrimaryAndABrokenFileChangesNothing) {
    // The text is passed as a function because both pool pointers are still null here; it is
    // called only after the pools have started.
    start_with_config([this] { return pools_file(*primary, *backup); });
    ASSERT_TRUE(more_shares(*primary, 0, 0, 1));

    // The backup becomes the primary: SIGHUP moves the miner to it through the failover path.
    std::ofstream(config) << pools_file(*backup, *primary);
    // The temporary stream above is closed at the end of its statement, so the whole new file is
    // on disk before the signal makes the miner read it.
    miner->signal(SIGHUP);
    ASSERT_TRUE(says("pool: the configuration names a new primary pool; moving to " +
                     backup->url("/mining") + "\n"));
    ASSERT_TRUE(says("SIGHUP: pools now " + backup->url("/mining") + ", then " +
                     primary->url("/mining") + "; failover after 6 attempts\n"));
    EXPECT_TRUE(more_shares(*backup, 0, 0, 1) && more_shares(*backup, 1, 0, 1))
        << "both GPUs mine for the new primary";
    // Looks at the primary's latest connection: the miner must leave the old pool and not just
    // open a second connection beside it.
    EXPECT_TRUE(primary->transport().wait_for(
        [](const velmora_testpool::Record& record) {
            return !record.connections.empty() && record.connections.back().ended;
        },
        LIMIT))
        << "the old primary's connection ended";
    const json moved = status();
    // The active index is still 0 although the miner has moved, because indexes follow the newly
    // loaded order. The URL is what tells the two cases apart.
    EXPECT_EQ(moved["pool"]["active"], 0);
    EXPECT_EQ(moved["pool"]["url"], backup->url("/mining"));

    // A broken file: the reload route answers the error with its line; nothing changes.
    std::ofstream(config) << pools_file(*backup, *primary) << "batch = \"big\"\n";
    // Added up over both pools before the reload, so that a reconnect to either one would show as
    // a difference afterwards.
    const std::size_t connections = primary->summary().connections + backup->summary().connections;
    const Answer broken = post(port, "/control/reload", TOKEN);
    EXPECT_EQ(broken.status, 409);
    EXPECT_EQ(broken.body["error"], config +
                                        ":5: key 'batch': must be an integer, not a string; the "
                                        "running configuration stays");
    ASSERT_TRUE(says("reload: the running configuration stays\n"));
    // The baseline is read after the failed reload, so these two shares are new ones and show that
    // the miner still works for the same pool.
    EXPECT_TRUE(more_shares(*backup, 0, shares_of(*backup, 0), 2)) << "mining goes on";
    EXPECT_EQ(primary->summary().connections + backup->summary().connections, connections)
        << "no new connection";
    miner->interrupt();
    const auto ended = miner->finish(30s);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.err.find(TOKEN), std::string::npos);
    EXPECT_EQ(ended.out.find(TOKEN), std::string::npos);
}

}  // namespace
