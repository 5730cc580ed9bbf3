/*
 * Implements the helpers that run a test body in a child process, manage temporary directories and
 * work out expected hits on the CPU. A body runs through expect_in_child; when it has an answer,
 * the text comes back over a pipe and counts as valid if the child added no failure to the current
 * test. The message helpers treat bytes 20 to 51 as one big-endian nonce, and reference_hits
 * builds on with_offset and digest to list the offsets that a scanner should find.
 */
#include "device_test_support.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "velmora_cpu_driver/child_test.hpp"
#include "velmora_cpu_driver/hooks.hpp"

namespace device_test {

namespace {

// Counts the failed parts recorded so far in the running test, so it needs a current test. Callers
// compare two counts, since earlier failures stay in the result.
int failed_part_count() {
    const auto* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    }
    return failed;
}

}  // namespace

std::optional<std::string> in_standin_reply(const Settings& settings,
                                            const std::function<std::string()>& body) {
    // The reply travels through a pipe, read once the child has ended: it must be short.
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int failures_before = failed_part_count();
    velmora_cpu_driver::expect_in_child(settings, [&] {
        ::close(fds[0]);
        const std::string reply = body();
        // A write may take just part of the reply, so the loop goes on from the first byte not yet
        // written.
        for (std::size_t written = 0; written < reply.size();) {
            const ssize_t n = ::write(fds[1], reply.data() + written, reply.size() - written);
            if (n <= 0) {
                ADD_FAILURE() << "cannot pass the reply to the parent";
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    const bool child_ok = failed_part_count() == failures_before;
    ::close(fds[1]);
    std::string reply;
    char buffer[4096];
    // Read returns 0 once no write end is open, so the parent must have closed its own copy first
    // or this loop would wait for ever.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (!child_ok) {
        return std::nullopt;
    }
    return reply;
}

void in_standin(const Settings& settings, const std::function<void()>& body) {
    velmora_cpu_driver::expect_in_child(settings, body);
}

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora-device-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Gives bare names from the top level, in the unspecified order of directory_iterator.
std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

void expect_nothing_live() {
    const VelmoraStandinLive live = velmora_cpu_driver::live_resources();
    EXPECT_EQ(live.contexts, 0);
    EXPECT_EQ(live.modules, 0);
    EXPECT_EQ(live.device_allocations, 0);
    EXPECT_EQ(live.host_allocations, 0);
    EXPECT_EQ(live.events, 0);
}

Message random_message(std::mt19937_64& rng) {
    Message m{};
    for (auto& b : m) {
        b = static_cast<std::uint8_t>(rng());
    }
    return m;
}

void set_low_word(Message& m, std::uint32_t value) {
    // Big-endian: 0x01020304 puts 0x01 in byte 48 and 0x04 in byte 51.
    for (int i = 0; i < 4; ++i) {
        m[48 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

void set_upper_nonce_all_ones(Message& m) {
    for (int i = 20; i < 48; ++i) {
        m[i] = 0xff;
    }
}

Message with_offset(Message m, std::uint64_t offset) {
    // Adds byte by byte from the lowest, with the carry folded into what is left of the offset.
    // Adding 1 to a last byte of 0xff gives the sum 0x100: byte 51 becomes 0 and 1 moves on to
    // byte 50. A carry out of byte 20 is dropped, so the nonce wraps and the bytes before it stay
    // as they were.
    for (int at = 51; at >= 20 && offset != 0; --at) {
        const std::uint64_t sum = m[at] + (offset & 0xff);
        m[at] = static_cast<std::uint8_t>(sum);
        offset = (offset >> 8) + (sum >> 8);
    }
    return m;
}

Target target_with_lead(std::mt19937_64& rng, std::uint8_t lead) {
    Target t{};
    for (auto& b : t) {
        b = static_cast<std::uint8_t>(rng());
    }
    t[0] = lead;
    return t;
}

Target digest(const Message& m) {
    Target d{};
    SHA256(m.data(), m.size(), d.data());
    return d;
}

std::vector<std::uint32_t> reference_hits(const Message& m, const Target& target,
                                          std::uint32_t count) {
    std::vector<std::uint32_t> hits;
    for (std::uint32_t idx = 0; idx < count; ++idx) {
        // Arrays compare from the first byte on, which for unsigned bytes is the order of
        // big-endian numbers. A digest equal to the target is no hit.
        if (digest(with_offset(m, idx)) < target) {
            hits.push_back(idx);
        }
    }
    return hits;
}

}  // namespace device_test
