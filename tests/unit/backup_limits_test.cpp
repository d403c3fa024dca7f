// The limits a backup runs under, the card's line while one runs, and the actions that wait
// for no backup or restore.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/backup/backup_running.hpp"
#include "core/bridge/commands.hpp"
#include "core/folders/backup_limits.hpp"
#include "core/program/status.hpp"
#include "core/server/port_change.hpp"
#include "core/server/service.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// The limit is 15 minutes plus one minute for each full 50 MB; a part of a step adds nothing.
TEST(BackupLimits, TheStepLimitGrowsWithTheDatabase) {
    const std::uint64_t mb = 1024 * 1024;
    struct Case {
        std::optional<std::uint64_t> bytes;
        std::chrono::minutes limit;
    };
    // An unknown size gets a flat 120 minutes. One byte under 50 MB still gets 15 and 50 MB gets
    // 16. 5 GB is 5120 MB, which holds 102 full steps, so its limit is 117 minutes.
    const Case cases[] = {{std::nullopt, 120min},
                          {0, 15min},
                          {50 * mb - 1, 15min},
                          {50 * mb, 16min},
                          {5 * 1024 * mb, 15min + 102min}};
    for (const auto& c : cases) {
        EXPECT_EQ(backup_step_limit(c.bytes), c.limit) << c.bytes.value_or(0);
    }
}

// The plain wording is given to two failures: a statement timeout whose detail shows a LOCK TABLE
// query, and pg_dump's own time limit. The cases that follow those two each lack one mark and must
// come through unchanged.
TEST(BackupLimits, FailuresOfTheDumpAreTranslatedOnlyWhenTheyAreALockOrTheLimit) {
    const std::string dump = "C:\\pgsql\\bin\\pg_dump.exe";
    const auto limit = std::chrono::milliseconds(17min);
    struct Case {
        // Either an output marked as failed, when the tool ran and said why, or an error, when the
        // run itself was cut off.
        Result<ToolOutput> run;
        std::string first_line;
    };
    // The limit failures are built with the platform's own time_limit_text, so a change to its
    // wording carries into these cases by itself.
    const Case cases[] = {
        {output("",
                "pg_dump: error: query failed: ERROR:  canceling statement due to statement "
                "timeout\npg_dump: detail: Query was: LOCK TABLE public.sales IN ACCESS SHARE "
                "MODE",
                false),
         "A till kept a table locked for more than 60 seconds, so the backup could not read it; "
         "nothing was kept. The next backup tries again."},
        {fail(platform::time_limit_text(dump, limit)),
         "The backup took longer than 17 minutes and was stopped; nothing was kept. The next "
         "backup tries again."},
        // Another program's limit, or another statement's timeout, keep their own words.
        {fail(platform::time_limit_text("psql.exe", limit)),
         platform::time_limit_text("psql.exe", limit)},
        {output("", "pg_dump: error: ERROR:  canceling statement due to statement timeout", false),
         "pg_dump: error: ERROR:  canceling statement due to statement timeout"},
        {output("", "pg_dump: error: connection to server failed: timeout expired", false),
         "pg_dump: error: connection to server failed: timeout expired"},
    };
    for (const auto& c : cases) {
        // The 60 seconds and the 17 minutes in the expected texts come from these two arguments.
        auto text = dump_failure_text(c.run, dump, 60s, limit);
        // For a text of one line find gives npos, and substr then takes the whole of it.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
        // The tool's own words stay behind the plain line.
        std::string words = c.run ? tool_failure_text(*c.run) : c.run.error();
        EXPECT_TRUE(ends_with(text, words)) << text;
    }
}

TEST(BackupLimits, TheCardsLineWhileABackupRuns) {
    LocalTime two{2026, 12, 18, 2, 0, 41, 5};
    // Minutes are cut down, not rounded: 35 minutes and 59 seconds show as 35.
    EXPECT_EQ(backup_running_text(two, 35min + 59s), "Backup running since 02:00 (35 min)");
    EXPECT_EQ(backup_running_text(two, 0s), "Backup running since 02:00 (0 min)");
    // A negative running time, as after the clock was put back during a run, shows as 0.
    EXPECT_EQ(backup_running_text(two, -5min), "Backup running since 02:00 (0 min)");
    // Long runs stay in minutes and do not turn into hours.
    EXPECT_EQ(backup_running_text(LocalTime{2026, 12, 18, 23, 7, 0, 5}, 125min),
              "Backup running since 23:07 (125 min)");
}

// An installed server on port 7432. The two arguments set what the service query reports and what
// psql answers to the count, so that each can disagree with the other.
struct Fixture {
    TempDir dir;
    ScriptedTools tools;
    App app{dir / "pgsql", dir / "Tarvik" / "dbserver.json", dir.path(), std::nullopt, tools};
    explicit Fixture(const char* sc_state = kScRunning, ToolOutput count = output("2\n")) {
        Settings s;
        s.port = 7432;
        s.data_dir = path_text(dir / "pos-db");
        s.backup_dir = "/far";
        app.settings.replace(s);
        make_cluster_files(dir / "pos-db");
        script_sc_queries(tools, {sc_state});
        tools.on("psql.exe", count);
    }
};

TEST(BackupLimits, TheStatusSaysSinceWhenABackupRunsAndOnlyWhileItRuns) {
    Fixture f;
    // The key stays in the JSON with the value null while nothing runs, so a reader can look it up
    // without testing for it first.
    EXPECT_EQ(status_json(status_snapshot(f.app)).find("backup_running")->dump(), "null");
    // The returned run is what marks the backup as running, and it must be kept alive for as long
    // as the line is wanted.
    auto run = f.app.maintenance.try_begin(RunKind::backup);
    ASSERT_TRUE(run);
    auto line = status_snapshot(f.app).backup_running;
    ASSERT_TRUE(line);
    // The start is the real time of day, so just the fixed words on either side of it are
    // compared.
    EXPECT_TRUE(starts_with(*line, "Backup running since ")) << *line;
    EXPECT_TRUE(ends_with(*line, " (0 min)")) << *line;
    // Giving up the run ends the mark, and the next snapshot drops the line.
    run.reset();
    EXPECT_EQ(status_snapshot(f.app).backup_running, std::nullopt);
}

TEST(BackupLimits, ARunningServerTheCountCannotReachIsSaidInPlainWords) {
    Fixture reached;
    EXPECT_EQ(status_snapshot(reached.app).unreachable, std::nullopt);
    // The service query still says running while psql fails, which is the one mismatch the message
    // is for.
    Fixture refused(kScRunning, output("",
                                       "psql: error: connection to server at \"127.0.0.1\", "
                                       "port 7432 failed: server closed the connection",
                                       false));
    auto s = status_snapshot(refused.app);
    // The failed count adds a message but leaves the state as the service reported it.
    EXPECT_EQ(s.state, "Running");
    ASSERT_TRUE(s.unreachable);
    EXPECT_TRUE(starts_with(*s.unreachable, "The service says the server is running, but the "
                                            "program cannot reach it on port 7432"))
        << *s.unreachable;
    EXPECT_EQ(status_json(s).find("unreachable")->as_string(), *s.unreachable);
    // A stopped server is not expected to answer, so no complaint is made about reaching it.
    Fixture stopped(kScStopped);
    EXPECT_EQ(status_snapshot(stopped.app).unreachable, std::nullopt);
}

// Each case makes the App busy in one way, checks that both actions refuse at once and change
// nothing, then ends the busy state and checks that stopping gets through.
TEST(BackupLimits, StopAndChangePortDoNothingWhileABackupOrARestoreRuns) {
    struct Case {
        const char* what;
        std::function<void(App&)> busy;
        std::function<void(App&)> idle;
        std::string says;
    };
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> holder;
    // Declared outside the cases so that busy can start the run and idle can end it.
    std::optional<MaintenanceLock::Run> marked;
    const Case cases[] = {
        {"a backup holds the lock",
         [&](App& app) {
             // The lock is held on another thread, so the refusals below are tested against a real
             // holder elsewhere and not against the calling thread.
             holder = std::async(std::launch::async, [&] {
                 auto lock = app.maintenance.hold();
                 held.set_value();
                 released.wait();
             });
             // Waits until the other thread has the lock; without this the stop could get in
             // first.
             held.get_future().wait();
         },
         [&](App&) {
             release.set_value();
             // Returns once the other thread has ended and let go of the lock, so the retry after
             // idle finds it free.
             holder.get();
         },
         "A backup is running."},
        {"a backup waits for its turn",
         [&](App& app) {
             marked = app.maintenance.try_begin(RunKind::backup, MaintenanceLock::Wait::later);
         },
         [&](App&) { marked.reset(); }, "A backup is running."},
        {"a restore runs",
         [&](App& app) {
             marked = app.maintenance.try_begin(RunKind::restore, MaintenanceLock::Wait::later);
         },
         [&](App&) { marked.reset(); }, "A restore is running."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(kScStopped);
        c.busy(f.app);
        auto stopped = stop_server_between_runs(f.app.tools, f.app.maintenance);
        ASSERT_FALSE(stopped);
        // The first sentence names the run that is in the way and is shared; the advice after it
        // belongs to each action.
        EXPECT_EQ(stopped.error(), c.says + " Stop the server once it has finished.");
        auto moved = change_port(f.app, f.app.maintenance, 7555);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), c.says + " Change the port once it has finished.");
        EXPECT_EQ(f.tools.count("sc.exe"), 0u); // the server was never touched
        EXPECT_EQ(f.app.copy_settings()->port, 7432);
        c.idle(f.app);
        (void)stop_server_between_runs(f.app.tools, f.app.maintenance);
        // The same call now reaches sc.exe, which shows that the count of zero above came from the
        // refusal and not from a fixture in which nothing would call it.
        EXPECT_GT(f.tools.count("sc.exe"), 0u);
    }
}

} // namespace
