#pragma once

// Helpers for the scanner tests: running a test body in a child process against a freshly
// configured stand-in driver, messages and targets as bytes, and OpenSSL as the reference for
// which nonces hit.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace device_test {

using Settings = std::vector<std::pair<std::string, std::string>>;
using Message = std::array<std::uint8_t, 84>;
using Target = std::array<std::uint8_t, 32>;

// Runs `body` in a child process whose stand-in driver reads exactly `settings` (the driver is
// loaded for the first time there). The child's failed expectations are printed by the child and
// fail the calling test.
void in_standin(const Settings& settings, const std::function<void()>& body);
// The same for a body that answers with a (short) text: returns it, or none when the child
// failed.
std::optional<std::string> in_standin_reply(const Settings& settings,
                                            const std::function<std::string()>& body);

// A fresh empty directory, removed with its content when the object goes.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

// Expects the stand-in to hold no context reference, module, allocation or event.
void expect_nothing_live();

Message random_message(std::mt19937_64& rng);
void set_low_word(Message& m, std::uint32_t value);
// Sets nonce bytes 20-47 (all but the low word) to 0xFF.
void set_upper_nonce_all_ones(Message& m);
// The message whose 256-bit nonce is larger by `offset`.
Message with_offset(Message m, std::uint64_t offset);

// A random target whose first byte is `lead`: a nonce hits with probability about
// (lead + 0.5) / 256.
Target target_with_lead(std::mt19937_64& rng, std::uint8_t lead);

Target digest(const Message& m);
// Offsets 0..count-1 whose digest is strictly below the target, by OpenSSL.
std::vector<std::uint32_t> reference_hits(const Message& m, const Target& target,
                                          std::uint32_t count);

}  // namespace device_test
