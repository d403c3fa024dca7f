/*
 * Checks when the nightly backup runs, from the bare decision in backup_due up to whole runs of
 * nightly_check and nightly_loop. A FakeDay hands out a ScheduleClock whose functions read and
 * move its elapsed time, so hours of checks pass without waiting. The ScheduleLoop fixture
 * supplies the context, with scripted tools answering for pg_dump.exe and sc.exe. A test calls
 * install() before it expects a backup, since nightly_check does nothing without settings.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/contexts.hpp"
#include "common/test_support.hpp"
#include "core/backup/backup.hpp"
#include "core/backup/schedule.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service_move.hpp"
#include "platform/platform.hpp"
#include <algorithm>
#include <tuple>

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

LocalTime at(int day, int hour, int minute = 0, int second = 0) {
    return LocalTime{2025, 6, day, hour, minute, second, 0};
}

// A backup is due once today's backup hour is reached and the newest dump, if there is one, is
// older than that moment. With hour 3 on 10 June the boundary is 03:00:00: a dump of 02:59:59
// still leaves the backup due, one of exactly 03:00:00 does not. Hours above 23 count as 23.
TEST(Schedule, DecidesFromTheHourAndTheNewestDump) {
    struct Case {
        const char* what;
        std::uint8_t hour;
        LocalTime now;
        std::optional<LocalTime> newest;
        bool due;
    };
    const Case cases[] = {
        {"started at 10:00, newest yesterday 03:01", 3, at(10, 10), at(9, 3, 1), true},
        {"newest today 02:30 by hand", 3, at(10, 3), at(10, 2, 30), true},
        {"newest today 02:59:59", 3, at(10, 3, 5), at(10, 2, 59, 59), true},
        {"newest today exactly 03:00:00", 3, at(10, 3, 5), at(10, 3), false},
        {"newest today 09:00 by hand", 3, at(10, 23, 59), at(10, 9), false},
        {"02:59 without any dump", 3, at(10, 2, 59, 59), std::nullopt, false},
        {"03:00 without any dump", 3, at(10, 3), std::nullopt, true},
        {"before the hour, yesterday missing", 3, at(10, 2), at(8, 3), false},
        {"hour 0 just after midnight", 0, at(10, 0, 5), at(9, 0, 5), true},
        {"hour 0 after today's dump", 0, at(10, 0, 10), at(10, 0, 5), false},
        {"hour 200 counts as 23: 22:59", 200, at(10, 22, 59), at(9, 23), false},
        {"hour 200 counts as 23: 23:00", 200, at(10, 23), at(9, 23), true},
        {"hour 200, dump at 22:00 today", 200, at(10, 23, 30), at(10, 22), true},
        {"newest dated tomorrow (clock put back)", 3, at(10, 4), at(11, 3), false},
        {"newest from another month", 3, at(10, 4), LocalTime{2025, 5, 31, 3, 0, 0, 0}, true},
        {"newest from next year", 3, at(10, 4), LocalTime{2026, 1, 1, 3, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backup_due(c.hour, c.now, c.newest), c.due) << c.what;
    }
}

// A type of its own, so that EXPECT_THROW accepts only the end of the fake day and not some other
// exception out of the loop.
struct StopLoop {};

// A day on a clock the test moves: local time starts at `start` on 10 June; the monotonic
// clock advances with it; every sleep moves both on. After `sleep_limit` sleeps the loop is
// stopped by an exception.
struct FakeDay {
    // Both clocks derive from this one value, so a test may also move it directly instead of
    // sleeping.
    std::chrono::seconds elapsed{0};
    int start_hour = 0;
    int start_minute = 0;
    // Left at 0 it never stops anything, because the count is compared after a sleep is added and
    // is then at least 1. Tests that call clock.sleep themselves rely on this.
    std::size_t sleep_limit = 0;
    std::vector<std::chrono::seconds> sleeps;
    // The real run_backup stamps a failure with the real monotonic clock; the fake one reads
    // real time plus what the test skipped since `mark` (set when a backup starts).
    std::chrono::seconds mark{0};

    // Counts seconds from midnight of 10 June. A start at 02:00 plus 25 hours gives 97200 seconds:
    // 97200 / 86400 adds one day and 27 % 24 leaves hour 3, so 11 June 03:00. The month never
    // rolls over, so a test must stay within June.
    LocalTime now() const {
        auto total = start_hour * 3600 + start_minute * 60 + elapsed.count();
        return at(10 + static_cast<int>(total / 86400), static_cast<int>(total / 3600 % 24),
                  static_cast<int>(total / 60 % 60), static_cast<int>(total % 60));
    }
    // The functions capture this, so the FakeDay must outlive every clock taken from it, and all
    // its clocks share one time. The newest time is captured by value and answered for whatever
    // file is asked about.
    ScheduleClock clock(std::optional<LocalTime> newest = std::nullopt) {
        ScheduleClock c;
        c.local_now = [this] { return now(); };
        // Without mark, time skipped before a failure would count towards the hour's hold.
        // Starting at 02:50 and failing at 03:00, the clock would already be 600 seconds ahead of
        // the failure's stamp, and the next attempt would come at 03:50 instead of 04:00.
        c.monotonic_now = [this] { return std::chrono::steady_clock::now() + (elapsed - mark); };
        c.modified_local = [newest](const fs::path&) { return newest; };
        c.sleep = [this](std::chrono::seconds s) {
            sleeps.push_back(s);
            elapsed += s;
            // Thrown after the sleep is recorded and the time moved, so the last pause is in the
            // list too.
            if (sleeps.size() == sleep_limit) {
                throw StopLoop{};
            }
        };
        return c;
    }
};

// Built anew for each test. dir and tools stand before app because members are initialised in
// order and app is constructed from both.
struct ScheduleLoop : ::testing::Test {
    TempDir dir;
    ScriptedTools tools;
    test::BackupContext app{dir / "pgsql", dir / "dbserver.json", dir.path(), std::nullopt, tools};
    fs::path local = local_backup_folder(dir / "pos-db");
    // Puts only the settings in place; the data folder itself is not created, so a test that needs
    // a configuration in it makes the folder first.
    void install() {
        Settings s;
        s.data_dir = path_text(dir / "pos-db");
        s.backup_hour = 3;
        app.settings.replace(s);
    }
};

TEST_F(ScheduleLoop, TheLoopChecksAtOnceAndAFailureHoldsTheNextAttemptForAnHour) {
    LogCapture log;
    install();
    FakeDay day;
    day.start_hour = 2;
    day.start_minute = 50;
    day.sleep_limit = 28; // checks from 02:50 to 05:05
    std::vector<LocalTime> attempts;
    tools.on("pg_dump.exe", [&](const ToolCall&) -> Result<ToolOutput> {
        attempts.push_back(day.now());
        // Set before the failure is returned, since run_backup stamps it with the real clock
        // afterwards.
        day.mark = day.elapsed;
        return output("", "connection refused", false);
    });
    EXPECT_THROW(nightly_loop(app.needs(), day.clock()), StopLoop);

    // A failure does not lengthen the pause: the loop still wakes every five minutes, and the hold
    // is decided at each check. 28 pauses make 140 minutes, enough for attempts at 03:00, 04:00
    // and 05:00.
    EXPECT_EQ(day.sleeps, std::vector<std::chrono::seconds>(28, 300s));
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0].hour * 60 + attempts[0].minute, 3 * 60);
    EXPECT_EQ(attempts[1].hour * 60 + attempts[1].minute, 4 * 60);
    EXPECT_EQ(attempts[2].hour * 60 + attempts[2].minute, 5 * 60);
    EXPECT_EQ(app.backups.last_error(), "connection refused");
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[WARN] the nightly backup failed: connection refused"),
              3);
}

TEST_F(ScheduleLoop, TheFirstCheckRunsBeforeTheFirstPause) {
    install();
    FakeDay day;
    day.start_hour = 10;
    day.sleep_limit = 1;
    tools.on("pg_dump.exe", [&](const ToolCall&) -> Result<ToolOutput> {
        EXPECT_TRUE(day.sleeps.empty());
        return output("", "refused", false);
    });
    EXPECT_THROW(nightly_loop(app.needs(), day.clock(at(9, 3, 1))), StopLoop);
    // Also proves that the handler ran, without which its check of the empty sleeps would mean
    // nothing.
    EXPECT_EQ(tools.count("pg_dump.exe"), 1u);
}

TEST_F(ScheduleLoop, NotInstalledNeverCallsTheBackupUntilSettingsAppear) {
    FakeDay day;
    day.start_hour = 3;
    auto clock = day.clock();
    int calls = 0;
    auto backup = [&](const BackupNeeds&) -> Status {
        ++calls;
        return {};
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(nightly_check(app.needs(), clock, backup));
    }
    EXPECT_EQ(calls, 0);
    install();
    // It is 03:00 and there is no dump, so the settings were all that was lacking.
    EXPECT_TRUE(nightly_check(app.needs(), clock, backup));
    EXPECT_EQ(calls, 1);
}

TEST_F(ScheduleLoop, ARefusedRunIsDecidedAfreshAtTheNextCheck) {
    LogCapture log;
    install();
    FakeDay day;
    day.start_hour = 3;
    auto clock = day.clock();
    // A backup by hand holds the guard: the real run_backup refuses without recording.
    auto by_hand = app.maintenance.try_begin(RunKind::backup);
    ASSERT_TRUE(by_hand);
    // True says that a backup was attempted, not that it succeeded: here the run was refused.
    EXPECT_TRUE(nightly_check(app.needs(), clock, run_backup));
    // No recorded failure means no hour's hold, which is why the check five minutes later may try
    // again.
    EXPECT_FALSE(app.backups.last_failure().has_value());
    EXPECT_FALSE(app.backups.last_error().has_value());
    EXPECT_EQ(log.lines().at(0), "[WARN] the nightly backup failed: A backup is already running.");

    by_hand.reset();
    clock.sleep(300s);
    int calls = 0;
    EXPECT_TRUE(nightly_check(app.needs(), clock, [&](const BackupNeeds&) -> Status {
        ++calls;
        return {};
    }));
    EXPECT_EQ(calls, 1);
}

TEST_F(ScheduleLoop, ATodaysDumpAfterTheHourEndsTheDay) {
    install();
    write_text(local / "pos-20250610T031000Z.dump", "dump");
    FakeDay day;
    day.start_hour = 3;
    day.start_minute = 15;
    int calls = 0;
    auto backup = [&](const BackupNeeds&) -> Status {
        ++calls;
        return {};
    };
    // Newest at 03:10 today: nothing to do. Before the hour it would be due.
    EXPECT_FALSE(nightly_check(app.needs(), day.clock(at(10, 3, 10)), backup));
    // The file is the same and its name still says 03:10; only the reported file time has changed,
    // and that makes the backup due.
    EXPECT_TRUE(nightly_check(app.needs(), day.clock(at(10, 2, 10)), backup));
    EXPECT_EQ(calls, 1);
}

// Given a newest dump from a later year, backup_due answers that nothing is due, so nightly_check
// has to leave such a dump out before it decides.
TEST_F(ScheduleLoop, ADumpDatedAfterNowDoesNotEndTheDayAndIsNamedInTheLogOnce) {
    // Made while the clock was a year ahead, so its name and its file time are in 2026; the
    // real newest dump is yesterday's. Every check of today finds the backup due.
    using namespace std::chrono;
    LogCapture log;
    install();
    const fs::path ahead = local / "pos-20260610T031000Z.dump";
    write_text(local / "pos-20250609T031000Z.dump", "dump");
    write_text(ahead, "dump");
    write_text(local / "pos-before-update.dump", "a person's own file");
    FakeDay day;
    day.start_hour = 4;
    auto clock = day.clock();
    clock.modified_local = [&](const fs::path& file) {
        return file == ahead ? LocalTime{2026, 6, 10, 3, 10, 0, 0} : at(9, 3, 10);
    };
    // Starts at 04:00 like the local time and moves with the same elapsed seconds, so the two
    // agree at every check.
    clock.utc_now = [&] { return sys_days(2025y / June / 10) + 4h + day.elapsed; };
    int calls = 0;
    // Fails without recording anything in app.backups, so no hold begins and all three checks, at
    // 04:00, 04:05 and 04:10, call it.
    auto backup = [&](const BackupNeeds&) -> Status {
        ++calls;
        return fail("refused");
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(nightly_check(app.needs(), clock, backup));
        clock.sleep(300s);
    }
    EXPECT_EQ(calls, 3);
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[WARN] a dump is dated after the current time and does not count as "
                         "today's backup: " +
                             path_text(ahead)),
              1);
}

TEST_F(ScheduleLoop, TheSystemClockReadsFileTimesAsLocalTime) {
    using namespace std::chrono;
    write_text(dir / "f", "x");
    auto when = sys_days{year{2025} / 6 / 10} + 12h + 34min + 56s;
    fs::last_write_time(dir / "f", file_clock::from_sys(when));
    auto clock = system_schedule_clock();
    auto modified = clock.modified_local(dir / "f");
    // Expected through the platform's own conversion rather than as fixed numbers, so the test
    // holds in any time zone.
    auto expected = platform::to_local_time(when);
    ASSERT_TRUE(modified);
    ASSERT_TRUE(expected);
    EXPECT_EQ(std::tie(modified->year, modified->month, modified->day, modified->hour,
                       modified->minute, modified->second),
              std::tie(expected->year, expected->month, expected->day, expected->hour,
                       expected->minute, expected->second));
    EXPECT_FALSE(clock.modified_local(dir / "missing"));
}

} // namespace

TEST_F(ScheduleLoop, AnInstallWithoutArchivingGetsItAtTheBackupHourBeforeTheBackup) {
    install();
    fs::create_directories(dir / "pos-db");
    ASSERT_TRUE(write_postgresql_conf(dir / "pos-db", 7432, Archiving::Off));
    FakeDay day;
    day.start_hour = 2;
    std::vector<std::string> order;
    bool running = true; // the service, as sc.exe reports it
    // Plays the service: a query reports the current state, any other verb is noted in order and
    // changes it. The state must follow the verbs, so that a query after a stop sees the service
    // stopped.
    tools.on("sc.exe", [&](const ToolCall& call) -> Result<ToolOutput> {
        const std::string verb = call.args.at(0);
        if (verb == "query") {
            return output(running ? kScRunning : kScStopped);
        }
        order.push_back("sc " + verb);
        running = verb == "start";
        return output("");
    });
    auto backup = [&](const BackupNeeds&) -> Status {
        order.push_back("backup");
        return {};
    };
    // Before the hour nothing changes; at the hour the server restarts with archiving on.
    EXPECT_FALSE(nightly_check(app.needs(), day.clock(), backup));
    EXPECT_EQ(archiving_in_conf(dir / "pos-db"), Archiving::Off);
    day.elapsed += 1h;
    EXPECT_TRUE(nightly_check(app.needs(), day.clock(), backup));
    EXPECT_EQ(archiving_in_conf(dir / "pos-db"), Archiving::On);
    EXPECT_TRUE(fs::is_directory(local / "wal"));
    ASSERT_FALSE(order.empty());
    // With the backup last, the stop and start looked for below must both have come before it.
    EXPECT_EQ(order.back(), "backup");
    EXPECT_NE(std::find(order.begin(), order.end(), "sc stop"), order.end());
    EXPECT_NE(std::find(order.begin(), order.end(), "sc start"), order.end());

    // Once on, the next day's backup restarts nothing.
    order.clear();
    // Now 11 June 03:00. The fake backup left no dump, so the day is due again, and the
    // configuration already has archiving on.
    day.elapsed += 24h;
    EXPECT_TRUE(nightly_check(app.needs(), day.clock(), backup));
    EXPECT_EQ(order, std::vector<std::string>{"backup"});
}

TEST_F(ScheduleLoop, AServerLeftOnTheBinariesItsServiceMovedFromRestartsBeforeTheBackup) {
    install();
    // The mark file is what asks for the restart; archiving plays no part, as no configuration is
    // written here.
    write_text(service_move_mark_path(app.app_folder()),
               "old=" + path_text(dir / "old" / "pgsql" / "bin" / "pg_ctl.exe") +
                   "\ndata=\nstarted=\n");
    std::vector<std::string> order;
    std::string state = kScRunning;
    tools.on("sc.exe", [&](const ToolCall& call) -> Result<ToolOutput> {
        if (call.args.at(0) == "query") {
            return output(state);
        }
        order.push_back(call.args.at(0));
        state = call.args.at(0) == "stop" ? kScStopped : kScRunning;
        return output("");
    });
    FakeDay day;
    day.start_hour = 2;
    auto backup = [&](const BackupNeeds&) -> Status {
        order.push_back("backup");
        return {};
    };
    // Before the hour nothing is restarted.
    EXPECT_FALSE(nightly_check(app.needs(), day.clock(), backup));
    EXPECT_TRUE(order.empty());
    day.elapsed = 3600s;
    EXPECT_TRUE(nightly_check(app.needs(), day.clock(), backup));
    // Compared whole, so a second restart or a backup between stop and start would fail the test.
    EXPECT_EQ(order, (std::vector<std::string>{"stop", "start", "backup"}));
    // The mark goes once the restart is done, so it does not ask for another.
    EXPECT_FALSE(fs::exists(service_move_mark_path(app.app_folder())));
}
