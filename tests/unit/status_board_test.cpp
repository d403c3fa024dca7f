// What the page and the tray are shown between status passes while the stream runs: the
// stream's newer moment goes out at once, an older one never replaces a newer one, and a pass
// in which the stream no longer reaches furthest is shown as it is; what the page asked for
// itself is what a later moment is carried in.
#include <gtest/gtest.h>

#include "common/fake_shell.hpp"
#include "core/program/status_board.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

std::chrono::system_clock::time_point at(std::int64_t unix_ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
}

ServerStatus streaming_pass(std::int64_t up_to_ms, const std::string& line) {
    ServerStatus s;
    s.installed = true;
    s.state = "Running";
    s.running = true;
    s.clients = 2;
    s.protection = line;
    s.protected_until = up_to_ms;
    s.protection_streamed = true;
    return s;
}

FollowedProtection followed(std::int64_t up_to_ms, const std::string& line, bool streamed = true) {
    FollowedProtection f;
    f.look.line = line;
    f.reached.up_to = at(up_to_ms);
    f.reached.streamed = streamed;
    return f;
}

std::size_t status_events(const FakeShell& shell) {
    std::size_t n = 0;
    for (const auto& [name, payload] : shell.events) {
        n += name == "status" ? 1 : 0;
    }
    return n;
}

} // namespace

TEST(StatusBoard, TheStreamsNewerMomentReachesThePageAtOnceAndNeverGoesBack) {
    const std::string at_1432 = "Protected up to 14:32 (streamed to the backup folder)";
    const std::string at_1433 = "Protected up to 14:33 (streamed to the backup folder)";
    FakeShell shell;
    StatusBoard board;
    // Nothing is shown between passes before the first pass.
    EXPECT_FALSE(board.show_follow(shell, followed(1'000, at_1432)));
    EXPECT_TRUE(shell.events.empty());

    board.show_pass(shell, streaming_pass(10'000, at_1432));
    ASSERT_EQ(status_events(shell), 1u);
    const auto tray_lines = shell.tray_texts.size();

    // Half a second later, in the same minute: the page gets the new moment, the tray's line
    // (which says the minute only) is not set again.
    EXPECT_TRUE(board.show_follow(shell, followed(10'500, at_1432)));
    ASSERT_EQ(status_events(shell), 2u);
    EXPECT_NE(shell.events.back().second.find("\"protected_until_ms\":10500"), std::string::npos)
        << shell.events.back().second;
    EXPECT_EQ(shell.tray_texts.size(), tray_lines);
    // A moment not later than the one shown goes nowhere; nor one the stream does not reach.
    EXPECT_FALSE(board.show_follow(shell, followed(10'500, at_1432)));
    EXPECT_FALSE(board.show_follow(shell, followed(10'200, at_1432)));
    EXPECT_FALSE(board.show_follow(shell, followed(20'000, "Protected up to 14:33", false)));
    EXPECT_EQ(status_events(shell), 2u);
    // A new minute: the tray's line too.
    EXPECT_TRUE(board.show_follow(shell, followed(60'000, at_1433)));
    ASSERT_GT(shell.tray_texts.size(), tray_lines);
    EXPECT_NE(shell.tray_texts.back().second.find("Protected up to 14:33"), std::string::npos)
        << shell.tray_texts.back().second;

    // A pass that read the stream a moment before the last reading keeps the later moment.
    auto shown = board.show_pass(shell, streaming_pass(59'800, at_1432));
    EXPECT_EQ(shown.protected_until, 60'000);
    EXPECT_EQ(shown.protection, at_1433);
    EXPECT_EQ(board.shown()->protected_until, 60'000);
    EXPECT_NE(shell.events.back().second.find("\"protected_until_ms\":60000"), std::string::npos);

    // The stream stopped: the pass's moment (the archive's) is shown as it is; with the
    // server stopped, a late reading between passes is not shown.
    auto stopped = streaming_pass(30'000, "Protected up to 14:32");
    stopped.protection_streamed = false;
    shown = board.show_pass(shell, stopped);
    EXPECT_EQ(shown.protected_until, 30'000);
    EXPECT_FALSE(shown.protection_streamed);
    auto down = stopped;
    down.running = false;
    board.show_pass(shell, down);
    EXPECT_FALSE(board.show_follow(shell, followed(70'000, at_1433)));
}

TEST(StatusBoard, AMomentBetweenPassesCarriesWhatThePageLastAskedForNotAnOlderPass) {
    const std::string line = "Protected up to 14:32 (streamed to the backup folder)";
    FakeShell shell;
    StatusBoard board;
    // The pass saw the dump renamed before its run had ended; the page then asked for a
    // status of its own after the run, which holds the last backup.
    auto pass = streaming_pass(10'000, line);
    pass.backup_count = 0;
    board.show_pass(shell, pass);
    auto asked = streaming_pass(9'800, line);
    asked.backup_count = 1;
    asked.last_backup = "Fri 01 Jan 2027 03:00:00";
    auto answered = board.note_reply(asked);
    EXPECT_EQ(answered.protected_until, 10'000); // the later moment shown stays
    EXPECT_EQ(status_events(shell), 1u);         // the reply goes to the page, not an event

    ASSERT_TRUE(board.show_follow(shell, followed(10'500, line)));
    const auto& pushed = shell.events.back().second;
    EXPECT_NE(pushed.find("\"backup_count\":1"), std::string::npos) << pushed;
    EXPECT_NE(pushed.find("\"last_backup\":\"Fri 01 Jan 2027 03:00:00\""), std::string::npos)
        << pushed;
}
