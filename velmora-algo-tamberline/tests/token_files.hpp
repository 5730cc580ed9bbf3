#pragma once

// A temporary folder for API token files with chosen permissions, removed with everything in it.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora_test {

class TokenFiles {
  public:
    TokenFiles() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ulminer-token-XXXXXX").string();
        folder_ = mkdtemp(pattern.data());
    }
    ~TokenFiles() { std::filesystem::remove_all(folder_); }
    TokenFiles(const TokenFiles&) = delete;
    TokenFiles& operator=(const TokenFiles&) = delete;

    // Writes `text` to the file `name` in the folder and gives it `mode`; its path.
    std::string write(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = folder_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    const std::string& folder() const { return folder_; }

  private:
    std::string folder_;
};

}  // namespace velmora_test
