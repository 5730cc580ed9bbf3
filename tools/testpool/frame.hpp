#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora_testpool {

// The wire bytes of one text message as a server writes it (frames unmasked): one frame, or
// with `fragment` > 0 and a longer message, a text frame and continuation frames of at most
// `fragment` payload bytes each, FIN set on the last. For writing frames below a WebSocket
// stream, a few bytes at a time.
std::string server_text_frames(std::string_view message, std::size_t fragment);

}  // namespace velmora_testpool
