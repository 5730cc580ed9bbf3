/*
 * Collects the process's CPU time, memory, start time and descriptor figures from procfs and the
 * resource limits. read_process fetches the text and the system's units, then leaves the
 * arithmetic to parse_process_stat, which touches no file and works on whatever text it is given.
 * A source that fails to open or a field that fails to parse leaves its own figure absent and does
 * not stop the others.
 */
#include "status/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace velmora_algo_tamberline::status {

namespace {

// Fields of /proc/self/stat counted from the first after the command name, which is field 3
// (state) of proc(5).
constexpr std::size_t UTIME = 14 - 3;
constexpr std::size_t STIME = 15 - 3;
constexpr std::size_t STARTTIME = 22 - 3;
constexpr std::size_t VSIZE = 23 - 3;
constexpr std::size_t RSS = 24 - 3;

std::optional<std::string> read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Accepts only a text that is wholly an unsigned decimal number: an empty text, a sign, a trailing
// character or an overflow gives no value. The double holds whole numbers exactly up to 2^53.
std::optional<double> number(std::string_view text) {
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return static_cast<double>(value);
}

std::optional<double> boot_time_seconds() {
    const auto stat = read_file("/proc/stat");
    if (!stat) {
        return std::nullopt;
    }
    // The leading line feed pins the key to the start of a line, so the same letters inside
    // another line do not match.
    constexpr std::string_view KEY = "\nbtime ";
    const std::size_t at = stat->find(KEY);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t start = at + KEY.size();
    // If no line feed follows, find returns npos and substr cuts the oversized length to the end
    // of the text.
    return number(std::string_view(*stat).substr(start, stat->find('\n', start) - start));
}

// Descriptors open now, leaving out the one that reads the list.
std::optional<std::uint64_t> open_descriptors() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        return std::nullopt;
    }
    const std::string own = std::to_string(::dirfd(listing));
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && name != own) {
            ++count;
        }
    }
    ::closedir(listing);
    return count;
}

}  // namespace

ProcessStatus parse_process_stat(std::string_view stat, const ProcessUnits& units) {
    // The command name is in parentheses and may hold any character, ')' and blanks included.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) {
        return {};
    }
    std::vector<std::string_view> fields;
    std::string_view rest = stat.substr(name_end + 1);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // RSS is the highest index used, so this one check keeps the lookups below in range.
    if (fields.size() <= RSS) {
        return {};
    }
    ProcessStatus process;
    const auto user = number(fields[UTIME]);
    const auto system = number(fields[STIME]);
    if (user && system) {
        // For example, 250 user and 50 system ticks at 100 ticks per second give 3 seconds.
        process.cpu_seconds = (*user + *system) / units.clock_ticks_per_second;
    }
    if (const auto started = number(fields[STARTTIME])) {
        // The field counts ticks since boot: with boot at 1000 and 500 ticks at 100 per second,
        // the start is 1005.
        process.start_time_seconds =
            units.boot_time_seconds + *started / units.clock_ticks_per_second;
    }
    process.virtual_memory_bytes = number(fields[VSIZE]);
    if (const auto pages = number(fields[RSS])) {
        process.resident_memory_bytes = *pages * units.page_bytes;
    }
    return process;
}

ProcessStatus read_process() {
    ProcessStatus process;
    const auto boot = boot_time_seconds();
    if (const auto stat = read_file("/proc/self/stat")) {
        const ProcessUnits units{
            .clock_ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK)),
            .page_bytes = static_cast<double>(::sysconf(_SC_PAGESIZE)),
            .boot_time_seconds = boot.value_or(0.0)};
        process = parse_process_stat(*stat, units);
        // Without a boot time the parser added 0, which leaves seconds since boot; that must not
        // pass for an epoch time.
        if (!boot) {
            process.start_time_seconds.reset();
        }
    }
    // The descriptor figures are set after the parse, because its result replaces the whole
    // struct.
    process.open_fds = open_descriptors();
    rlimit files{};
    // An unlimited soft limit has no number to report, so the figure stays absent.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        process.max_fds = files.rlim_cur;
    }
    return process;
}

}  // namespace velmora_algo_tamberline::status
