/*
 * Derives a default worker name from the machine's host name. The sources are tried in turn until
 * one yields valid UTF-8, and that text is then filtered byte by byte to the worker name alphabet
 * and cut to the maximum length. The readers are passed in as functions, so a caller can replace
 * them.
 */
#include "runner/machine_identity.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "text/utf8.hpp"

namespace velmora_algo_tamberline::runner {

namespace {

constexpr std::string_view FALLBACK_HOST_NAME = "rig01";

std::optional<std::string> read_whole_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return std::nullopt;
    }
    return content;
}

std::optional<std::string> read_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied at once, because a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(value);
}

}  // namespace

bool is_worker_name_byte(char c) {
    // Explicit ranges keep the test independent of the locale and reject each byte of a multi-byte
    // UTF-8 character.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

HostNameSources HostNameSources::system() {
    return {
        .kernel_file = [] { return read_whole_file("/proc/sys/kernel/hostname"); },
        .environment = [] { return read_variable("HOSTNAME"); },
        .etc_file = [] { return read_whole_file("/etc/hostname"); },
    };
}

std::string machine_identity(const HostNameSources& sources) {
    std::string host_name(FALLBACK_HOST_NAME);
    // An empty source still counts; only an unreadable or non-UTF-8 one moves on.
    for (const auto* reader : {&sources.kernel_file, &sources.environment, &sources.etc_file}) {
        // Calling an empty std::function would throw, so a source left unset is skipped.
        if (!*reader) {
            continue;
        }
        if (auto text = (*reader)(); text && text::is_valid_utf8(*text)) {
            host_name = std::move(*text);
            break;
        }
    }
    std::string identity;
    for (const char c : text::trim_white_space(host_name)) {
        // Counts kept bytes only, so dropped ones do not use up the limit: "rig 7\n" becomes
        // "rig7", length 4.
        if (identity.size() == MAX_WORKER_LENGTH) {
            break;
        }
        if (is_worker_name_byte(c)) {
            identity += c;
        }
    }
    return identity;
}

}  // namespace velmora_algo_tamberline::runner
