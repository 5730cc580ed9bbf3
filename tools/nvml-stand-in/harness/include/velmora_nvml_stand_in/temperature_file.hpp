#pragma once

// A temperature file for VELMORA_NVML_TEMPERATURE_FILE, for tests that change temperatures
// while the code under test runs. Header-only, for test executables.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velmora_nvml_stand_in {

// A file in the temporary folder holding `text`, removed with the object. `write` replaces the
// content in one step (a new file renamed over it): the stand-in reads the file at every
// temperature query and must never see it half written.
class TemperatureFile {
  public:
    explicit TemperatureFile(std::string_view text)
        : path_(std::filesystem::temp_directory_path() /
                ("velmora-nvml-temperatures-" + std::to_string(::getpid()) + "-" +
                 std::to_string(++created()))) {
        write(text);
    }
    TemperatureFile(const TemperatureFile&) = delete;
    TemperatureFile& operator=(const TemperatureFile&) = delete;
    ~TemperatureFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    void write(std::string_view text) const {
        const std::filesystem::path next = path_.string() + ".next";
        std::ofstream(next) << text;
        std::filesystem::rename(next, path_);
    }

    std::string path() const { return path_.string(); }

  private:
    static std::atomic<unsigned>& created() {
        static std::atomic<unsigned> count{0};
        return count;
    }

    std::filesystem::path path_;
};

}  // namespace velmora_nvml_stand_in
