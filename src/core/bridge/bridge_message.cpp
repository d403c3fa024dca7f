/*
 * Turns one incoming text into a BridgeRequest and builds the JSON text of replies and events.
 * Parsing is a chain of checks, and the first that fails ends it through refused(). Refusals made
 * before the id is accepted carry no id; later ones carry it, so bridge_reply can name the message
 * that failed. No state is kept between calls.
 */
#include "core/bridge/bridge_message.hpp"

#include "base/text.hpp"

namespace tarvik {
namespace {

BridgeRequest refused(std::optional<std::uint64_t> id, std::string error) {
    BridgeRequest request;
    request.id = id;
    request.error = std::move(error);
    return request;
}

} // namespace

BridgeRequest parse_bridge_request(std::string_view text) {
    // Comes first so that the UTF-8 check and the parser work on bounded input; a text of exactly
    // 1048576 bytes still passes.
    if (text.size() > kBridgeMessageLimit) {
        return refused(std::nullopt, "the message is too large (" + std::to_string(text.size()) +
                                         " bytes; at most " + std::to_string(kBridgeMessageLimit) +
                                         ")");
    }
    // Checked before anything is read from it, so that no refusal or reply carries bytes
    // that are not UTF-8 (the reply would not be JSON).
    if (!is_valid_utf8(text)) {
        return refused(std::nullopt, "the message is not valid UTF-8");
    }
    auto parsed = parse_json(text);
    if (!parsed) {
        return refused(std::nullopt, "the message is not JSON: " + parsed.error());
    }
    Json& message = *parsed;
    if (!message.is_object()) {
        return refused(std::nullopt, "the message is not a JSON object");
    }
    const Json* id_value = message.find("id");
    std::optional<std::uint64_t> id;
    if (id_value != nullptr) {
        id = id_value->as_uint();
    }
    // An id out of range is dropped, not echoed: 9007199254740991 passes, 9007199254740992 is
    // refused and answered with a null id.
    if (!id || *id > kBridgeMaxId) {
        return refused(std::nullopt, "the message has no id (a whole number from 0 to " +
                                         std::to_string(kBridgeMaxId) + ")");
    }
    const Json* pick = message.find("pickFolder");
    const Json* command = message.find("command");
    // The key's presence decides, not its value: {"id": 1, "pickFolder": false, "command":
    // "status"} is refused, not run as a command.
    if (pick != nullptr) {
        if (!pick->is_bool() || !pick->as_bool() || command != nullptr) {
            return refused(id, "`pickFolder` must be true and come without a command");
        }
        BridgeRequest request;
        request.id = id;
        request.pick_folder = true;
        return request;
    }
    if (command == nullptr || !command->is_string() || command->as_string().empty()) {
        return refused(id, "the message names no command");
    }
    BridgeRequest request;
    request.id = id;
    request.command = command->as_string();
    // Without "args" the request keeps its default empty object; an explicit null is not an object
    // and is refused.
    if (Json* args = message.find("args"); args != nullptr) {
        if (!args->is_object()) {
            return refused(id, "invalid arguments for " + request.command +
                                   ": expected an object of named arguments");
        }
        // Moved, not copied: the arguments may be most of a large message.
        request.args = std::move(*args);
    }
    return request;
}

std::string bridge_reply(std::optional<std::uint64_t> id, const Result<Json>& result) {
    Json reply = Json::object();
    // The key is written even without an id, as null.
    reply.set("id", id ? Json(*id) : Json());
    reply.set("ok", result.ok());
    if (result) {
        reply.set("value", result.value());
    } else {
        reply.set("error", result.error());
        // Tested so that "plain" is left out, not sent empty.
        if (!result.failure().plain.empty()) {
            reply.set("plain", result.failure().plain);
        }
    }
    return reply.dump();
}

std::string bridge_event(std::string_view name, const Json& payload) {
    Json event = Json::object();
    event.set("event", std::string(name));
    event.set("payload", payload);
    return event.dump();
}

} // namespace tarvik
