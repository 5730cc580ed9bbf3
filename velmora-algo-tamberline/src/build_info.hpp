#pragma once

#include <string>
#include <string_view>

namespace velmora_algo_tamberline {

// What this executable is: fixed when it was built.
struct BuildInfo {
    std::string_view version;   // "0.5.0"
    std::string_view revision;  // the source's git commit, "-modified" when it had changes
    std::string_view compiler;  // "g++ 12.2.0"
    // "sm_75 sm_80 ... sm_120, PTX compute_75": the machine code the kernel image carries.
    std::string architectures;
};

const BuildInfo& build_info();

// The -V page: one fact per line.
std::string version_page();

// "ulminer-tamberline 0.5.0 (revision 4779a55c1d2e, g++ 12.2.0)": the summary's first line.
std::string version_line();

}  // namespace velmora_algo_tamberline
