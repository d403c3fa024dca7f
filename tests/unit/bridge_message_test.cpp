/*
 * Checks the text format of the bridge in both directions: requests are parsed into an id with
 * either a command and its arguments or a wish to pick a folder, and results and events are
 * written as JSON. A refused request keeps its id if that could be read, and the refusal is fed to
 * the reply writer, so the two halves are tested together. Size and UTF-8 are judged on the raw
 * text before any of it is parsed, which is why such refusals carry no id.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/bridge/bridge_message.hpp"

using namespace tarvik;

TEST(BridgeMessage, ReadsCommandsAndFolderRequests) {
    auto full = parse_bridge_request(R"({"id":7,"command":"change_port","args":{"port":5433}})");
    ASSERT_TRUE(full.ok()) << full.error;
    EXPECT_EQ(full.id, 7u);
    EXPECT_FALSE(full.pick_folder);
    EXPECT_EQ(full.command, "change_port");
    EXPECT_EQ(full.args.dump(), R"({"port":5433})");

    // The id is 2^53 - 1, the largest up to which a JavaScript number holds every integer exactly.
    // The keys may come in either order, and absent args become an empty object, not null.
    auto bare = parse_bridge_request(R"({"command":"status","id":9007199254740991})");
    ASSERT_TRUE(bare.ok()) << bare.error;
    EXPECT_EQ(bare.id, kBridgeMaxId);
    EXPECT_EQ(bare.args.dump(), "{}");

    // Zero is a valid id, so code must not take it for "no id". Blanks around the object do no
    // harm.
    auto pick = parse_bridge_request(R"( {"id":0,"pickFolder":true} )");
    ASSERT_TRUE(pick.ok()) << pick.error;
    EXPECT_TRUE(pick.pick_folder);
    EXPECT_EQ(pick.id, 0u);
}

TEST(BridgeMessage, RefusesWhatItCannotReadAndKeepsTheIdWhenItCan) {
    struct Case {
        std::string text;
        // Empty when the refusal came before the id could be read. Once it is known, later
        // refusals carry it, so the caller can match the answer to its request.
        std::optional<std::uint64_t> id;
        // Only the beginning is compared, since a parser's details may follow it.
        const char* error_start;
    };
    // The order of the checks decides the result: UTF-8, JSON, object, id, then the content. So a
    // message with id 8 and a bad byte has no id in its refusal, while one with id 4 and no
    // command keeps it. The id 9007199254740992 is one above the largest allowed and counts as
    // absent, not as clamped. A repeated key makes the whole message invalid, because either value
    // might be the one meant.
    const Case cases[] = {
        {"", std::nullopt, "the message is not JSON"},
        {"{\"id\":1,", std::nullopt, "the message is not JSON"},
        {"[1,2]", std::nullopt, "the message is not a JSON object"},
        {"\"status\"", std::nullopt, "the message is not a JSON object"},
        {R"({"command":"status"})", std::nullopt, "the message has no id"},
        {R"({"id":"3","command":"status"})", std::nullopt, "the message has no id"},
        {R"({"id":-1,"command":"status"})", std::nullopt, "the message has no id"},
        {R"({"id":1.5,"command":"status"})", std::nullopt, "the message has no id"},
        {R"({"id":9007199254740992,"command":"status"})", std::nullopt, "the message has no id"},
        {R"({"id":1,"id":2,"command":"status"})", std::nullopt, "the message is not JSON"},
        {R"({"id":4})", 4, "the message names no command"},
        {R"({"id":4,"command":""})", 4, "the message names no command"},
        {R"({"id":4,"command":7})", 4, "the message names no command"},
        {R"({"id":5,"command":"status","args":[]})", 5,
         "invalid arguments for status: expected an object of named arguments"},
        {R"({"id":5,"command":"status","args":null})", 5, "invalid arguments for status"},
        {R"({"id":6,"pickFolder":false})", 6, "`pickFolder` must be true"},
        {R"({"id":6,"pickFolder":true,"command":"status"})", 6, "`pickFolder` must be true"},
        // Bytes that are not UTF-8, wherever they stand, are refused before anything is read,
        // so that no refusal quotes them.
        {"{\"id\":8,\"command\":\"st\xffus\"}", std::nullopt, "the message is not valid UTF-8"},
        {"{\"id\":8,\"\xc3\":1,\"\xc3\":2}", std::nullopt, "the message is not valid UTF-8"},
        {"{\"id\":8,\"command\":\"status\",\"args\":{\"\xed\xa0\x80\":1}}", std::nullopt,
         "the message is not valid UTF-8"},
        {"{\"id\":8,\"command\":\"x\"}\xf0\x9f", std::nullopt, "the message is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto request = parse_bridge_request(c.text);
        EXPECT_FALSE(request.ok()) << c.text;
        EXPECT_EQ(request.id, c.id) << c.text;
        // With position 0, rfind tests for a prefix: it gives 0 only if the error begins with this
        // text.
        EXPECT_EQ(request.error.rfind(c.error_start, 0), 0u) << c.text << " -> " << request.error;
        // Every refusal can be answered.
        auto reply_text = bridge_reply(request.id, fail(request.error));
        // Holds also for requests with broken bytes, because the refusal does not quote them.
        EXPECT_TRUE(is_valid_utf8(reply_text)) << c.text;
        auto reply = parse_json(reply_text);
        ASSERT_TRUE(reply) << c.text;
    }
}

TEST(BridgeMessage, RefusesAHugeMessageUnread) {
    std::string big = R"({"id":1,"command":"set_backup_dir","args":{"dir":")";
    // The filler alone is as long as the limit, so the text around it takes the message over.
    big += std::string(kBridgeMessageLimit, 'a');
    big += "\"}}";
    auto request = parse_bridge_request(big);
    EXPECT_FALSE(request.ok());
    // The id stands right at the front, yet it is not reported: the length is checked before
    // anything is parsed.
    EXPECT_EQ(request.id, std::nullopt);
    EXPECT_NE(request.error.find("too large"), std::string::npos) << request.error;

    // Just under the limit is read.
    std::string fits = R"({"id":1,"command":"x","args":{"d":")";
    // The 3 is the length of the closing quote and two braces. The size is taken before the filler
    // is added, so the total is exactly the limit, and a message of that length is still read.
    fits += std::string(kBridgeMessageLimit - fits.size() - 3, 'a') + "\"}}";
    ASSERT_EQ(fits.size(), kBridgeMessageLimit);
    EXPECT_TRUE(parse_bridge_request(fits).ok());
}

TEST(BridgeMessage, WritesRepliesAndEvents) {
    // The replies are compared as text, which fixes the order of the keys as well: id, ok, then
    // value or error.
    EXPECT_EQ(bridge_reply(3, Json::object({{"port", Json(5432)}})),
              R"({"id":3,"ok":true,"value":{"port":5432}})");
    EXPECT_EQ(bridge_reply(3, Json()), R"({"id":3,"ok":true,"value":null})");
    // Quotes and line feeds in an error are escaped, so the reply stays valid JSON on a single
    // line.
    EXPECT_EQ(bridge_reply(kBridgeMaxId, fail("no \"quote\"\nhere")),
              R"({"id":9007199254740991,"ok":false,"error":"no \"quote\"\nhere"})");
    // A request whose id could not be read is still answered, with a null id.
    EXPECT_EQ(bridge_reply(std::nullopt, fail("bad")), R"({"id":null,"ok":false,"error":"bad"})");
    EXPECT_EQ(bridge_event("install-step", Json::object({{"label", Json("Start")},
                                                         {"ok", Json(true)},
                                                         {"error", Json("")}})),
              R"({"event":"install-step","payload":{"label":"Start","ok":true,"error":""}})");
    // An event carries no id, since it answers no request. An empty payload is written as null,
    // not left out.
    EXPECT_EQ(bridge_event("focus-port", Json()), R"({"event":"focus-port","payload":null})");
}
