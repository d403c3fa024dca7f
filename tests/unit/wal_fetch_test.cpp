// The program's own restore_command: the folders it is given in hex, the names it refuses,
// which file serves (a whole one before a streamed part) and the copy through a temporary
// name. Runs under Wine too, where the folders hold letters outside the ANSI code page.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/restore/wal_fetch.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

const std::string kSeg = "000000010000000000000004";

TEST(WalFetch, FoldersTravelAsHexAndOnlyArchiveNamesAreTaken) {
    const std::string folder = "C:\\Kassen Daten \xc3\xb6\\backups\\wal \xe2\x82\xac";
    EXPECT_EQ(hex_text("A \xc3\xb6"), "4120c3b6");
    EXPECT_EQ(from_hex_text(hex_text(folder)), folder);
    EXPECT_EQ(from_hex_text("4120C3B6"), "A \xc3\xb6");
    for (std::string_view bad : {"412", "4g", "41 20"}) {
        EXPECT_FALSE(from_hex_text(bad)) << bad;
    }

    auto ok =
        parse_fetch_request({hex_text(folder), hex_text("/far"), kSeg, "pg_wal\\RECOVERYXLOG"});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->folders, (std::vector<fs::path>{path_from_text(folder), path_from_text("/far")}));
    EXPECT_EQ(ok->file, kSeg);
    EXPECT_EQ(ok->target, path_from_text("pg_wal\\RECOVERYXLOG"));
    for (const std::string& name : {std::string("00000002.history"), kSeg + ".00000028.backup"}) {
        EXPECT_TRUE(parse_fetch_request({hex_text("/a"), name, "p"})) << name;
    }
    // What the server never asks for, and what would reach outside the folder.
    const std::vector<std::vector<std::string>> refused = {
        {hex_text("/a"), "../" + kSeg, "p"},
        {hex_text("/a"), "..\\" + kSeg, "p"},
        {hex_text("/a"), "sub/" + kSeg, "p"},
        {hex_text("/a"), kSeg + ".partial", "p"},
        {hex_text("/a"), "00000001000000000000000g", "p"},
        {hex_text("/a"), "", "p"},
        {"/a", kSeg, "p"},               // a folder not in hex
        {"", kSeg, "p"},                 // no folder
        {hex_text("/a\xff"), kSeg, "p"}, // not UTF-8
        {hex_text("/a"), kSeg, ""},      // no target
        {kSeg, "p"},                     // too few
    };
    for (const auto& args : refused) {
        auto r = parse_fetch_request(args);
        EXPECT_FALSE(r) << (args.size() > 1 ? args[1] : "");
    }
}

TEST(WalFetch, TheProgramMustHaveAnAsciiSpellingForTheServersShell) {
    TempDir dir;
    write_text(dir / "tarvik-dbserver.exe", "");
    EXPECT_TRUE(check_fetch_program(dir / "tarvik-dbserver.exe"));
    const fs::path other = dir.path() / path_from_text("Kasse S\xc3\xbc"
                                                       "d \xce\xa9");
    write_text(other / "tarvik-dbserver.exe", "");
    // Windows keeps a short form where the volume makes them (Wine always does); elsewhere
    // there is none.
    auto r = check_fetch_program(other / "tarvik-dbserver.exe");
    EXPECT_EQ(static_cast<bool>(r), platform::ascii_path(other) != other)
        << (r ? std::string() : r.error());
}

TEST(WalFetch, TheFirstWholeFileServesElseTheStreamedPartAndTheServerIsToldWhenNone) {
    TempDir dir;
    const fs::path local = dir.path() / path_from_text("Kassen Daten \xc3\xb6") / "wal";
    const fs::path far = dir.path() / path_from_text("Sicherung \xc3\xa9 \xe2\x82\xac") / "wal";
    fs::create_directories(local);
    fs::create_directories(far);
    fs::create_directories(dir / "data" / "pg_wal");
    write_text(local / "000000010000000000000002", "local 2");
    write_text(far / "000000010000000000000002", "far 2");
    write_text(far / "000000010000000000000003", "far 3");
    write_text(far / "000000010000000000000003.partial", "streamed 3");
    write_text(far / (kSeg + ".partial"), "streamed 4");
    write_text(local / (kSeg + ".partial"), "ended here 4");
    write_text(far / "00000002.history.partial", "never");

    struct Case {
        std::string file;
        FetchOutcome outcome;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"000000010000000000000002", FetchOutcome::Copied, "local 2"},
        {"000000010000000000000003", FetchOutcome::Copied, "far 3"},
        {kSeg, FetchOutcome::Copied, "ended here 4"}, // the parts in folder order, too
        {"000000010000000000000005", FetchOutcome::NotThere, ""},
        {"00000002.history", FetchOutcome::NotThere, ""},
    };
    const fs::path target = dir / "data" / "pg_wal" / "RECOVERYXLOG";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_text(target, "what the last fetch left");
        std::string message;
        FetchRequest request{{local, far}, c.file, target};
        EXPECT_EQ(fetch_wal(request, message), c.outcome) << message;
        if (c.outcome == FetchOutcome::Copied) {
            EXPECT_EQ(read_file(target), c.content);
        } else {
            EXPECT_NE(message.find(c.file), std::string::npos) << message;
        }
        EXPECT_FALSE(fs::exists(dir / "data" / "pg_wal" / "RECOVERYXLOG.fetching"));
    }
    fs::remove(local / (kSeg + ".partial"));
    std::string message;
    ASSERT_EQ(fetch_wal({{local, far}, kSeg, target}, message), FetchOutcome::Copied);
    EXPECT_EQ(read_file(target), "streamed 4");

    // A target the copy cannot write: a failure the server's log names, not "not there".
    ASSERT_EQ(
        fetch_wal(
            {{local, far}, "000000010000000000000002", dir / "no such folder" / "RECOVERYXLOG"},
            message),
        FetchOutcome::Failed);
    EXPECT_NE(message.find("could not be copied"), std::string::npos) << message;

    // The whole mode from its arguments; the target relative to the working folder is the
    // server's form, tried here in full.
    EXPECT_EQ(run_fetch_wal_mode({hex_text(path_text(local)), hex_text(path_text(far)),
                                  "000000010000000000000003", path_text(target)}),
              0);
    EXPECT_EQ(read_file(target), "far 3");
    EXPECT_EQ(run_fetch_wal_mode({hex_text(path_text(local)), "../x", path_text(target)}), 126);
    EXPECT_EQ(run_fetch_wal_mode(
                  {hex_text(path_text(local)), "000000010000000000000009", path_text(target)}),
              1);
    EXPECT_TRUE(is_fetch_wal_mode({"--fetch-wal", "x"}));
    EXPECT_FALSE(is_fetch_wal_mode({"--tray", "--fetch-wal"}));
}

} // namespace
