/*
 * Gathers the version, source revision, compiler and GPU architectures, all fixed at build time,
 * into one static record and formats it as a page or a single line. Compilation stops if the build
 * leaves out either required macro. Both formatters read the same record, so they cannot disagree.
 */
#include "build_info.hpp"

#include <sstream>

#include <fmt/format.h>

#include "runner/revision.hpp"

#ifndef VELMORA_MINER_VERSION
#error "the build defines VELMORA_MINER_VERSION"
#endif
#ifndef VELMORA_IMAGE_ARCHS
#error "the build defines VELMORA_IMAGE_ARCHS"
#endif

namespace velmora_algo_tamberline {

namespace {

#if defined(__clang__)
// Clang defines __GNUC__ as well, so it has to be tested first.
constexpr std::string_view COMPILER = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr std::string_view COMPILER = "g++ " __VERSION__;
#else
constexpr std::string_view COMPILER = "unknown";
#endif

// "75 86" -> "sm_75 sm_86, PTX compute_75": the image also carries PTX for the oldest.
std::string architectures(std::string_view listed) {
    // Extraction skips any run of spaces, so the spacing of the list does not matter.
    std::istringstream numbers{std::string(listed)};
    std::string out;
    for (std::string number; numbers >> number;) {
        out += out.empty() ? "" : " ";
        out += "sm_" + number;
    }
    return out + ", PTX compute_75";
}

}  // namespace

const BuildInfo& build_info() {
    // Built on the first call, thread-safely; the returned reference stays valid until exit.
    static const BuildInfo info{
        .version = VELMORA_MINER_VERSION,
        .revision = runner::MINER_REVISION,
        .compiler = COMPILER,
        .architectures = architectures(VELMORA_IMAGE_ARCHS),
    };
    return info;
}

std::string version_page() {
    const BuildInfo& info = build_info();
    return fmt::format(
        "ulminer-tamberline {}\nrevision: {}\ncompiler: {}\nCUDA architectures: {}\n", info.version,
        info.revision, info.compiler, info.architectures);
}

std::string version_line() {
    const BuildInfo& info = build_info();
    return fmt::format("ulminer-tamberline {} (revision {}, {})\n", info.version, info.revision,
                       info.compiler);
}

}  // namespace velmora_algo_tamberline
