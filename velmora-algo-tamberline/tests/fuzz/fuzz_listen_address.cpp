// Arbitrary --api values through the listen address reader: each is refused with a reason or
// read into a host and port that print back to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "status/listen_address.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmora_algo_tamberline::status::parse_listen_address;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto address = parse_listen_address(text);
    if (!address) {
        require(!address.error().message().empty());
        return 0;
    }
    require(!address->host.empty());
    require(address->port != 0);
    const auto again = parse_listen_address(address->to_string());
    require(again && *again == *address);
    return 0;
}
