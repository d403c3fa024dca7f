/*
 * Checks the JSON parser and the Unicode text helpers on literal inputs, each test standing alone.
 * Expected non-ASCII output is spelled as UTF-8 bytes in hex, so the encoding of the source cannot
 * change what is compared.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"

using namespace tarvik;

TEST(Json, ParsesAndWritesBackCompactText) {
    auto j = parse_json(
        R"( {"a": [1, -2.5e3, true, null], "b": "x\"\\\n\u00e9\ud83d\ude00", "c": {}} )");
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(
        j->dump(),
        "{\"a\":[1,-2.5e3,true,null],\"b\":\"x\\\"\\\\\\n\xC3\xA9\xF0\x9F\x98\x80\",\"c\":{}}");
    EXPECT_EQ(j->find("a")->items()[0].as_uint(), 1u);
    EXPECT_FALSE(j->find("a")->items()[1].as_uint());
}

TEST(Json, RejectsMalformedText) {
    for (const char* bad : {"{", "[1,]", "01", "\"\\x\"", "\"\\ud800\"", "{\"a\":1 \"b\":2}", "tru",
                            "\"a\nb\"", "1 2", "-"}) {
        EXPECT_FALSE(parse_json(bad)) << bad;
    }
}

TEST(Text, RepairsInvalidUtf8AndTrimsUnicodeSpace) {
    EXPECT_EQ(repair_utf8("a\xff"
                          "b\xc3"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids, so each of the three bytes
    // gets its own U+FFFD.
    EXPECT_EQ(repair_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(is_valid_utf8("\xE2\x80\xA6"));
    EXPECT_EQ(trim("\xE3\x80\x80 \t\r\n x y \xC2\xA0\n"), "x y");
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(utf16_to_utf8(u"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    const char16_t lone[] = {u'x', 0xD800, u'y', 0};
    EXPECT_EQ(utf16_to_utf8(lone), "x\xEF\xBF\xBDy");
    EXPECT_EQ(utf16_to_utf8(lone, /*strict=*/true), std::nullopt);
    EXPECT_EQ(to_lower_unicode("D:\\BACKUPS\\\xC3\x84rger"), "d:\\backups\\\xC3\xA4rger");
}

TEST(Text, SplitsLinesAtLineFeedsOnly) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), Lines{});
    EXPECT_EQ(split_lines("a"), Lines{"a"});
    EXPECT_EQ(split_lines("a\n"), Lines{"a"});
    // The carriage return stays in the line, and the empty line between two line feeds counts.
    EXPECT_EQ(split_lines("a\r\n\nb"), (Lines{"a\r", "", "b"}));
    EXPECT_EQ(split_lines("\n\n"), (Lines{"", ""}));
}
