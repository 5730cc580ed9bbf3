// The kernel image embedded in the library, and the resource report written beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/entries.cuh"
#include "kernels/image.hpp"

namespace {

// Every entry of the image, by the table the scanner and the stand-in use too.
std::vector<std::string> entry_names() {
    std::vector<std::string> names;
    for (const auto entry : velmora_tamberline_cuda::ALL_ENTRIES) {
        names.emplace_back(velmora_tamberline_cuda::entry_name(entry));
    }
    return names;
}

// The image is built with this register cap so that every entry keeps it on every architecture.
constexpr unsigned MAX_REGISTERS = 40;

std::set<unsigned> configured_archs() {
    std::set<unsigned> archs;
    std::stringstream list(VELMORA_TEST_CUDA_ARCHS);
    for (std::string arch; std::getline(list, arch, ',');) {
        archs.insert(static_cast<unsigned>(std::stoul(arch)));
    }
    return archs;
}

template <typename T>
T read_le(std::span<const std::byte> bytes, std::size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

TEST(KernelImage, StartsWithTheFatbinMagic) {
    const auto image = velmora_tamberline_cuda::kernel_image();
    ASSERT_GE(image.size(), 16u);
    EXPECT_EQ(read_le<std::uint32_t>(image, 0), 0xBA55ED50u);
}

// Each name as a whole, NUL-terminated symbol: the balanced entries' names are prefixes of the
// others'.
TEST(KernelImage, HoldsEveryEntryName) {
    const auto image = velmora_tamberline_cuda::kernel_image();
    const std::string_view text(reinterpret_cast<const char*>(image.data()), image.size());
    const auto names = entry_names();
    ASSERT_EQ(names.size(), 9u);
    for (const std::string& entry : names) {
        SCOPED_TRACE(entry);
        EXPECT_NE(text.find(entry + '\0'), std::string_view::npos);
    }
}

// The container as nvcc writes it: a 16-byte header (magic, version, header size, payload size)
// and entries, each with a header giving its kind (1 PTX, 2 machine code), header size, payload
// size and, at byte 28, the architecture number.
TEST(KernelImage, CarriesMachineCodeForEveryConfiguredArchitectureAndPtx) {
    const auto image = velmora_tamberline_cuda::kernel_image();
    ASSERT_GE(image.size(), 16u);
    const std::uint16_t header_size = read_le<std::uint16_t>(image, 6);
    const std::uint64_t payload = read_le<std::uint64_t>(image, 8);
    ASSERT_EQ(header_size + payload, image.size());

    std::set<unsigned> machine_code;
    std::set<unsigned> ptx;
    std::size_t at = header_size;
    while (at < image.size()) {
        ASSERT_LE(at + 32, image.size());
        const auto kind = read_le<std::uint16_t>(image, at);
        const auto entry_header = read_le<std::uint32_t>(image, at + 4);
        const auto entry_size = read_le<std::uint64_t>(image, at + 8);
        const auto arch = read_le<std::uint32_t>(image, at + 28);
        (kind == 2 ? machine_code : ptx).insert(arch);
        at += entry_header + entry_size;
    }
    EXPECT_EQ(at, image.size());
    EXPECT_EQ(machine_code, configured_archs());
    EXPECT_TRUE(machine_code.contains(86));
    EXPECT_EQ(ptx, std::set<unsigned>{75});
}

TEST(KernelImage, ResourceReportShowsNoLocalMemoryAndAtMost40RegistersAnywhere) {
    std::ifstream report(VELMORA_TEST_KERNEL_RESOURCES);
    ASSERT_TRUE(report) << "missing " << VELMORA_TEST_KERNEL_RESOURCES;
    std::map<std::string, std::set<unsigned>> seen;
    for (std::string line; std::getline(report, line);) {
        if (line.empty() || line.starts_with('#') || line.starts_with("entry")) {
            continue;
        }
        SCOPED_TRACE(line);
        std::istringstream row(line);
        std::string entry, arch;
        unsigned registers = 0, stack = 1, stores = 1, loads = 1;
        ASSERT_TRUE(row >> entry >> arch >> registers >> stack >> stores >> loads);
        ASSERT_TRUE(arch.starts_with("sm_"));
        EXPECT_GT(registers, 0u);
        EXPECT_LE(registers, MAX_REGISTERS);
        EXPECT_EQ(stack, 0u);
        EXPECT_EQ(stores, 0u);
        EXPECT_EQ(loads, 0u);
        seen[entry].insert(static_cast<unsigned>(std::stoul(arch.substr(3))));
    }
    const auto names = entry_names();
    for (const std::string& entry : names) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(seen[entry], configured_archs());
    }
    EXPECT_EQ(seen.size(), names.size());
}

}  // namespace
