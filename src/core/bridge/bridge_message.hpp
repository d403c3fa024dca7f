// The messages between the control page (or an automation client) and the program, as JSON
// text, the same in every shell:
//   a command  {"id": N, "command": "name", "args": {...}}   ("args" may be left out)
//   a folder   {"id": N, "pickFolder": true}
//   a reply    {"id": N, "ok": true, "value": ...}  or  {"id": N, "ok": false, "error": "..."}
//              with "plain": "..." beside "error" when the failure has a sentence for the owner
//   an event   {"event": "name", "payload": ...}
// N is a whole number from 0 to 2^53 - 1 (exact in a script's numbers). A message that cannot
// be read is answered with an error reply, carrying its id when one could be read (else null).
// A message is UTF-8 throughout; one that is not is refused before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tarvik {

// The largest message accepted, in bytes; larger ones are refused unread.
inline constexpr std::size_t kBridgeMessageLimit = 1024 * 1024;
// The largest id: 2^53 - 1.
inline constexpr std::uint64_t kBridgeMaxId = (std::uint64_t{1} << 53) - 1;

struct BridgeRequest {
    // The message's id, whenever it could be read.
    std::optional<std::uint64_t> id;
    // Not empty when the message is refused: the text of the error reply.
    std::string error;
    // A request for the folder picker instead of a command.
    bool pick_folder = false;
    std::string command;
    Json args = Json::object();

    bool ok() const { return error.empty(); }
};

// Reads one message; never fails outright (a refusal is a request with an error).
BridgeRequest parse_bridge_request(std::string_view text);

// The reply to the message with this id (null when it had none that could be read).
std::string bridge_reply(std::optional<std::uint64_t> id, const Result<Json>& result);

// An event for the page's listeners.
std::string bridge_event(std::string_view name, const Json& payload);

} // namespace tarvik
