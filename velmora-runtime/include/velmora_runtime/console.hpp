#pragma once

#include <string_view>

namespace velmora_runtime {

// Each call writes its text with one fwrite and flushes, so whole lines of different threads
// never mix and appear at once even when piped. Returns false when the stream refused the write.
[[nodiscard]] bool write_out(std::string_view text);
[[nodiscard]] bool write_err(std::string_view text);

}  // namespace velmora_runtime
