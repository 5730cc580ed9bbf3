#include "testpool/certificate.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace velmora_testpool {

namespace {

using velmora_runtime::fail;
using velmora_runtime::Result;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `arguments` (the program first, looked up on PATH) with both output streams going to
// `log`; fails with the log's text when the program does not exit with status 0.
Result<void> run(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return fail(fmt::format("cannot run {}: {}", arguments.front(), std::strerror(spawned)));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return fail(fmt::format("waitpid: {}", std::strerror(errno)));
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(fmt::format("{} failed: {}", arguments.front(), read_text(log)));
    }
    return {};
}

}  // namespace

Result<TempDirectory> TempDirectory::create() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
    }
    return TempDirectory(pattern);
}

TempDirectory::TempDirectory(TempDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TempDirectory& TempDirectory::operator=(TempDirectory&& other) noexcept {
    if (this != &other) {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDirectory::~TempDirectory() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

Result<TlsFiles> make_self_signed(const std::filesystem::path& directory, std::string_view stem,
                                  const std::vector<std::string>& alt_names) {
    if (alt_names.empty()) {
        return fail("a certificate needs at least one subjectAltName");
    }
    TlsFiles files{directory / fmt::format("{}.crt", stem),
                   directory / fmt::format("{}.key", stem)};
    const auto& first = alt_names.front();
    const std::string common_name = first.substr(first.find(':') + 1);
    const auto made =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=" + common_name, "-addext",
             fmt::format("subjectAltName={}", fmt::join(alt_names, ",")), "-keyout",
             files.private_key.string(), "-out", files.certificate.string()},
            directory / fmt::format("{}.log", stem));
    if (!made) {
        return std::unexpected(made.error());
    }
    return files;
}

}  // namespace velmora_testpool
