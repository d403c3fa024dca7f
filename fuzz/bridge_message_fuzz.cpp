// The page's messages: every message is read or refused, and the reply to it is always
// UTF-8 JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/bridge/bridge_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = tarvik::parse_bridge_request(text);
    tarvik::Result<tarvik::Json> outcome =
        request.ok() ? tarvik::Result<tarvik::Json>(request.args)
                     : tarvik::Result<tarvik::Json>(tarvik::fail(request.error));
    std::string reply = tarvik::bridge_reply(request.id, outcome);
    if (!tarvik::is_valid_utf8(reply) || !tarvik::parse_json(reply)) {
        std::abort();
    }
    return 0;
}
