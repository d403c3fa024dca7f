/*
 * Checks how a settings record is written to disk, read back and replaced. The record from
 * sample() goes through save_settings and load_settings, while literal JSON is fed to
 * parse_settings so that defaults, ranges and error positions show without a file. The exact
 * bytes, or settings_text for the same record, are the yardstick for a whole file, even after the
 * saving process was killed.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/settings.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// Leaves backup_hour, keep, pos_password and till_network untouched, so the text expected by the
// round-trip test pins their defaults too. The backslashes and quotes in the paths make the writer
// escape.
Settings sample() {
    Settings s;
    s.port = 7432;
    s.data_dir = "C:\\ProgramData\\Tarvik\\pos-db";
    s.superuser_password = "0123456789abcdef0123456789abcdef";
    s.backup_dir = "\\\\nas\\share\\pos \"backups\"";
    return s;
}

} // namespace

TEST(Settings, WritesTheExactFormatAndRoundTripsByteForByte) {
    TempDir dir;
    auto file = dir / "Tarvik" / "dbserver.json";
    ASSERT_TRUE(save_settings(sample(), file));
    std::string first = read_file(file);
    // Key order, indent and the absent newline after the closing brace all count here. One
    // backslash in a value is two in the file and four in this literal, so the pair that opens the
    // share's path appears as eight.
    EXPECT_EQ(first, "{\n"
                     "  \"port\": 7432,\n"
                     "  \"data_dir\": \"C:\\\\ProgramData\\\\Tarvik\\\\pos-db\",\n"
                     "  \"superuser_password\": \"0123456789abcdef0123456789abcdef\",\n"
                     "  \"backup_dir\": \"\\\\\\\\nas\\\\share\\\\pos \\\"backups\\\"\",\n"
                     "  \"backup_hour\": 3,\n"
                     "  \"keep\": 14,\n"
                     "  \"pos_password\": \"HARBOR_TIL_DUSK_7319\",\n"
                     "  \"till_network\": \"samenet\"\n"
                     "}");
    auto loaded = load_settings(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample());
    ASSERT_TRUE(save_settings(*loaded, file));
    EXPECT_EQ(read_file(file), first);
}

TEST(Settings, MissingOptionalKeysTakeTheirDefaultsAndUnknownKeysAreDropped) {
    // The unknown key holds an object with an array inside, so the parser has to step over a whole
    // nested value and still find the port behind it.
    auto s = parse_settings(R"({"data_dir": "D:\\db", "comment": {"a": [1, 2]}, "port": 1})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->port, 1);
    EXPECT_EQ(s->data_dir, "D:\\db");
    EXPECT_EQ(s->superuser_password, "");
    EXPECT_EQ(s->backup_dir, "");
    EXPECT_EQ(s->backup_hour, 3);
    EXPECT_EQ(s->keep, 14u);
    EXPECT_EQ(s->pos_password, "HARBOR_TIL_DUSK_7319");
    // A file from before the key: the tills are admitted from this machine's networks only.
    EXPECT_EQ(s->till_network, "samenet");
    EXPECT_EQ(settings_text(*s).find("comment"), std::string::npos);
}

TEST(Settings, ValuesAreOnlyCheckedForTypeAndRange) {
    // Hour 30 is no hour of the day, but it fits the field's number type and is accepted; 300, in
    // the next test, does not fit.
    auto s = parse_settings(R"({"port": 0, "data_dir": "x", "backup_hour": 30, "keep": 0})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->port, 0);
    EXPECT_EQ(s->backup_hour, 30);
    EXPECT_EQ(s->keep, 0u);
    // This keep is 2^64 - 1. It has to be read as an integer, since a double would round it up to
    // 2^64.
    auto big = parse_settings(R"({"port": 65535, "data_dir": "x", "keep": 18446744073709551615})");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->keep, UINT64_MAX);
}

TEST(Settings, RejectsInvalidFilesWithTheProblemAndItsPosition) {
    struct Case {
        const char* text;
        const char* expected; // part of the message
    };
    // Lines and columns count from 1. In the trailing case the object takes 28 characters and a
    // space follows, so the stray x is in column 30. A byte order mark is not skipped: it is
    // already the unexpected value in column 1.
    const Case cases[] = {
        {R"({"data_dir": "x"})", "missing field `port` at line 1 column 1"},
        {R"({"port": 5})", "missing field `data_dir`"},
        {"\xEF\xBB\xBF{\"port\": 5, \"data_dir\": \"x\"}", "expected value at line 1 column 1"},
        {"{\"port\": 5,\n \"port\": 6, \"data_dir\": \"x\"}",
         "duplicate field `port` at line 2 column 2"},
        {R"({"port": "5", "data_dir": "x"})", "port: invalid type: string \"5\", expected u16"},
        {R"({"port": 65536, "data_dir": "x"})",
         "port: invalid value: integer `65536`, expected u16"},
        {R"({"port": 5, "data_dir": "x", "backup_hour": 300})",
         "backup_hour: invalid value: integer `300`"},
        {R"({"port": 5, "data_dir": "x", "keep": -1})", "keep: invalid value: integer `-1`"},
        {R"({"port": 5.5, "data_dir": "x"})", "invalid type: floating point `5.5`"},
        {R"({"port": 5, "data_dir": 7})", "data_dir: invalid type: integer `7`, expected a string"},
        {R"({"port": 5, "data_dir": null})", "invalid type: null"},
        {R"({"port": 5, "data_dir": "x"} x)", "trailing characters at line 1 column 30"},
        {R"({"port": 5, "data_dir": "x"},)", "trailing characters"},
        {R"([1])", "expected the settings object"},
        {"{\"port\": 5,\n\"data_dir\" \"x\"}", "expected `:` at line 2 column 12"},
        {"", "EOF while parsing a value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = parse_settings(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.expected), std::string::npos)
            << "input: " << c.text << "\nmessage: " << r.error();
    }
}

TEST(Settings, LoadWarnsAboutAnInvalidFileAndIsSilentAboutAMissingOne) {
    LogCapture log;
    TempDir dir;
    EXPECT_FALSE(load_settings(dir / "missing.json"));
    write_text(dir / "bad.json", "{\"data_dir\": \"x\"}");
    EXPECT_FALSE(load_settings(dir / "bad.json"));
    // A lone E9 byte is not valid UTF-8, because it announces a longer sequence that the closing
    // quote cuts off. This load fails as well, but adds no line to the log: the single line
    // expected below belongs to bad.json.
    write_text(dir / "latin1.json", "{\"port\": 1, \"data_dir\": \"caf\xE9\"}");
    EXPECT_FALSE(load_settings(dir / "latin1.json"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[WARN] " + path_text(dir / "bad.json") +
                            " could not be read: missing field `port` at line 1 column 1");
}

TEST(Settings, SaveRecreatesTheFolderAndKeepsTheFileOwnerOnly) {
    TempDir dir;
    auto file = dir / "gone" / "Tarvik" / "dbserver.json";
    write_text(file, "old");
    fs::permissions(file, fs::perms::all);
    // Removing the tree after the file was written leaves the save without a folder, so it has to
    // create both levels again.
    fs::remove_all(dir / "gone");
    ASSERT_TRUE(save_settings(sample(), file));
    EXPECT_TRUE(load_settings(file));
#ifndef _WIN32
    write_text(file, "old");
    // Now the old file still exists with loose permissions, and the save must not hand them on to
    // the new one.
    fs::permissions(file, fs::perms::all);
    ASSERT_TRUE(save_settings(sample(), file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Settings, SaveReportsTheSystemError) {
    TempDir dir;
    // A plain file stands where the parent folder should be. That makes the save fail for root
    // too, which a folder without write permission would not.
    write_text(dir / "file", "x");
    auto r = save_settings(sample(), dir / "file" / "dbserver.json");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

#ifndef _WIN32
TEST(Settings, AKillInTheMiddleOfASaveLeavesTheOldFileOrTheNewOneAndStillInstalled) {
    // A real process saving two different records over and over, killed at a random moment:
    // whatever moment it is, the file is one of the two whole, and loads.
    TempDir dir;
    auto file = dir / "Tarvik" / "dbserver.json";
    Settings a = sample();
    Settings b = sample();
    b.port = 5433;
    // The records also differ in length, so a file mixed from both, or cut short, equals neither
    // text.
    b.backup_dir = std::string(64 * 1024, 'b'); // a long write widens the window
    ASSERT_TRUE(save_settings(a, file));
    int torn = 0;
    for (int round = 0; round < 60; ++round) {
        // Odd numbers save a and even ones b, so the content keeps changing under the kill. The
        // result of a save is dropped because only the file left behind is judged.
        ASSERT_TRUE(
            write_until_killed([&](unsigned i) { (void)save_settings(i % 2 ? a : b, file); }));
        auto text = read_file(file);
        bool whole = text == settings_text(a) || text == settings_text(b);
        torn += !whole;
        EXPECT_TRUE(whole) << "round " << round << ": " << text.size() << " bytes";
        auto loaded = load_settings(file);
        ASSERT_TRUE(loaded) << "round " << round << ": the program would start as not installed";
        EXPECT_TRUE(*loaded == a || *loaded == b);
    }
    EXPECT_EQ(torn, 0);
    // A replacement file left by a killed save is no obstacle to the next one.
    ASSERT_TRUE(save_settings(a, file));
    EXPECT_EQ(read_file(file), settings_text(a));
    // A finished save leaves no replacement file, which would be a second copy of the passwords on
    // the disk.
    EXPECT_FALSE(fs::exists(replacement_path(file)));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
#endif
