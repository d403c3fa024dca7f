// Continuous protection's logic: the archiver's row, what the card says, the far copy of the
// archive, and archiving stopped and started again. The real server is in
// tests/integration/protection_integration_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/protection/failure_clock.hpp"
#include "core/protection/protection.hpp"
#include "core/protection/protection_look.hpp"
#include "core/protection/wal_copy.hpp"
#include "core/server/archiver_reading.hpp"
#include "core/server/server_config.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

using Time = std::chrono::system_clock::time_point;

// A segment name is 24 hex digits: eight for the timeline, then sixteen for the place in the log.
// Within one timeline, names therefore sort as text in the order they were written.
const std::string kSeg1 = "000000010000000000000001";
const std::string kSeg2 = "000000010000000000000002";
const std::string kSeg3 = "000000010000000000000003";

Time at(std::int64_t unix_seconds) {
    return Time(std::chrono::seconds(unix_seconds));
}

// Despite its name it gives "t" and the Unix seconds, so the expected texts hold in whatever time
// zone the tests run.
std::string hhmm(Time t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return "t" + std::to_string(s);
}

// Files are stamped on file_clock, whose epoch may differ from system_clock's, so the time has to
// be converted.
void set_time(const fs::path& file, Time t) {
    fs::last_write_time(file, std::chrono::file_clock::from_sys(t));
}

} // namespace

// The columns are the archived count, the last archived segment and its time, then the same three
// for failures. A time of -1 means it has not happened yet.
TEST(ArchiverReading, ReadsTheSixColumnsOrNothing) {
    // The failure at 1700000100 is 100 seconds later than the success at 1700000000, so archiving
    // counts as failing.
    auto r = parse_archiver_fields("7|" + kSeg3 + "|1700000000|2|" + kSeg2 + "|1700000100");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->archived_count, 7u);
    EXPECT_EQ(r->last_archived_wal, kSeg3);
    EXPECT_EQ(r->last_archived_time, std::chrono::sys_seconds(1700000000s));
    EXPECT_EQ(r->failed_count, 2u);
    EXPECT_EQ(r->last_failed_time, std::chrono::sys_seconds(1700000100s));
    EXPECT_TRUE(r->failing()); // the failure came after the last success

    // A server that has archived nothing has empty names and -1 for both times. That must read as
    // not failing, with no time of a last success.
    auto fresh = parse_archiver_fields("0||-1|0||-1");
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->failing());
    EXPECT_FALSE(fresh->last_archived_time);
    auto recovered = parse_archiver_fields("8|" + kSeg3 + "|1700000200|2|" + kSeg2 + "|1700000100");
    ASSERT_TRUE(recovered);
    EXPECT_FALSE(recovered->failing());
    // A failure and the success that mended it in the same second: over once the failed
    // segment (or a later one) is archived, not while only an earlier one is.
    const std::string kSeg4 = "000000010000000000000004";
    // With equal times the segment names decide. Segment 3 or 4 archived after segment 3 failed
    // means it is over; segment 2 archived leaves 3 still waiting, so it goes on failing.
    for (auto [archived, failed, failing] :
         {std::tuple{kSeg3, kSeg3, false}, {kSeg4, kSeg3, false}, {kSeg2, kSeg3, true}}) {
        auto same_second =
            parse_archiver_fields("8|" + archived + "|1700000100|2|" + failed + "|1700000100");
        ASSERT_TRUE(same_second);
        EXPECT_EQ(same_second->failing(), failing) << archived << " after " << failed;
    }

    // Among these are a column too many, a name that is no segment, a time below -1 and one with a
    // fraction. A row is refused whole, so a half-read one cannot pass for a healthy archiver.
    for (const char* bad : {"", "0||-1|0||", "0||-1|0||-1|9", "x||-1|0||-1", "0|bogus|-1|0||-1",
                            "0||-2|0||-1", "0||1.5|0||-1",
                            // beyond the clock: it would overflow once compared with it
                            "0||1800000100000000|0||-1", "0||-1|0||9223372036854775807"}) {
        EXPECT_FALSE(parse_archiver_fields(bad)) << bad;
    }
}

TEST(ProtectionLook, SaysHowFarBackARestoreReachesAndWhyNotFurther) {
    const Time local = at(1700000600);
    // Fails 300 seconds after its last success. The failed segment's name is set because the
    // message falls back on it when the server's log says nothing.
    ArchiverReading failing;
    failing.last_archived_time = std::chrono::sys_seconds(1700000000s);
    failing.last_failed_time = std::chrono::sys_seconds(1700000300s);
    failing.last_failed_wal = kSeg2;
    ArchiverReading fine;
    fine.last_archived_time = std::chrono::sys_seconds(1700000600s);

    struct Case {
        const char* name;
        ProtectionInputs in;
        std::string line;
        std::vector<std::string> problems;
        std::string tray;
        // False unless a case says otherwise; the case with archiving off is the one that sets it.
        bool switch_on = false;
    };
    // Base backups in both folders two days old; the far folder 2 minutes behind.
    auto inputs = [&](auto change) {
        // Starts from a healthy state, and `change` runs last, so a case spells out just what
        // differs from it. A change to these values moves the expected texts of many cases.
        ProtectionInputs in;
        in.archiver = fine;
        in.local_newest = local;
        in.far_newest = local - 2min;
        in.far_folder_chosen = true;
        in.local_base_end = local - 48h;
        in.far_base_end = local - 48h;
        in.now = local + 1min;
        change(in);
        return in;
    };
    // Two minutes before `local`: 1700000600 - 120 = 1700000480.
    const std::string far_tray = "Protected up to t1700000480 in the backup folder";
    const Case cases[] = {
        {"all well: the later of the two folders, and the far folder's own moment",
         inputs([](auto&) {}),
         "Protected up to t1700000600; the backup folder up to t1700000480",
         {},
         far_tray},
        {"both folders at the same moment",
         inputs([&](auto& in) { in.far_newest = local; }),
         "Protected up to t1700000600",
         {},
         "Protected up to t1700000600 in the backup folder"},
        {"the far folder reaches further (the local archive was cut back)",
         inputs([&](auto& in) { in.far_newest = local + 1min; }),
         "Protected up to t1700000660",
         {},
         "Protected up to t1700000660 in the backup folder"},
        {"archiving fails, in the server's words",
         inputs([&](auto& in) {
             // With the server's words at hand the message quotes them; the next case leaves them
             // out and gets the segment's name instead. The moments in the line stay, since what
             // is already archived can still be restored.
             in.archiver = failing;
             in.server_words = "could not create file \"x\": Permission denied";
         }),
         "Protected up to t1700000600; the backup folder up to t1700000480",
         {"Archiving fails since t1700000000: the server says \"could not create file \"x\": "
          "Permission denied\"."},
         far_tray},
        {"archiving fails, the log silent",
         inputs([&](auto& in) { in.archiver = failing; }),
         "Protected up to t1700000600; the backup folder up to t1700000480",
         {"Archiving fails since t1700000000: the server could not archive " + kSeg2 + "."},
         far_tray},
        {"the far copy ten minutes behind, copying well, is still fine",
         inputs([&](auto& in) { in.far_newest = local - 10min; }),
         "Protected up to t1700000600; the backup folder up to t1700000000",
         {},
         "Protected up to t1700000000 in the backup folder"},
        {"the far copy more than ten minutes behind",
         inputs([&](auto& in) { in.far_newest = local - 11min; }),
         "Protected up to t1700000600; the backup folder up to t1699999940",
         {"The backup folder's copy of the log is behind (it reaches t1699999940)."},
         "Protected up to t1699999940 in the backup folder"},
        {"a far copy that failed is red at once, however little behind",
         inputs([&](auto& in) { in.far_error = "/far/wal/x: Permission denied"; }),
         "Protected up to t1700000600; the backup folder up to t1700000480",
         {"The copies of the log to the backup folder fail, so it brings back only up to "
          "t1700000480: /far/wal/x: Permission denied."},
         far_tray},
        {"the far folder without a base backup brings back nothing on its own",
         inputs([&](auto& in) {
             // far_newest stays set, yet no moment is shown for the far folder: log segments
             // restore nothing without a base backup to start from.
             in.far_base_end.reset();
             in.far_error = "/far: No such device";
         }),
         "Protected up to t1700000600; the backup folder holds no base backup yet",
         {"The copies of the log to the backup folder fail: /far: No such device."},
         "Not protected in the backup folder yet"},
        {"only the far folder has a base backup (this machine's backups are gone)",
         inputs([&](auto& in) {
             // With nothing left on this machine the far folder alone gives the moment, so the
             // line names 1700000480 once and not twice.
             in.local_base_end.reset();
             in.local_newest.reset();
         }),
         "Protected up to t1700000480",
         {},
         far_tray},
        {"no far folder chosen: this machine's moment",
         inputs([&](auto& in) {
             in.far_newest.reset();
             in.far_base_end.reset();
             // Without a chosen folder the tray speaks of this machine's moment and leaves out "in
             // the backup folder".
             in.far_folder_chosen = false;
         }),
         "Protected up to t1700000600",
         {},
         "Protected up to t1700000600"},
        {"before the first base backup nothing is claimed, the log archived or not",
         inputs([&](auto& in) {
             // Both newest times remain set, which shows that archived log alone does not count as
             // protection.
             in.local_base_end.reset();
             in.far_base_end.reset();
         }),
         "Not protected yet: the first base backup comes with the next backup",
         {},
         "Not protected yet"},
        {"the install asked for the first base backup",
         inputs([&](auto& in) {
             in.local_base_end.reset();
             in.far_base_end.reset();
             in.far_newest.reset();
             // Changes the wording alone: the backup is being made, not awaited with the next one.
             in.first_base_asked = true;
         }),
         "Not protected yet: the first base backup is being made",
         {},
         "Not protected yet"},
        {"right after the first base backup: from when it holds",
         inputs([&](auto& in) {
             // The base ends at 1700000600 but the newest archived log is from 1700000540. A
             // restore cannot stop before its base backup ends, so the line says from when it
             // holds and gives no earlier "up to".
             in.local_base_end = local;
             in.far_base_end = local;
             in.far_newest.reset();
             in.local_newest = local - 1min; // its end is archived only as it is made
         }),
         "Protected from t1700000600",
         {},
         "Protected up to t1700000600 in the backup folder"},
        {"protection that began today says from when, up to when",
         inputs([&](auto& in) {
             // The base ended at 1700000300, 300 seconds before the newest log, so both ends are
             // given. With the two-day-old bases of the other cases the start is left out.
             in.local_base_end = local - 5min;
             in.far_base_end = local - 5min;
             in.far_newest = local;
         }),
         "Protected from t1700000300 up to t1700000600",
         {},
         "Protected up to t1700000600 in the backup folder"},
        {"an install from before archiving",
         inputs([&](auto& in) { in.archiving = Archiving::Off; }),
         "Continuous protection is off",
         {},
         "Continuous protection is off",
         true},
    };
    for (const auto& c : cases) {
        auto look = look_at_protection(c.in, hhmm);
        EXPECT_EQ(look.line, c.line) << c.name;
        EXPECT_EQ(look.problems, c.problems) << c.name;
        EXPECT_EQ(look.tray, c.tray) << c.name;
        EXPECT_EQ(look.offer_switch_on, c.switch_on) << c.name;
    }
    // Paused is told apart from Off: the line is also the one problem shown, and switching on is
    // not offered.
    auto paused =
        look_at_protection(inputs([](auto& in) { in.archiving = Archiving::Paused; }), hhmm);
    EXPECT_EQ(paused.line.rfind("Continuous protection is off: archiving failed for 30 minutes", 0),
              0u);
    EXPECT_EQ(paused.problems, std::vector<std::string>{paused.line});
    EXPECT_FALSE(paused.offer_switch_on);
}

TEST(ProtectionLook, TheServersWordsComeFromItsLastError) {
    const std::vector<std::string> log = {
        "2026-12-18 10:00:00.000 UTC [77] LOG:  checkpoint starting: time",
        "2026-12-18 10:00:01.000 UTC [80] ERROR:  could not create file "
        "\"/b/wal/archtemp\": Permission denied",
        "2026-12-18 10:00:03.000 UTC [80] WARNING:  archiving write-ahead log file "
        "\"000000010000000000000002\" failed too many times, will try again later",
    };
    // The ERROR wins although a WARNING follows it, because it holds the cause. The time, process
    // number and level in front are cut off.
    EXPECT_EQ(archiving_failure_words(log),
              "could not create file \"/b/wal/archtemp\": Permission denied");
    // With no ERROR in the log the WARNING has to do; a plain LOG line gives nothing.
    EXPECT_EQ(archiving_failure_words({log[0], log[2]}),
              "archiving write-ahead log file \"000000010000000000000002\" failed too many "
              "times, will try again later");
    EXPECT_EQ(archiving_failure_words({log[0]}), std::nullopt);
}

TEST(WalCopy, CopiesWhatTheFarFolderLacksAndNothingElse) {
    TempDir dir;
    const fs::path local = dir / "backups" / "wal";
    const fs::path far = dir / "far" / "wal";
    // The ledger lies outside both archive folders, so a file put into the far folder cannot enter
    // itself there.
    const fs::path ledger = far_ledger_path(dir / "app");
    fs::create_directories(dir / "app");
    fs::create_directories(local);
    fs::create_directories(far);
    write_text(local / kSeg1, std::string(100, 'a'));
    write_text(local / kSeg2, std::string(100, 'b'));
    write_text(local / kSeg3, std::string(100, 'c'));
    write_text(local / "00000002.history", "1\t0/3000000\tno recovery target specified\n");
    write_text(local / "notes.txt", "not ours");
    write_text(local / (kSeg3 + ".partial"), "streaming");
    // A fixed time on the newest segment, so that the far copy's time can be checked exactly
    // further down.
    set_time(local / kSeg3, at(1700000600));
    // Already there whole (streamed, so not yet in the ledger); there but cut short; a copy
    // that died; a stranger's leftover.
    write_text(far / kSeg1, std::string(100, 'a'));
    write_text(far / kSeg2, std::string(40, 'b'));
    write_text(far / (kSeg3 + ".part"), "torn");
    write_text(far / "mine.part", "not ours either");
    // The stream's unfinished segment: the copy never touches it.
    write_text(far / (kSeg2 + ".partial"), "streaming now");

    auto outcome = copy_wal_to_far(local, far, ledger);
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.copied, 3u); // kSeg2 again, kSeg3, the history file
    // The torn kSeg3 ".part" has given way to the whole segment, while "mine.part" stays because
    // its name is not that of a segment. The notes and the local ".partial" were not copied.
    EXPECT_EQ(folder_names(far), (std::vector<std::string>{kSeg1, kSeg2, kSeg2 + ".partial", kSeg3,
                                                           "00000002.history", "mine.part"}));
    EXPECT_EQ(read_file(far / (kSeg2 + ".partial")), "streaming now");
    EXPECT_EQ(read_file(far / kSeg2), std::string(100, 'b'));
    // Each is in the ledger with the checksum of its bytes, kSeg1 once its bytes were found
    // to be the archive's.
    auto entered = far_ledger_snapshot(ledger);
    // Three segments and the history file. kSeg1 is entered without being among the three copied,
    // as its bytes already matched.
    ASSERT_EQ(entered->wal.size(), 4u);
    EXPECT_EQ(entered->wal_file(kSeg1)->sha256, sha256_hex(std::string(100, 'a')));
    EXPECT_EQ(entered->wal_file(kSeg2)->sha256, sha256_hex(std::string(100, 'b')));
    // The entry holds the local file's time, not the moment of the copy, which would claim that a
    // restore reaches further than it does.
    EXPECT_EQ(entered->wal_file(kSeg3)->archived, at(1700000600));
    // The far copy keeps the archive's time: it says how far a restore reaches.
    EXPECT_EQ(newest_segment_time(local), at(1700000600));
    EXPECT_EQ(newest_far_segment_time(far, ledger), at(1700000600));
    // A folder that does not exist gives no time and no error.
    EXPECT_EQ(newest_segment_time(dir / "absent"), std::nullopt);

    EXPECT_EQ(copy_wal_to_far(local, far, ledger).copied, 0u); // nothing new

    // Planted: a later name with a later time, and the archive's next segment at its full
    // size with other bytes. Neither moves "Protected up to"; the second is copied again.
    const std::string kSeg4 = "000000010000000000000004";
    // Neither in the ledger nor in the local archive, so its time, far in the future, must not
    // count.
    write_text(far / "0000000100000000000000FF", std::string(100, 'x'));
    set_time(far / "0000000100000000000000FF", at(1900000000));
    write_text(local / kSeg4, std::string(100, 'd'));
    // At 100 bytes it is as long as the local segment, so a check of sizes alone would take it for
    // a whole copy. As the ledger does not know it, its bytes have to decide.
    write_text(far / kSeg4, std::string(100, 'x'));
    set_time(local / kSeg4, at(1700000660));
    // Asked before the copy runs, so the planted kSeg4 must not count yet. After the copy the
    // moment moves on by 60 seconds.
    EXPECT_EQ(newest_far_segment_time(far, ledger), at(1700000600));
    EXPECT_EQ(copy_wal_to_far(local, far, ledger).copied, 1u);
    EXPECT_EQ(read_file(far / kSeg4), std::string(100, 'd'));
    EXPECT_EQ(newest_far_segment_time(far, ledger), at(1700000660));
    // A far file the ledger knows, cut short later, is copied again; one gone, likewise.
    write_text(far / kSeg3, "cut");
    // kSeg3 is now 3 bytes instead of 100 and kSeg1 is gone. A ledger entry therefore does not
    // prove that the far file is still whole, and both are copied again.
    fs::remove(far / kSeg1);
    EXPECT_EQ(copy_wal_to_far(local, far, ledger).copied, 2u);
    EXPECT_EQ(read_file(far / kSeg3), std::string(100, 'c'));

    // A far "wal" that cannot be a folder: the copy says where and why.
    fs::create_directories(dir / "blocked");
    write_text(dir / "blocked" / "wal", "a file");
    // The failure comes back in the outcome, with the folder's path in front so that the message
    // says where it happened.
    auto blocked = copy_wal_to_far(local, dir / "blocked" / "wal", ledger);
    ASSERT_TRUE(blocked.error);
    EXPECT_EQ(blocked.error->rfind(path_text(dir / "blocked" / "wal") + ": ", 0), 0u);
}

TEST(Protection, ArchivingFailingLongOnAFullDiskIsStoppedAndComesBackWhenItCanWork) {
    LogCapture log;
    TempDir dir;
    const fs::path data = dir / "pos-db";
    fs::create_directories(data);
    fs::create_directories(dir / "backups" / "wal");
    ASSERT_TRUE(write_postgresql_conf(data, 7432, Archiving::On));
    Settings settings;
    settings.data_dir = path_text(data);
    settings.port = 7432;

    ScriptedTools tools;
    tools.on("pg_ctl.exe", output("server signaled\n"));
    Protection protection;
    Time now = at(1700000000);
    double free_share = 0.05;
    // The clock and the free share are captured by reference, so changing `now` or `free_share`
    // steers the same Protection between passes.
    protection.set_clock([&] { return now; });
    protection.set_free_share([&](const fs::path&) { return free_share; });

    // No success is set at all, so the failure counts as lasting from the first pass that sees it.
    ArchiverReading failing;
    failing.last_failed_time = std::chrono::sys_seconds(1700000000s);
    auto pass = [&](const std::optional<ArchiverReading>& archiver) {
        protection.after_pass(tools, "/opt/pgsql", dir.path(), settings, true, archiver);
    };
    pass(failing);
    // The first pass started the count at 1700000000, and 29 minutes are one short of the limit.
    now += 29min;
    pass(failing);
    EXPECT_EQ(archiving_in_conf(data), Archiving::On); // not yet 30 minutes
    // A disk with room: failing archiving costs no more than WAL kept, so it stays on.
    free_share = 0.5;
    // Now 29 + 2 = 31 minutes, past the limit, but with half the disk free nothing is changed and
    // no reload is sent.
    now += 2min;
    pass(failing);
    EXPECT_EQ(archiving_in_conf(data), Archiving::On);
    EXPECT_EQ(tools.count("pg_ctl.exe"), 0u);

    // No time passes before the next pass. The count ran on while the disk had room, so archiving
    // is paused at once when space is short.
    free_share = 0.05;
    pass(failing);
    EXPECT_EQ(archiving_in_conf(data), Archiving::Paused);
    ASSERT_EQ(tools.count("pg_ctl.exe"), 1u);
    // A reload and not a restart: the server reads its configuration again and its sessions stay
    // open.
    EXPECT_EQ(tools.calls().back().args,
              (std::vector<std::string>{"reload", "-D", path_text(data)}));
    // Pausing does not ask for a fresh base backup by itself; the need arises when archiving comes
    // back.
    EXPECT_FALSE(protection_needs_fresh_base(dir.path()));

    // The archive folder writable again: archiving is back, and a fresh base backup asked.
    pass(std::nullopt);
    // This pass had no archiver reading, so coming back does not depend on one. It takes a second
    // reload, and a fresh base because a restore cannot replay across a gap in the log.
    EXPECT_EQ(archiving_in_conf(data), Archiving::On);
    EXPECT_EQ(tools.count("pg_ctl.exe"), 2u);
    EXPECT_TRUE(protection_needs_fresh_base(dir.path()));
    // The need lasts until it is cleared, separately from the passes.
    clear_fresh_base_need(dir.path());
    EXPECT_FALSE(protection_needs_fresh_base(dir.path()));
    EXPECT_NE(log.text().find("archiving stopped"), std::string::npos) << log.text();

    // A new failure starts its own 30 minutes.
    pass(failing);
    // The first failure is 31 + 29 = 60 minutes old by now. Archiving stays on only because the
    // return of archiving ended the old count, leaving 29 minutes in the new one.
    now += 29min;
    pass(failing);
    EXPECT_EQ(archiving_in_conf(data), Archiving::On);
}

TEST(Protection, TheThirtyMinutesOutlastARestartOfTheProgram) {
    LogCapture log;
    TempDir dir;
    const fs::path data = dir / "pos-db";
    fs::create_directories(data);
    fs::create_directories(dir / "backups" / "wal");
    ASSERT_TRUE(write_postgresql_conf(data, 7432, Archiving::On));
    Settings settings;
    settings.data_dir = path_text(data);
    settings.port = 7432;
    ScriptedTools tools;
    tools.on("pg_ctl.exe", output("server signaled\n"));

    Time now = at(1700000000);
    ArchiverReading failing;
    // The last success is noted beside the start of the failure, and a later program compares it
    // to tell whether this is still the same failure.
    failing.last_archived_time = std::chrono::sys_seconds(1699990000s);
    failing.last_failed_time = std::chrono::sys_seconds(1700000000s);
    // Each pass by a program started anew, as a tray started at each logon is.
    auto pass_of_a_new_program = [&](const std::optional<ArchiverReading>& archiver) {
        // Destroyed at the end of the pass, so what the next one knows of the failure must come
        // from the files under `dir`.
        Protection protection;
        protection.set_clock([&] { return now; });
        protection.set_free_share([](const fs::path&) { return 0.05; });
        protection.after_pass(tools, "/opt/pgsql", dir.path(), settings, true, archiver);
    };
    pass_of_a_new_program(failing);
    now += 20min;
    pass_of_a_new_program(failing);
    EXPECT_EQ(archiving_in_conf(data), Archiving::On);
    // 20 + 11 = 31 minutes over three separate programs, which the record has to add up.
    now += 11min;
    pass_of_a_new_program(failing);
    EXPECT_EQ(archiving_in_conf(data), Archiving::Paused);
    EXPECT_FALSE(fs::exists(dir / std::string(kFailingSinceRecord))); // done with
    // Archiving is switched on by hand for the second half, while `now` stays 31 minutes after the
    // start.
    ASSERT_TRUE(write_postgresql_conf(data, 7432, Archiving::On));

    // A success while no program ran (the server's last success moved on) starts it again,
    // and so does a reading that is not failing.
    pass_of_a_new_program(failing);
    now += 20min;
    ArchiverReading later = failing;
    // Counting from the start, the last pass noted the failure at minute 31, and this pass comes
    // at minute 51. The success at minute 40 is not the one noted, so the count begins again at
    // 51.
    later.last_archived_time = std::chrono::sys_seconds(1700000000s + 40min);
    later.last_failed_time = std::chrono::sys_seconds(1700000000s + 50min);
    pass_of_a_new_program(later);
    now += 20min;
    pass_of_a_new_program(later);
    // It is minute 71: 40 minutes after the first note, but 20 after the new one. Keeping the old
    // start would have paused archiving here.
    EXPECT_EQ(archiving_in_conf(data), Archiving::On);
    ArchiverReading fine = later;
    // A success at minute 60 is later than the failure at minute 50, so the reading is not failing
    // and the record goes.
    fine.last_archived_time = std::chrono::sys_seconds(1700000000s + 60min);
    pass_of_a_new_program(fine);
    EXPECT_FALSE(fs::exists(dir / std::string(kFailingSinceRecord)));
    // Without a reading (the server down) the record stays as it is.
    pass_of_a_new_program(later);
    // Taken before the pass without a reading and compared after it. Silence from the server
    // neither ends the failure nor starts it anew.
    auto noted = read_failing_since(dir.path());
    pass_of_a_new_program(std::nullopt);
    EXPECT_EQ(read_failing_since(dir.path()), noted);
}

TEST(FailureClock, TheNotedStartHoldsWhileTheServersLastSuccessIsTheSame) {
    using S = std::chrono::sys_seconds;
    const S now(1700000000s);
    ArchiverReading failing;
    failing.last_archived_time = S(1699990000s);
    failing.last_failed_time = now;
    // Begun 25 minutes ago, together with the success that was the last one at that time.
    const FailingSince noted{now - 25min, failing.last_archived_time};
    struct Case {
        const char* what;
        std::optional<FailingSince> noted;
        std::optional<S> last_success;
        // The start the clock must give: the noted one just when the success is the same and the
        // start is not in the future. A start two hours ahead would otherwise hold the limit off
        // for two and a half hours.
        S want;
    };
    const Case cases[] = {
        {"nothing noted: from now", std::nullopt, failing.last_archived_time, now},
        {"the same success: the noted start", noted, failing.last_archived_time, now - 25min},
        {"a success since", noted, S(1699999000s), now},
        {"the server's counts reset (a crash)", noted, std::nullopt, now},
        {"noted in the future (the clock set back)",
         FailingSince{now + 2h, failing.last_archived_time}, failing.last_archived_time, now},
    };
    for (const auto& c : cases) {
        ArchiverReading r = failing;
        // The same failing reading each time; only the last success differs, and no value at all
        // counts as a different success.
        r.last_archived_time = c.last_success;
        EXPECT_EQ(failing_since(c.noted, r, now).since, c.want) << c.what;
    }

    // The record reads back what was noted, with or without a success; nothing from junk.
    TempDir dir;
    // The second record has no last success, which must read back as none and not as time zero.
    for (const FailingSince& f : {noted, FailingSince{now, std::nullopt}}) {
        note_failing_since(dir.path(), f);
        EXPECT_EQ(read_failing_since(dir.path()), f);
    }
    // Times past the clock's end too: they would overflow once compared with it.
    for (const char* junk : {"", "1700000000", "x 5", "1700000000 -5", "-3 -", "0 208100000000",
                             "9223372036854775807 -"}) {
        write_text(dir / std::string(kFailingSinceRecord), junk);
        // Junk reads as nothing noted, and by the first case above the clock then starts from now.
        EXPECT_FALSE(read_failing_since(dir.path())) << junk;
    }
    forget_failing_since(dir.path());
    EXPECT_FALSE(read_failing_since(dir.path()));

    // Without a record that can be written, this run's copy keeps the clock.
    LogCapture log;
    // Filled by the first call and handed to the second, in place of the record on disk.
    std::optional<FailingSince> kept;
    const fs::path gone = dir / "no such folder";
    EXPECT_EQ(keep_failure_clock(gone, failing, now, kept), now);
    // 31 minutes later the start is still the first `now`. Without `kept` it would move along with
    // the time, and the 30 minutes would not be reached.
    EXPECT_EQ(keep_failure_clock(gone, failing, now + 31min, kept), now);
}
