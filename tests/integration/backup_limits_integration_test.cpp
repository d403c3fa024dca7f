// Backups that cannot hang, against a real PostgreSQL 15 through the stand-ins: a till that
// keeps a table locked, a step past its time limit, a port that answers with silence, and
// Stop or Change port pressed while a backup waits.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <unistd.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/backup/backup.hpp"
#include "core/backup/schedule.hpp"
#include "core/common/settings.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/program/app.hpp"
#include "core/server/port_change.hpp"
#include "core/server/service.hpp"
#include "helpers/far_folder.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

class BackupLimitsIntegration : public InstalledTest {
  protected:
    fs::path local = env.root() / "backups";

    void adjust_settings(Settings& s) override {
        s.pos_password = kPosPassword;
        install_far_folder(s, env.root() / "far");
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InstalledTest::SetUp());
        auto r = env.psql(port, "tarvik_pos", kPosPassword, "pos",
                          "CREATE TABLE sales (n int); INSERT INTO sales VALUES (1)");
        ASSERT_TRUE(r && r->ok) << (r ? tool_failure_text(*r) : r.error());
    }

    // A till in an open transaction holding the table locked, until the session goes.
    std::unique_ptr<platform::ChildSession> lock_sales() {
        // The lock lives as long as the returned session: dropping the pointer ends the session,
        // and the server then rolls back and frees the table. LOCK TABLE without a mode takes the
        // strongest lock, which holds up even pg_dump's reading. Null means the lock was not
        // obtained.
        auto session = platform::start_session(path_text(pg_tool_path(env.pgsql_dir(), "psql.exe")),
                                               {"-h", "127.0.0.1", "-p", std::to_string(port), "-U",
                                                "tarvik_pos", "-d", "pos", "-w", "-t", "-A"},
                                               {{"PGPASSWORD", kPosPassword}});
        EXPECT_TRUE(session) << session.error();
        if (!session) {
            return nullptr;
        }
        // One deadline covers the write and all the reads together.
        auto deadline = Clock::now() + 10s;
        EXPECT_TRUE(
            (*session)->write("BEGIN;\nLOCK TABLE sales;\nSELECT 'lo' || 'cked';\n", deadline));
        std::string seen;
        // The word is sent in two pieces and joined by the server, so it can only come from the
        // answer, after the lock was granted, and not from an echo of the statement. It may arrive
        // in parts, so everything read so far is searched.
        while (seen.find("locked") == std::string::npos) {
            auto got = (*session)->read(deadline);
            if (!got || got->kind != platform::SessionRead::Kind::Data) {
                ADD_FAILURE() << "the till's session did not lock the table: " << seen;
                return nullptr;
            }
            seen += got->bytes;
        }
        return std::move(*session);
    }

    // For tests that call take_dump directly, without an App. No step limit is set here; a test
    // that needs one adds it.
    BackupInputs inputs() const {
        BackupInputs in;
        in.pg_dump = pg_tool_path(env.pgsql_dir(), "pg_dump.exe");
        in.pg_restore = pg_tool_path(env.pgsql_dir(), "pg_restore.exe");
        in.password = kSuperPassword;
        in.local_folder = local;
        in.port = port;
        in.when = std::chrono::system_clock::now();
        return in;
    }

    // No dump and no unfinished part in the local folder.
    bool nothing_kept() const {
        // A folder that is missing or cannot be read has no names and so counts as nothing kept.
        for (const auto& name : folder_names(local)) {
            if (starts_with(name, "pos-")) {
                return false;
            }
        }
        return true;
    }
};

// A clock at 03:00 today, past the backup hour, whose monotonic time the test moves.
struct TestClock {
    // clock() hands out a function that reads this member through the object, so moving it takes
    // effect at once, and the TestClock must outlive the clock.
    Clock::time_point now = Clock::now();
    ScheduleClock clock() {
        ScheduleClock c = system_schedule_clock();
        c.local_now = [] {
            // Only the hour is replaced; the date stays today's.
            auto t = *platform::to_local_time(std::chrono::system_clock::now());
            t.hour = 3;
            return t;
        };
        c.monotonic_now = [this] { return now; };
        // Returns at once, so no test waits for the schedule's pauses.
        c.sleep = [](std::chrono::seconds) {};
        return c;
    }
};

TEST_F(BackupLimitsIntegration, ALockedTableFailsTheNightlyRunInTimeAndTheNextTryFollowsTheRule) {
    app->backups.set_lock_wait(2s);
    TestClock time;
    auto clock = time.clock();
    {
        auto till = lock_sales();
        ASSERT_TRUE(till);
        auto began = Clock::now();
        EXPECT_TRUE(nightly_check(app->backup_needs(), clock, run_backup));
        EXPECT_LT(Clock::now() - began, 20s);
        auto error = app->backups.last_error();
        ASSERT_TRUE(error);
        EXPECT_TRUE(starts_with(*error, "A till kept a table locked for more than 2 seconds, so "
                                        "the backup could not read it; nothing was kept."))
            << *error;
        EXPECT_TRUE(nothing_kept());
        EXPECT_FALSE(app->maintenance.running(RunKind::backup));
        // Held back for an hour after the failure, as after any failed run.
        time.now += 59min;
        EXPECT_FALSE(nightly_check(app->backup_needs(), clock, run_backup));
    }
    time.now += 2min;
    EXPECT_TRUE(nightly_check(app->backup_needs(), clock, run_backup));
    EXPECT_EQ(app->backups.last_error(), std::nullopt);
    EXPECT_EQ(list_dumps(local).size(), 1u);
}

TEST_F(BackupLimitsIntegration, AStepPastItsTimeLimitIsEndedAndTheRunSaysSoPlainly) {
    auto till = lock_sales();
    ASSERT_TRUE(till);
    auto in = inputs();
    // The limit goes straight to take_dump, so no setting of the App plays a part.
    in.step_limit = 2s; // pg_dump waits for the lock far longer than that
    auto began = Clock::now();
    auto outcome = take_dump(system_tools(), in);
    EXPECT_LT(Clock::now() - began, 10s);
    ASSERT_FALSE(outcome);
    // The message counts in whole minutes, so the limit of 2 seconds reads as 1 minute.
    EXPECT_TRUE(starts_with(outcome.error(), "The backup took longer than 1 minute and was "
                                             "stopped; nothing was kept."))
        << outcome.error();
    // The next run clears what the ended pg_dump left and dumps once the table is free.
    till.reset();
    in.step_limit.reset();
    // Dump names are exact to the second, so one second more gives this run a name of its own.
    in.when += 1s;
    auto next = take_dump(system_tools(), in);
    ASSERT_TRUE(next) << next.error();
    // Comparing the whole folder also shows that no part of the ended run is left.
    EXPECT_EQ(folder_names(local), std::vector<std::string>{path_text(next->dump.filename())});
}

TEST_F(BackupLimitsIntegration, AReadBackPastItsLimitIsEndedAndNothingIsKept) {
    // pg_restore reads nothing for 30 seconds: the check's two seconds start when pg_dump ends.
    fs::path delay = env.state_dir() / "delay" / "pg_restore-run";
    write_text(delay, "30");
    auto in = inputs();
    in.step_limit = 2s;
    auto began = Clock::now();
    auto outcome = take_dump(system_tools(), in);
    fs::remove(delay);
    EXPECT_LT(Clock::now() - began, 15s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "The backup took longer than 1 minute and was stopped; nothing was "
                               "kept. The next backup tries again.\n" +
                                   platform::time_limit_text(in.pg_restore.string(), 2s));
    EXPECT_TRUE(nothing_kept());
}

TEST_F(BackupLimitsIntegration, APortThatAcceptsAndSaysNothingEndsTheDumpWithinTheConnectLimit) {
    LoopbackListener silent(8); // the kernel accepts; nothing ever answers
    ASSERT_TRUE(silent.listening());
    auto in = inputs();
    in.port = silent.port();
    auto began = Clock::now();
    auto run = std::async(std::launch::async, [&] { return take_dump(system_tools(), in); });
    ASSERT_EQ(run.wait_for(40s), std::future_status::ready) << "pg_dump kept waiting";
    auto outcome = run.get();
    silent.close();
    EXPECT_GE(Clock::now() - began, 9s);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("timeout expired"), std::string::npos) << outcome.error();
}

TEST_F(BackupLimitsIntegration, StopAndChangePortRefuseWhileABackupWaitsAndNeverEndIt) {
    app->backups.set_lock_wait(30s);
    auto till = lock_sales();
    ASSERT_TRUE(till);
    auto backup = std::async(std::launch::async, [&] { return run_backup(app->backup_needs()); });
    while (!app->maintenance.running(RunKind::backup)) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s); // pg_dump is waiting for the lock by now

    auto stopped = stop_server_between_runs(app->tools, app->maintenance);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "A backup is running. Stop the server once it has finished.");
    auto moved = change_port(*app, app->maintenance, free_port());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "A backup is running. Change the port once it has finished.");
    EXPECT_EQ(app->copy_settings()->port, port);

    // The till lets go: the same run goes on and makes its dump.
    EXPECT_EQ(backup.wait_for(0s), std::future_status::timeout);
    till.reset();
    auto done = backup.get();
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(list_dumps(local).size(), 1u);
    auto r = env.psql(port, "tarvik_pos", kPosPassword, "pos", "SELECT count(*) FROM sales");
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(trim(r->out), "1");
}

} // namespace
