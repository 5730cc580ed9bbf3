#pragma once

// Text that came from the network, made safe to print on an operator's terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora_algo_tamberline::text {

// How much of a foreign text a console line shows by default, in bytes of the original.
inline constexpr std::size_t PRINTABLE_LIMIT = 256;

// `text` with every character that a terminal would act on or hide written out instead:
// C0 and C1 controls (escape sequences, CSI), DEL, characters that change the direction of the
// text (bidi embeddings, overrides, isolates and marks), invisible formatting and the line and
// paragraph separators, each as \u{XXXX}; a byte that is not well-formed UTF-8 as \x{XX}. When
// more than `limit` bytes of `text` would be shown, the rest is cut at a character and replaced
// by "...[N more bytes]". Pure; any thread.
std::string printable(std::string_view text, std::size_t limit = PRINTABLE_LIMIT);

}  // namespace velmora_algo_tamberline::text
