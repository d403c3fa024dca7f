/*
 * Takes status snapshots of a server that exists only as scripted sc.exe and psql.exe answers and
 * files in a temporary folder, and checks the fields, the JSON and the lines logged. The fixture
 * builds the App; a test then installs settings, scripts the tools and asks for a snapshot. A
 * snapshot is a value, so a change to files, settings or recorded errors shows only in the next
 * one. The tray tests use none of this: they fill a ServerStatus by hand and check the icon, line
 * and buttons derived from it.
 */
#include <gtest/gtest.h>

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "common/fake_shell.hpp"
#include "common/test_support.hpp"
#include "core/bridge/tray_menu.hpp"
#include "core/program/status.hpp"
#include "core/program/tray_look.hpp"
#include "core/server/service.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

const char* kRunning =
    "\r\nSERVICE_NAME: TarvikPosDb\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
    "        STATE              : 4  RUNNING\r\n";
const char* kMissing = "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
                       "The specified service does not exist as an installed service.\n";

// Members are built in the order declared, and app is built from dir and tools, so both must stay
// above it. The nullopt leaves it without settings until install() runs.
struct Fixture {
    TempDir dir;
    ScriptedTools tools;
    App app{dir / "pgsql", dir / "Tarvik" / "dbserver.json", dir.path(), std::nullopt, tools};

    // Scripts no tool; a test does that itself. May be called again to change only the backup
    // folder, as the backup error test does. An empty backup_dir means none chosen.
    void install(const std::string& backup_dir = "") {
        Settings s;
        s.port = 7432;
        s.data_dir = path_text(dir / "pos-db");
        s.backup_dir = backup_dir;
        app.settings.replace(s);
        make_cluster_files(dir / "pos-db");
    }
    fs::path local_folder() const { return dir / "backups"; }
};

} // namespace

TEST(Status, NotInstalledIsExactlyTheDefaultsAndRunsNothing) {
    Fixture f;
    ServerStatus s = status_snapshot(f.app);
    ServerStatus expected;
    // The one field that is not a bare default: without settings the data folder is taken to lie
    // beside dbserver.json, not at the place install() uses.
    expected.data_dir = path_text(f.dir / "Tarvik" / "pos-db");
    EXPECT_EQ(s, expected);
    EXPECT_TRUE(f.tools.calls().empty());
    // Pins the whole text, key order included, so a field added, moved or renamed has to be
    // changed here too. Missing values are written as null, but backup_error_plain is left out
    // altogether.
    EXPECT_EQ(status_json(s).dump(),
              "{\"installed\":false,\"state\":\"Not installed\",\"running\":false,\"port\":7432,"
              "\"data_dir\":" +
                  json_quote(expected.data_dir) +
                  ",\"clients\":null,\"backup_dir\":\"\",\"last_backup\":null,"
                  "\"last_backup_checked\":false,\"backup_count\":0,\"backup_error\":null,"
                  "\"start_problem\":null,\"stale_lock\":false,\"local_backup_dir\":\"\","
                  "\"backup_error_kind\":null,\"backup_late\":null,\"far_behind\":null,"
                  "\"far_open\":null,"
                  "\"backup_running\":null,\"unreachable\":null,\"protection\":null,"
                  "\"protection_problems\":[],\"protection_switch_on\":false,"
                  "\"protected_until_ms\":null,\"protection_streamed\":false,\"stream_note\":null,"
                  "\"archive_gap\":null,\"ledger_note\":null,\"far_foreign_note\":null,"
                  "\"service_moved\":null,\"service_not_moved\":null,\"logon_note\":null,"
                  "\"unclean_end\":null,"
                  "\"data_problem\":null,\"data_problem_words\":\"\"}");
}

// Installed follows from the settings and cluster files, not from the service: it is true even
// where sc finds no service, and only the state word says so.
TEST(Status, ClientsAreCountedOnlyWhileRunning) {
    struct Case {
        const char* sc_out;
        const char* word;
        bool running;
    };
    const Case cases[] = {{kRunning, "Running", true},
                          {kScStopped, "Stopped", false},
                          {kScStartPending, "Changing\xE2\x80\xA6", false},
                          {kMissing, "Not installed", false}};
    for (const auto& c : cases) {
        Fixture f;
        f.install("/far");
        f.tools.on("sc.exe", output(c.sc_out, "", true));
        // Scripted in the stopped cases too, so that a wrongly made call would give 3 clients and
        // a count of 1 instead of the expected null and 0.
        f.tools.on("psql.exe", output("3\n"));
        ServerStatus s = status_snapshot(f.app);
        EXPECT_TRUE(s.installed);
        EXPECT_EQ(s.state, c.word);
        EXPECT_EQ(s.running, c.running);
        EXPECT_EQ(s.clients, c.running ? std::optional<std::uint32_t>(3) : std::nullopt) << c.word;
        EXPECT_EQ(f.tools.count("psql.exe"), c.running ? 1u : 0u) << c.word;
        EXPECT_EQ(s.port, 7432);
        EXPECT_EQ(s.backup_error, std::nullopt);
    }
}

// Null and not 0: a zero would claim that nobody is connected, when the number is just unknown.
// The failed psql run leaves running true, as sc reported it.
TEST(Status, AFailedCountLeavesClientsNull) {
    Fixture f;
    f.install("/far");
    f.tools.on("sc.exe", output(kRunning));
    f.tools.on("psql.exe", output("", "psql: error: connection refused", false));
    ServerStatus s = status_snapshot(f.app);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.clients, std::nullopt);
    EXPECT_EQ(status_json(s).find("clients")->dump(), "null");
}

// Fifteen passes give five lines. Passes 1 to 5 log the sc failure once, 6 to 10 its end and the
// first psql failure, 11 to 13 psql's recovery, and 14 and 15 one new warning, since an ended
// failure may be reported again.
TEST(Status, AFailureRepeatedOnEveryPassIsLoggedWhenItStartsAndOnceWhenItEnds) {
    // The status pass runs every 5 seconds: a lasting failure must not write a line each time.
    LogCapture log;
    Fixture f;
    f.install("/far");
    bool sc_hangs = true;
    bool psql_fails = true;
    // Here the tool gives only an error and no output, while psql below finishes and reports its
    // failure in the output; both kinds must be logged once.
    f.tools.on("sc.exe", [&](const ToolCall&) -> Result<ToolOutput> {
        if (sc_hangs) {
            return fail("sc.exe did not finish within 15 seconds and was ended");
        }
        return output(kRunning);
    });
    f.tools.on("psql.exe", [&](const ToolCall&) -> Result<ToolOutput> {
        if (psql_fails) {
            return output("", "psql: error: connection refused", false);
        }
        return output("2\n");
    });
    auto passes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            (void)status_snapshot(f.app);
        }
    };
    passes(5);
    // psql_fails has been true from the start, yet no client line comes before this point: while
    // the sc query fails, clients are not counted.
    sc_hangs = false;
    passes(5);
    psql_fails = false;
    passes(3);
    psql_fails = true;
    passes(2);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[WARN] sc query failed: sc.exe did not finish within 15 seconds "
                               "and was ended",
                               "[INFO] sc query works again",
                               "[WARN] client count failed: psql: error: connection refused",
                               "[INFO] the client count works again",
                               "[WARN] client count failed: psql: error: connection refused",
                           }));
    // sc cannot hold the pass up for long: it has a time limit.
    for (const auto& call : f.tools.calls()) {
        if (ends_with(call.program, "sc.exe")) {
            EXPECT_EQ(call.time_limit, kToolLimit);
        }
    }
}

// The name decides which dump is newest, the write time decides what is shown. The 20250101 file
// has just been written, yet the 20250102 one, set back 30 hours, gives the last backup.
TEST(Status, DumpsAreCountedAndTheNewestGivesTheLastBackup) {
    Fixture f;
    f.install("/far");
    f.tools.on("sc.exe", output(kScStopped));
    EXPECT_EQ(status_snapshot(f.app).backup_count, 0u); // folder missing
    write_text(f.local_folder() / "pos-20250101T020000Z.dump", "1");
    write_text(f.local_folder() / "pos-20250102T020000Z.dump", "2");
    write_text(f.local_folder() / "pos-20250103T020000Z.dump.part", "3");
    write_text(f.local_folder() / "notes.txt", "x");
    // Hand-named files are not dumps; a dump from the future is counted, never shown as last.
    write_text(f.local_folder() / "pos-before-update.dump", "x");
    write_text(f.local_folder() / "pos-1.dump", "x");
    write_text(f.local_folder() / "pos-21990101T020000Z.dump", "from the future");
    auto when = std::chrono::system_clock::now() - std::chrono::hours(30);
    fs::last_write_time(f.local_folder() / "pos-20250102T020000Z.dump",
                        std::chrono::file_clock::from_sys(when));
    ServerStatus s = status_snapshot(f.app);
    // The three are 20250101, 20250102 and 21990101; the unfinished .part, the text file and the
    // two hand-named dumps are left out.
    EXPECT_EQ(s.backup_count, 3u);
    ASSERT_TRUE(s.last_backup);
    EXPECT_EQ(*s.last_backup, format_local_time(*platform::to_local_time(when)));
    EXPECT_FALSE(s.last_backup_checked);

    // The card says "checked" only while the newest dump is the one that last read back.
    write_text(f.dir / "Tarvik" / "last-checked-dump", "pos-20250102T020000Z.dump\n");
    // The name in last-checked-dump must match the newest dump's; the line end after it does not
    // count.
    EXPECT_TRUE(status_snapshot(f.app).last_backup_checked);
    write_text(f.local_folder() / "pos-20250104T020000Z.dump", "4");
    EXPECT_FALSE(status_snapshot(f.app).last_backup_checked);
}

TEST(Status, BackupErrorPrefersTheStoredErrorThenTheMissingFolderLine) {
    Fixture f;
    f.tools.on("sc.exe", output(kScStopped));
    f.install("");
    EXPECT_EQ(status_snapshot(f.app).backup_error, "No backup folder has been chosen yet.");
    // No folder is chosen yet, so both problems exist and the stored one wins. The last failure is
    // handed back as it was, so only the error changes.
    f.app.backups.set_last("pg_dump: error: boom", f.app.backups.last_failure());
    EXPECT_EQ(status_snapshot(f.app).backup_error, "pg_dump: error: boom");
    f.install("/far");
    f.app.backups.clear_error();
    EXPECT_EQ(status_snapshot(f.app).backup_error, std::nullopt);

    // The page tells a failed backup from one that only missed its far copy.
    f.app.backups.record_failed("pg_dump: error: boom");
    auto failed = status_snapshot(f.app);
    EXPECT_EQ(status_json(failed).find("backup_error_kind")->as_string(), "backup");
    f.app.backups.record_done("/far: access denied");
    auto far = status_snapshot(f.app);
    EXPECT_EQ(far.backup_error, "/far: access denied");
    EXPECT_EQ(status_json(far).find("backup_error_kind")->as_string(), "far");
    EXPECT_EQ(far.local_backup_dir, path_text(f.local_folder()));

    // A problem with the program's own sentence carries it, and only then.
    EXPECT_EQ(status_json(far).find("backup_error_plain"), nullptr);
    // Only the text up to the line break is the program's own sentence; pg_dump's words after it
    // stay out of backup_error_plain.
    f.app.backups.record_failed(fail_plain("The backup took longer than 15 minutes.\npg_dump: x"));
    EXPECT_EQ(status_json(status_snapshot(f.app)).find("backup_error_plain")->as_string(),
              "The backup took longer than 15 minutes.");
    f.app.backups.record_done("/far: access denied", "");
    EXPECT_EQ(status_json(status_snapshot(f.app)).find("backup_error_plain"), nullptr);

    // The daily gap check's finding goes to the card as it is, also after the program
    // started again, and goes once a later check finds the archive whole.
    const fs::path app_folder = f.app.settings_path.parent_path();
    fs::create_directories(app_folder);
    const std::string gap = "The WAL archive misses 00000001000000000000000D.";
    f.app.archive_check.record(app_folder, gap);
    EXPECT_EQ(status_json(status_snapshot(f.app)).find("archive_gap")->as_string(), gap);
    // Stands for a program start: a new App on the same settings path has not seen record(), so
    // the gap it reports must have been kept outside the first App.
    auto restarted = [&] {
        auto app = std::make_unique<App>(f.dir / "pgsql", f.app.settings_path, f.dir.path(),
                                         f.app.copy_settings(), f.tools);
        return status_snapshot(*app).archive_gap;
    };
    EXPECT_EQ(restarted(), gap);
    f.app.archive_check.record(app_folder, std::nullopt);
    EXPECT_EQ(status_snapshot(f.app).archive_gap, std::nullopt);
    EXPECT_EQ(restarted(), std::nullopt);
}

// The fields are year, month, day, hour, minute, second and weekday, with Sunday as 0. Seconds are
// cut, not rounded: 23:59:59 gives 23:59 and not the next day's 00:00.
TEST(Status, LocalTimeIsWrittenWithEnglishNames) {
    EXPECT_EQ(format_local_time({2025, 6, 3, 2, 0, 0, 2}), "Tue 03 Jun 2025 02:00");
    EXPECT_EQ(format_local_time({2024, 12, 29, 23, 59, 59, 0}), "Sun 29 Dec 2024 23:59");
    EXPECT_EQ(format_local_time_seconds({2024, 12, 29, 23, 59, 7, 0}), "Sun 29 Dec 2024 23:59:07");
}

TEST(Tray, TheIconShowsRunningStoppedOrAProblemAndStartAndStopFollowTheState) {
    ServerStatus running;
    running.installed = true;
    running.state = "Running";
    running.running = true;
    running.clients = 2;
    ServerStatus stopped = running;
    stopped.state = "Stopped";
    stopped.running = false;
    stopped.clients.reset();
    struct Case {
        const char* name;
        ServerStatus status;
        const char* form;
    };
    auto with = [](ServerStatus s, auto change) {
        change(s);
        return s;
    };
    // An empty ServerStatus is not installed and gives the plain stopped form, but an installed
    // server whose service is gone gives problem. A problem outranks running, as the failed far
    // copy shows.
    const Case cases[] = {
        {"not installed", ServerStatus{}, "stopped"},
        {"running", running, "running"},
        {"stopped", stopped, "stopped"},
        {"changing", with(stopped, [](ServerStatus& s) { s.state = "Changing\u2026"; }), "stopped"},
        {"a stopped server's cause",
         with(stopped, [](ServerStatus& s) { s.start_problem = "Port 7432 is already in use"; }),
         "problem"},
        {"a backup problem while running",
         with(running, [](ServerStatus& s) { s.backup_error = "the far copy failed"; }), "problem"},
        {"the service gone", with(stopped, [](ServerStatus& s) { s.state = "Not installed"; }),
         "problem"},
        {"archiving fails",
         with(running,
              [](ServerStatus& s) { s.protection_problems = {"Archiving fails since 14:32."}; }),
         "problem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tray_icon_form(c.status), c.form);
        tarvik::testing::FakeShell shell;
        show_tray_state(shell, c.status);
        EXPECT_EQ(shell.tray_icons, std::vector<std::string>{c.form});
        EXPECT_EQ(shell.tray_texts.at(0).second, tray_status_line(c.status));
        // Start and stop are never on together, and both are off when nothing is installed. A
        // changing server has running false, so start is on for it.
        EXPECT_EQ(shell.tray_enabled.at("start"), c.status.installed && !c.status.running);
        EXPECT_EQ(shell.tray_enabled.at("stop"), c.status.installed && c.status.running);
    }
}

TEST(Tray, StatusLineAndMenu) {
    ServerStatus s;
    EXPECT_EQ(tray_status_line(s), "Not installed");
    s.installed = true;
    s.state = "Running";
    s.clients = 3;
    EXPECT_EQ(tray_status_line(s), "Running \u2014 port 7432 \u2014 3 connected");
    s.state = "Stopped";
    s.port = 7433;
    s.clients.reset();
    EXPECT_EQ(tray_status_line(s), "Stopped \u2014 port 7433");
    // How far back a restore reaches, without the reasons the card gives.
    s.protection = "Protected up to 14:32";
    EXPECT_EQ(tray_status_line(s), "Stopped \u2014 port 7433 \u2014 Protected up to 14:32");
    // The reason after the colon is cut, while the colon inside 14:32 above is kept, so the cut
    // cannot be at just any colon.
    s.protection = "Continuous protection is off: archiving failed for 30 minutes";
    EXPECT_EQ(tray_status_line(s), "Stopped \u2014 port 7433 \u2014 Continuous protection is off");
    s.protection.clear();

    auto entries = tray_menu_entries();
    ASSERT_EQ(entries.size(), 9u);
    std::string shape;
    for (const auto& e : entries) {
        // Folds the menu into one text, so order, ids, words and the disabled mark are compared at
        // once, with a bar for a separator.
        shape +=
            e.separator ? std::string("|") : e.id + ":" + e.text + (e.enabled ? "" : "(off)") + ";";
    }
    // The first entry is a disabled placeholder, and start and stop both begin enabled;
    // show_tray_state sets them once a status is known.
    EXPECT_EQ(shape, "line:Reading the server...(off);|show:Status;start:Start;stop:Stop;"
                     "folder:Open folder;port:Change port...;|quit:Quit tray;");
}
