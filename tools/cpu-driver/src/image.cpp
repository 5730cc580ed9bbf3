#include "image.hpp"

#include <string_view>

namespace velmora_cpu_driver {

namespace {

bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
}

// Entry names appear as NUL-terminated strings in the machine-code sections and as identifiers
// in the PTX text; either way they are delimited by characters no identifier contains.
bool holds_identifier(std::string_view text, std::string_view name) {
    for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const bool starts = at == 0 || !identifier_char(text[at - 1]);
        const auto end = at + name.size();
        const bool ends = end == text.size() || !identifier_char(text[end]);
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool has_fatbin_magic(std::span<const std::byte> image) {
    if (image.size() < sizeof(FATBIN_MAGIC)) {
        return false;
    }
    const auto byte = [&](std::size_t i) { return std::to_integer<std::uint32_t>(image[i]); };
    return (byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) == FATBIN_MAGIC;
}

std::vector<Entry> entries_in(std::span<const std::byte> image) {
    const std::string_view text(reinterpret_cast<const char*>(image.data()), image.size());
    std::vector<Entry> entries;
    for (const Entry entry : ALL_ENTRIES) {
        if (holds_identifier(text, entry_name(entry))) {
            entries.push_back(entry);
        }
    }
    return entries;
}

}  // namespace velmora_cpu_driver
