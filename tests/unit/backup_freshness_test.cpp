/*
 * Checks when a missing or old backup counts as late, how that is worded, and how the install time
 * it leans on is stored. The first tests pass fixed moments straight to the functions. The later
 * ones build an App over a temporary folder with scripted tools, put dump files or an install
 * record on disk, move the App's wall clock by hand, and read the outcome through status_snapshot,
 * the status JSON and the tray functions.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/backup/backup.hpp"
#include "core/backup/backup_freshness.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/program/status.hpp"
#include "core/program/tray_look.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;
using std::chrono::sys_seconds;

namespace {

// Wednesday, 4 June 2025, 10:00 UTC. The ages and the weekday texts in the first tests are
// reckoned from this moment.
const sys_seconds kNow = std::chrono::sys_days(std::chrono::year(2025) / 6 / 4) + 10h;

} // namespace

// Both limits are exclusive: a dump exactly 26 hours old is still in time and one second more
// makes it late; the same holds at 24 hours after the install when there is no dump.
TEST(BackupFreshness, LateAfter26HoursOrWithNoDumpADayAfterTheInstall) {
    struct Case {
        std::optional<sys_seconds> newest;
        std::optional<sys_seconds> installed;
        bool late;
    };
    const Case cases[] = {
        {kNow - 26h, kNow - 100h, false},
        {kNow - 26h - 1s, kNow - 100h, true},
        {kNow - 2h, std::nullopt, false},
        {std::nullopt, kNow - 24h, false},
        {std::nullopt, kNow - 24h - 1s, true},
        {std::nullopt, std::nullopt, false}, // no install time known: never late for no dump
        // A dump only just made is fresh whatever the install's age.
        {kNow, kNow - 1000h, false},
    };
    for (const auto& c : cases) {
        // The ages in the failure message are seconds, and -1 stands for a time that is missing.
        EXPECT_EQ(backup_late(c.newest, c.installed, kNow), c.late)
            << (c.newest ? (kNow - *c.newest).count() : -1) << " "
            << (c.installed ? (kNow - *c.installed).count() : -1);
    }
}

TEST(BackupFreshness, SinceNamesTheWeekdayWithinSixDaysElseTheDate) {
    // The last field counts weekdays from Sunday as 0, so 1 is Monday.
    LocalTime monday{2025, 6, 2, 2, 0, 0, 1};
    // Wednesday 10:00 less 56 hours is Monday 02:00, well within the six days in which a weekday
    // names one day clearly.
    EXPECT_EQ(since_words(monday, kNow - 56h, kNow), "Monday 02:00");
    // One second past 144 hours the full date takes over, since a bare weekday would soon point at
    // the wrong week.
    EXPECT_EQ(since_words(monday, kNow - 6 * 24h - 1s, kNow), "Mon 02 Jun 2025 02:00");
    // A moment after now (the clock was put back) is never a bare weekday.
    EXPECT_EQ(since_words(monday, kNow + 1h, kNow), "Mon 02 Jun 2025 02:00");
    EXPECT_EQ(backup_late_text(true, "Monday 02:00"), "No checked backup since Monday 02:00");
    EXPECT_EQ(backup_late_text(false, "Monday 02:00"),
              "No checked backup since the install on Monday 02:00");
}

TEST(BackupFreshness, TheInstallTimeIsKeptAndAnOlderInstallGetsItOnce) {
    TempDir dir;
    EXPECT_EQ(read_install_time(dir.path()), std::nullopt);
    ensure_install_time(dir.path(), kNow);
    // The record is one line holding the UTC second in compact form, the same stamp that dump
    // names carry.
    EXPECT_EQ(read_file(dir / "installed-at"), "20250604T100000Z\n");
    ensure_install_time(dir.path(), kNow + 48h); // a later start keeps the first time
    EXPECT_EQ(read_install_time(dir.path()), kNow);
    // A record that cannot be parsed reads like a missing one.
    write_text(dir / "installed-at", "garbage");
    EXPECT_EQ(read_install_time(dir.path()), std::nullopt);
}

namespace {

// An App with a stopped server and a clock that the test sets. The wall clock callback holds a
// pointer to this object, so a Shop must stay where it was built.
struct Shop {
    TempDir dir;
    ScriptedTools tools;
    App app{dir / "pgsql", dir / "Tarvik" / "dbserver.json", dir.path(), std::nullopt, tools};
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

    Shop() {
        tools.on("sc.exe", output(kScStopped));
        Settings s;
        s.port = 7432;
        s.data_dir = path_text(dir / "pos-db");
        s.backup_dir = path_text(far());
        app.settings.replace(s);
        make_cluster_files(dir / "pos-db");
        // Reads the member at each call, so assigning shop.now moves the App's clock without
        // touching the App again.
        app.wall_clock = [this] { return now; };
        fs::create_directories(dir / "Tarvik");
    }
    fs::path local() const { return dir / "backups"; }
    fs::path far() const { return dir / "far"; }
};

} // namespace

TEST(BackupFreshness, AClockMoved27HoursPastTheLastDumpTurnsTheCardAndTheTrayRed) {
    Shop shop;
    auto made = shop.now;
    write_text(shop.local() / dump_file_name(made), "PGDMP");
    write_text(shop.far() / dump_file_name(made), "PGDMP");
    auto base = status_snapshot(shop.app);
    ASSERT_FALSE(base.backup_late);
    EXPECT_EQ(tray_icon_form(base), "stopped") << tray_status_line(base);

    shop.now = made + 25h;
    EXPECT_FALSE(status_snapshot(shop.app).backup_late);

    shop.now = made + 27h;
    auto late = status_snapshot(shop.app);
    // The card speaks in local time, so the expected text is built from the platform's own
    // conversion and holds in any time zone.
    auto local = platform::to_local_time(made);
    ASSERT_TRUE(local);
    static const char* const days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", local->hour, local->minute);
    std::string since = std::string(days[local->weekday]) + " " + hhmm;
    EXPECT_EQ(late.backup_late, "No checked backup since " + since);
    EXPECT_EQ(status_json(late).find("backup_late")->as_string(), *late.backup_late);
    // Lateness outranks the stopped server, which gave "stopped" above.
    EXPECT_EQ(tray_icon_form(late), "problem");
    // Other news may follow on the line (continuous protection's, say).
    EXPECT_NE(tray_status_line(late).find(" \xE2\x80\x94 no checked backup since " + since),
              std::string::npos)
        << tray_status_line(late);
}

TEST(BackupFreshness, NoDumpADayAfterTheInstallIsLateAndARestartKeepsTheInstallTime) {
    Shop shop;
    // The record keeps whole seconds, so the fraction is dropped before any sums are done with it.
    auto installed = std::chrono::floor<std::chrono::seconds>(shop.now);
    record_install_time(shop.dir / "Tarvik", installed);
    shop.now = installed + 23h;
    EXPECT_FALSE(status_snapshot(shop.app).backup_late);
    // A restart reads the same record: the day counts from the install, not the start.
    ensure_install_time(shop.dir / "Tarvik", installed + 23h);
    // 25 hours after the install but 2 hours after the restart: the backup is late here just
    // because the restart left the first time in place.
    shop.now = installed + 25h;
    auto late = status_snapshot(shop.app);
    ASSERT_TRUE(late.backup_late);
    EXPECT_TRUE(starts_with(*late.backup_late, "No checked backup since the install on "))
        << *late.backup_late;
    // A dump stamped in the future (the clock was once ahead) does not make it fresh.
    write_text(shop.local() / "pos-21990101T020000Z.dump", "PGDMP");
    EXPECT_TRUE(status_snapshot(shop.app).backup_late);
}
