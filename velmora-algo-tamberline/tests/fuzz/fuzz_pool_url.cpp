// Arbitrary --pool values through the URL reader and the redaction used wherever a URL is shown:
// a URL is refused with a reason or read into parts that print back to the same parts, and its
// shown form never carries user information or a query value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/url.hpp"

namespace {

using namespace velmora_algo_tamberline::transport;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The parts printed back as a URL the reader accepts: scheme, Host header and target.
std::string printed(const PoolUrl& url) {
    const bool default_port = url.port == (url.tls ? 443 : 80);
    std::string host = url.host_header();
    if (default_port) {
        host += url.tls ? ":443" : ":80";
    }
    return std::string(url.tls ? "wss://" : "ws://") + host + url.target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = redacted_url(text);
    // A shown URL keeps no query value: each '=' of its query is followed by the placeholder,
    // or by nothing (an empty value).
    const std::size_t query = shown.find('?');
    if (query != std::string::npos) {
        const std::string_view rest = std::string_view(shown).substr(0, shown.find('#', query));
        for (std::size_t at = rest.find('=', query); at != std::string_view::npos;
             at = rest.find('=', at + 1)) {
            const std::string_view value = rest.substr(at + 1);
            require(value.empty() || value.starts_with(REDACTED) || value.starts_with('&'));
        }
    }
    require(!has_user_info(shown) || shown.find(REDACTED) != std::string::npos);

    const auto url = parse_pool_url(text);
    if (!url) {
        require(!url.error().message().empty());
        return 0;
    }
    require(!url->host.empty());
    require(url->target.starts_with('/'));
    require(!has_user_info(text));
    const auto again = parse_pool_url(printed(*url));
    require(again && *again == *url);
    return 0;
}
