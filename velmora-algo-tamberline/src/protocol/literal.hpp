#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora_algo_tamberline::protocol {

// Quoted renderings for error messages, so that an offending byte or text is shown unambiguously
// on one line: quotes and backslashes get a backslash, control characters become \n, \r, \t, \0
// or \u{1f}.

// One byte as a character literal in single quotes: 'g', '\''. A byte above 0x7F is shown as the
// character with that code (0xE9 gives 'é').
std::string char_literal(std::uint8_t byte);

// Text in double quotes: "a\"b". Bytes above 0x7F are copied unchanged (the text is UTF-8).
std::string string_literal(std::string_view text);

}  // namespace velmora_algo_tamberline::protocol
