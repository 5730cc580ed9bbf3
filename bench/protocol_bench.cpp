// The pool thread parses every job it receives and the GPU workers re-hash every hit on the
// CPU; both sit on the path from the pool to a submitted share. Items per second for each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/job.hpp"
#include "protocol/json.hpp"

namespace {

namespace protocol = velmora_algo_tamberline::protocol;

// A job notification's params as pools send them: every 256-bit number in hex or decimal text.
constexpr const char* JOB_TEXT =
    R"({"id":"job-7f3a91","miner":"0x0102030405060708090a0b0c0d0e0f1011121314",)"
    R"("challenge":"0x2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40",)"
    R"("target":"0x00000000ffff0000000000000000000000000000000000000000000000000000",)"
    R"("shareTarget":"0x0000ffff00000000000000000000000000000000000000000000000000000000",)"
    R"("nonceStart":"0x0000000000000000000000000000000000000000000000000000000100000000",)"
    R"("nonceEnd":"0x00000000000000000000000000000000000000000000000000000001ffffffff",)"
    R"("algorithm":"sha256-packed-address-u256-bytes32","strictLessThan":true,"clean_jobs":true})";

protocol::Job parsed_job() {
    auto value = protocol::parse_json(JOB_TEXT);
    if (!value) {
        throw std::runtime_error("benchmark job text does not parse");
    }
    auto job = protocol::Job::parse(*value);
    if (!job) {
        throw std::runtime_error("benchmark job is refused");
    }
    return *job;
}

// Text to Job: the JSON reader and the job validation, as the pool thread does it.
void BM_JobParse(benchmark::State& state) {
    const std::string text = JOB_TEXT;
    for (auto _ : state) {
        auto value = protocol::parse_json(text);
        auto job = protocol::Job::parse(*value);
        if (!job) {
            state.SkipWithError("job refused");
            break;
        }
        benchmark::DoNotOptimize(job);
    }
    state.SetItemsProcessed(state.iterations());
}

// One hit's re-check: the CPU SHA-256 of the packed message and the two target tests.
void BM_HashRecheck(benchmark::State& state) {
    const protocol::Job job = parsed_job();
    protocol::Uint256 nonce = job.nonce_start;
    std::uint64_t shares = 0;
    for (auto _ : state) {
        const auto digest = protocol::Job::hash(job, nonce);
        shares += protocol::below(digest, job.share_target) ? 1 : 0;
        shares += protocol::below(digest, job.target) ? 1 : 0;
        nonce = *protocol::advance(nonce, 1);
    }
    benchmark::DoNotOptimize(shares);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_JobParse);
BENCHMARK(BM_HashRecheck);

BENCHMARK_MAIN();
