#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "velmora_runtime/error.hpp"
#include "velmora_runtime/runtime_services.hpp"

namespace velmora_algorithm {

// One algorithm plug-in's entry: `run` takes the whole argument vector, program path first,
// each element the raw bytes the operating system passed.
class AlgorithmRunner {
public:
    virtual ~AlgorithmRunner() = default;
    virtual velmora_runtime::Result<void> run(velmora_runtime::RuntimeServices services,
                                              std::span<const std::string> args) = 0;
};

// A constant record describing one plug-in.
struct AlgorithmDescriptor {
    std::string_view name;
    std::span<const std::string_view> aliases;
    std::string_view description;
    std::unique_ptr<AlgorithmRunner> (*create)();

    // True when `candidate` equals the name or an alias under ASCII-only case folding.
    bool matches(std::string_view candidate) const;
};

}  // namespace velmora_algorithm
