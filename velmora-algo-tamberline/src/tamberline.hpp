#pragma once

#include "velmora_algorithm/algorithm.hpp"

namespace velmora_algo_tamberline {

// The plug-in's runner: parses the command line, checks the algorithm name and mines.
class Tamberline final : public velmora_algorithm::AlgorithmRunner {
public:
    velmora_runtime::Result<void> run(velmora_runtime::RuntimeServices services,
                                      std::span<const std::string> args) override;
};

extern const velmora_algorithm::AlgorithmDescriptor DESCRIPTOR;

}  // namespace velmora_algo_tamberline
