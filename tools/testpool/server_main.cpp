// velmora-testpool-server: the test pool as a process, for the demo and for trying a miner by
// hand. It serves the pool protocol over ws (or wss with --cert and --key), deals jobs from the
// options, verifies every share on its own and prints a summary of what it accepted when it
// ends (SIGINT or SIGTERM). Its hostile modes (usage below) try a miner's defences; it keeps
// only the recent past in memory, so it may run for hours.
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "testpool/encoding.hpp"
#include "testpool/protocol.hpp"
#include "velmora_runtime/console.hpp"

namespace {

namespace testpool = velmora_testpool;
using testpool::ShareRecord;
using testpool::Verdict;

// All output goes through these two: a closed pipe only means nobody listens any more.
void say(std::string_view text) {
    static_cast<void>(velmora_runtime::Console::standard().out(text));
}
void complain(std::string_view text) {
    static_cast<void>(velmora_runtime::Console::standard().err(text));
}

// Goes to the error stream when parse fails, and main then exits with 2. No flag asks for help:
// "--help" is unknown to both flag functions, so it ends here too. A new flag needs its line here
// as well as its branch below.
constexpr std::string_view USAGE =
    "usage: velmora-testpool-server [--host ADDRESS] [--port PORT] [--cert FILE --key FILE]\n"
    "         [--nonce-start N] [--nonce-end N] [--share-target N] [--target N]\n"
    "         [--job-every SECONDS] [--log-shares] [hostile modes]\n"
    "  numbers are decimal or 0x hex; --target is the block target; --job-every 0 deals one\n"
    "  job per connection only; --log-shares prints every share as it is judged; a range of\n"
    "  fewer nonces than the miner has GPUs: the same N for --nonce-start and --nonce-end\n"
    "hostile modes, any together:\n"
    "  --flood small|max      after a connection's first job, send without pause small\n"
    "                         messages, or messages of exactly 16384 bytes, that a miner must\n"
    "                         ignore; only as fast as the miner reads, still answering it\n"
    "  --unknown-ids          precede every answer with copies for ids the miner never sent\n"
    "  --hostile-text         control, escape and bidi characters in job ids, in the errors of\n"
    "                         job and share answers and in the subscription answer; after a\n"
    "                         connection's first job a pause and a cancel with such reasons\n"
    "  --subscribe-answer KIND  correct, other-protocol, other-partition, reordered-gpus,\n"
    "                         float-gpus, hostile-protocol (a failing answer full of such\n"
    "                         characters) or withhold\n"
    "  --refuse-jobs          answer every job request with an error\n"
    "  --reject-shares        answer every share as rejected (still verified and counted)\n"
    "  --fragment BYTES       send each message in frames of at most BYTES payload bytes\n"
    "  --slow-loris MS        write each frame a few bytes at a time, pausing MS ms in between\n"
    "  --slow-loris-bytes N   bytes per write for --slow-loris (default 1)\n";

// What the command line settles. The pool part is moved into ProtocolPool::start; log_shares stays
// behind, because main turns it into the on_share hook before that move.
struct ServerOptions {
    testpool::ProtocolOptions pool;
    bool log_shares = false;
};

// Finds the answer for a --subscribe-answer value by exact, case-sensitive comparison. An unknown
// name gives nullopt, which value_flag turns into a usage error instead of falling back to the
// correct answer.
std::optional<testpool::SubscribeAnswer> subscribe_answer(std::string_view name) {
    using testpool::SubscribeAnswer;
    // These spellings are repeated by hand in USAGE, so a new answer needs a row here and a word
    // there.
    static constexpr std::pair<std::string_view, SubscribeAnswer> NAMES[] = {
        {"correct", SubscribeAnswer::correct},
        {"other-protocol", SubscribeAnswer::other_protocol},
        {"other-partition", SubscribeAnswer::other_partition},
        {"reordered-gpus", SubscribeAnswer::reordered_gpus},
        {"float-gpus", SubscribeAnswer::float_gpus},
        {"hostile-protocol", SubscribeAnswer::hostile_protocol},
        {"withhold", SubscribeAnswer::withhold},
    };
    for (const auto& [known, answer] : NAMES) {
        if (name == known) {
            return answer;
        }
    }
    return std::nullopt;
}

// Applies a flag that takes no value; false when `name` is none of them.
bool switch_flag(std::string_view name, ServerOptions& options) {
    // Later flags write over earlier ones and nothing here resets a switch, so the order of
    // switches on the command line does not matter.
    auto& pool = options.pool;
    if (name == "--log-shares") {
        options.log_shares = true;
    } else if (name == "--unknown-ids") {
        pool.unknown_ids = true;
    } else if (name == "--hostile-text") {
        pool.hostile_text = true;
    } else if (name == "--refuse-jobs") {
        // Changes only the answer to "mining.get_job". job_on_subscribe keeps its default, so a
        // miner is still dealt a job when it subscribes.
        pool.job_answer = testpool::JobAnswer::error;
    } else if (name == "--reject-shares") {
        pool.share_answer = testpool::ShareAnswer::reject;
    } else {
        // Not an error yet: parse next tries the same name as a flag that takes a value.
        return false;
    }
    return true;
}

// Applies a flag with its value; false when either is wrong.
bool value_flag(std::string_view name, const std::string& value, ServerOptions& options,
                std::string& certificate, std::string& key) {
    auto& pool = options.pool;
    // Reads `value` as a 256-bit number and writes the target only on success, so a bad number
    // leaves the job template as it was.
    const auto number = [&value](testpool::Uint256& into) {
        const auto decoded = testpool::parse_uint256(value);
        if (decoded) {
            into = *decoded;
        }
        return decoded.has_value();
    };
    // Generic because the settings it fills differ in integer type. The limit is checked before
    // the narrowing cast, so the caller must pass a `max` the target can hold: for --port, "65536"
    // exceeds 65535 and is refused rather than wrapping to 0.
    const auto count = [&value](auto& into, std::uint64_t max = UINT64_MAX) {
        const auto parsed = testpool::parse_unsigned(value, max);
        if (parsed) {
            into = static_cast<std::remove_reference_t<decltype(into)>>(*parsed);
        }
        return parsed.has_value();
    };
    // Plain integers to parse into, since the settings themselves are chrono durations and count
    // cannot fill those.
    std::uint64_t seconds = 0;
    std::uint64_t pause_ms = 0;
    if (name == "--host") {
        pool.transport.host = value;
    } else if (name == "--port") {
        return count(pool.transport.port, 65535);
    } else if (name == "--cert") {
        certificate = value;
    } else if (name == "--key") {
        key = value;
    } else if (name == "--job-every") {
        if (!count(seconds)) {
            return false;
        }
        // Converted to the nanoseconds of job_cadence: 5 becomes 5,000,000,000. A value of 0 stays
        // zero, which turns the cadence off.
        pool.job_cadence = std::chrono::seconds(seconds);
    } else if (name == "--nonce-start") {
        return number(pool.job.nonce_start);
    } else if (name == "--nonce-end") {
        return number(pool.job.nonce_end);
    } else if (name == "--share-target") {
        return number(pool.job.share_target);
    } else if (name == "--target") {
        return number(pool.job.target);
    } else if (name == "--flood") {
        // Checked first, because the choice below treats everything other than "small" as the
        // maximum flood.
        if (value != "small" && value != "max") {
            return false;
        }
        pool.flood = value == "small" ? testpool::Flood::small : testpool::Flood::maximum;
    } else if (name == "--subscribe-answer") {
        const auto answer = subscribe_answer(value);
        if (!answer) {
            return false;
        }
        pool.subscribe = *answer;
    } else if (name == "--fragment") {
        return count(pool.transport.wire.fragment);
    } else if (name == "--slow-loris") {
        // At most a minute between writes: "60000" is taken, "60001" is a usage error.
        if (!count(pause_ms, 60'000)) {
            return false;
        }
        pool.transport.wire.trickle_pause = std::chrono::milliseconds(pause_ms);
        // Fills in the default only while no byte count is set, so the two slow-loris flags work
        // in either order: an earlier --slow-loris-bytes 4 is kept here, and a later one replaces
        // the 1.
        if (pool.transport.wire.trickle_bytes == 0) {
            pool.transport.wire.trickle_bytes = 1;
        }
    } else if (name == "--slow-loris-bytes") {
        // A zero is stored before it is refused, which does no harm: the false result makes parse
        // drop the whole set of options.
        return count(pool.transport.wire.trickle_bytes) && pool.transport.wire.trickle_bytes > 0;
    } else {
        return false;
    }
    return true;
}

// Reads the arguments from left to right; a switch takes one, a flag with a value takes two. When
// a flag with a value is repeated, the last one wins. Any mistake gives nullopt without saying
// which argument was wrong, and main answers with the usage text.
std::optional<ServerOptions> parse(int argc, char** argv) {
    ServerOptions options;
    std::string certificate;
    std::string key;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (switch_flag(name, options)) {
            continue;
        }
        // The bounds test must come first, so that argv[i + 1] is read only when it exists.
        // Whatever follows the flag is its value, even if it starts with "--": in "--host
        // --log-shares" the host becomes "--log-shares".
        if (i + 1 >= argc || !value_flag(name, argv[i + 1], options, certificate, key)) {
            return std::nullopt;
        }
        // Steps over the value just used; without this it would be read as the next flag.
        ++i;
    }
    // Both or neither: --cert alone compares false with true and is refused. An empty string
    // counts as not given.
    if (certificate.empty() != key.empty()) {
        return std::nullopt;
    }
    // Here both names are set or both are empty. When they are empty, tls is left alone and the
    // pool serves plain ws.
    if (!certificate.empty()) {
        options.pool.transport.tls = testpool::TlsFiles{certificate, key};
    }
    return options;
}

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::accepted:
            return "accepted";
        case Verdict::candidate:
            return "accepted as block candidate";
        case Verdict::rejected:
            return "rejected";
    }
    // Reached only by a value outside the enumeration. With no default label above, a compiler can
    // warn when a new verdict lacks a case.
    return "";
}

// Runs as the on_share hook, on the pool's thread with its lock held, so it works from the record
// alone and must not ask the pool for anything. A share without an integer gpu prints as "GPU ?",
// and a reason follows in brackets only if there is one, as in "rejected (unknown job)".
void print_share(const ShareRecord& share) {
    const std::string gpu = share.gpu ? std::to_string(*share.gpu) : "?";
    const std::string why = share.error.empty() ? "" : fmt::format(" ({})", share.error);
    say(fmt::format("testpool: GPU {} share {} {} {}{}\n", gpu, share.job_id, share.nonce,
                    verdict_name(share.verdict), why));
}

// Builds the whole report first and prints it in one call. Candidates are part of the accepted
// count, not added to it: 5 accepted with 1 candidate means 5 good shares. The map is ordered, so
// the GPU lines come out in rising number.
void print_summary(const testpool::Summary& summary) {
    std::string text = fmt::format(
        "testpool: {} connections; {} shares accepted ({} block candidates), {} rejected\n",
        summary.connections, summary.accepted, summary.candidates, summary.rejected);
    for (const auto& [gpu, accepted] : summary.accepted_by_gpu) {
        text += fmt::format("testpool: GPU {}: {} accepted\n", gpu, accepted);
    }
    if (summary.flood_messages > 0) {
        text += fmt::format("testpool: {} flood messages sent\n", summary.flood_messages);
    }
    say(text);
}

}  // namespace

// Exits with 2 for a bad command line, 1 when the pool cannot start, and 0 after a signal has
// ended it.
int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        complain(USAGE);
        return 2;
    }
    // Must happen before the options are moved into start below; a hook set later would not reach
    // the pool.
    if (options->log_shares) {
        options->pool.on_share = print_share;
    }
    // Blocked before the pool's threads start, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit the signal mask of the thread that creates them, which is why this one
    // call covers threads started afterwards.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto pool = testpool::ProtocolPool::start(std::move(options->pool));
    if (!pool) {
        complain(fmt::format("Error: {:#}\n", pool.error()));
        return 1;
    }
    // Printed only after start has succeeded, so a script can wait for this line before it
    // connects a miner.
    say(fmt::format("testpool: listening on {}\n", (*pool)->url()));
    int received = 0;
    // Parks the main thread while the pool works on its own. The signals stay blocked afterwards,
    // so a second Ctrl-C cannot cut the summary short.
    sigwait(&signals, &received);
    // Taken while the pool still exists; it is destroyed when main returns.
    print_summary((*pool)->summary());
    return 0;
}
