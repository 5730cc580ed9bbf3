// Arbitrary control requests (target, then Authorization field, split at the first newline)
// through the control desk: every answer is a JSON object with a known status, a control call is
// made only for a request that carries the token and answers 200 after exactly one call, and an
// answer holds the token only where the client wrote it into the target itself.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "status/api_token.hpp"
#include "status/control_desk.hpp"
#include "status/controls.hpp"

namespace {

using namespace velmora_algo_tamberline::status;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr std::string_view TOKEN = "fuzz-control-token";

// Counts calls; a GPU or pool number above 3 is one this run does not have.
class CountingControls final : public Controls {
  public:
    ControlResult pause(std::optional<std::uint64_t> gpu) override { return gpu_call(gpu); }
    ControlResult resume(std::optional<std::uint64_t> gpu) override { return gpu_call(gpu); }
    ControlResult switch_pool(std::size_t index) override {
        ++calls;
        return index > 3 ? ControlResult{ControlOutcome::bad_value, "no such pool"}
                         : ControlResult{ControlOutcome::done, "moving"};
    }
    ControlResult reload() override {
        ++calls;
        return {ControlOutcome::refused, "no configuration file given: nothing to reload"};
    }
    int calls = 0;

  private:
    ControlResult gpu_call(std::optional<std::uint64_t> gpu) {
        ++calls;
        return gpu && *gpu > 3 ? ControlResult{ControlOutcome::bad_value, "no such GPU"}
                               : ControlResult{ControlOutcome::done, "done"};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    ControlRequest request{.target = std::string(input.substr(0, split)),
                           .authorization = split == std::string_view::npos
                                                ? std::string()
                                                : std::string(input.substr(split + 1)),
                           .client = "192.0.2.7"};
    static const auto token = ApiToken::from_text(TOKEN, "fuzz");
    require(token.has_value());
    CountingControls controls;
    ControlDesk desk(*token, controls);
    const ControlAnswer answer = desk.handle(request, velmora_runtime::Instant{});

    // The scheme in any letter case, then the token exactly.
    std::string scheme = request.authorization.substr(0, 7);
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool authorised =
        scheme == "bearer " && std::string_view(request.authorization).substr(7) == TOKEN;
    require(authorised || controls.calls == 0);
    require(controls.calls <= 1);
    require(answer.status != 200 || controls.calls == 1);
    require(answer.status == 200 || answer.status == 400 || answer.status == 401 ||
            answer.status == 404 || answer.status == 409 || answer.status == 429);
    require(answer.challenge == (answer.status == 401));
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    require(body.is_object() && body.contains("ok") && body["ok"].is_boolean());
    require(body["ok"].get<bool>() == (answer.status == 200));
    // A client may see its own words again (a parameter's name), never the token otherwise.
    require(answer.body.find(TOKEN) == std::string::npos ||
            request.target.find(TOKEN) != std::string::npos);
    return 0;
}
