#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "status/board.hpp"

namespace velmora_algo_tamberline::status::test {

// A fixed start instant: the tests pass every instant themselves.
inline const Instant T0 = Instant{} + std::chrono::hours(1000);

// A board over hub-style accepted and dropped counters that the test owns and sets.
struct BoardFixture {
    explicit BoardFixture(std::vector<std::uint64_t> gpus, Instant start = T0)
        : accepted(gpus.size()),
          dropped(gpus.size()),
          board({.miner_version = "9.8.7-test",
                 .revision = "0123abc",
                 .worker = "rig-07",
                 .wallet = "0x00000000000000000000000000000000000000a1"},
                start, gpus, accepted, dropped) {}

    std::vector<std::atomic<std::uint64_t>> accepted;
    std::vector<std::atomic<std::uint64_t>> dropped;
    Board board;
};

}  // namespace velmora_algo_tamberline::status::test
