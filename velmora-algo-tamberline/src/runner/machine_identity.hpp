#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velmora_algo_tamberline::runner {

// Where the host name may come from, in the order they are tried. Each reader returns the raw
// bytes, or nothing when the source cannot be read (a missing file or an unset variable).
struct HostNameSources {
    std::function<std::optional<std::string>()> kernel_file;  // /proc/sys/kernel/hostname
    std::function<std::optional<std::string>()> environment;  // the variable HOSTNAME
    std::function<std::optional<std::string>()> etc_file;     // /etc/hostname

    // The readers of this machine.
    static HostNameSources system();
};

inline constexpr std::size_t MAX_WORKER_LENGTH = 64;

// The bytes a worker name is made of: ASCII letters, digits, '.', '-' and '_'.
bool is_worker_name_byte(char c);

// The default worker name from the first source that gives valid UTF-8 ("rig01" when none
// does): without white space, only ASCII letters, digits, '-', '.' and '_' kept, at most 64 of
// them. May be empty.
std::string machine_identity(const HostNameSources& sources = HostNameSources::system());

}  // namespace velmora_algo_tamberline::runner
