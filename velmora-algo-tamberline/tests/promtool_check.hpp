#pragma once

// Prometheus's own linter over a metrics text, for the tests of the /metrics page.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

struct Promtool {
    int status = -1;
    std::string output;
};

// `promtool check metrics` over the text: its exit status and everything it printed.
inline Promtool promtool_check(const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("status-metrics-" + std::to_string(getpid()) + ".txt");
    std::ofstream(path, std::ios::binary) << text;
    const std::string command = "promtool check metrics < '" + path.string() + "' 2>&1";
    Promtool result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[512];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) {
        result.output.append(chunk, n);
    }
    const int status = pclose(pipe);
    std::filesystem::remove(path);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
