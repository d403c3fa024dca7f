// Restores against a real PostgreSQL 15 through the pgsql stand-ins: a dump taken before rows
// were added brings the old rows back for the tills, the replaced database is kept and can
// be removed, a damaged dump changes nothing, and a backup waits for a running restore.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/backup/backup.hpp"
#include "core/common/settings.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/program/app.hpp"
#include "core/restore/restore.hpp"
#include "helpers/far_folder.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// The real tools, with a pause before pg_restore runs.
class PausingTools : public ToolRunner {
  public:
    std::promise<void> entered;
    std::shared_future<void> released;
    bool pause = false;

    Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           const EnvAdditions& env, ToolTimeLimit limit) override {
        if (pause && ends_with(program, "pg_restore.exe")) {
            pause = false;
            entered.set_value();
            released.wait();
        }
        return system_tools().run(program, args, env, limit);
    }
};

class RestoreIntegration : public InstalledTest {
  protected:
    fs::path local = env.root() / "backups";
    fs::path far = env.root() / "far share";
    PausingTools tools;
    std::vector<std::string> steps;

    RestoreIntegration() { settings_path = env.root() / "dbserver.json"; }

    RestoreReport report() {
        return [this](int step, const Status& s) {
            steps.push_back(std::to_string(step) + (s ? " ok" : " failed"));
        };
    }

    void adjust_settings(Settings& s) override { install_far_folder(s, far); }
    ToolRunner& program_tools() override { return tools; }

    std::string databases() {
        return super("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database "
                     "WHERE datname = 'pos' OR datname LIKE 'pos\\_%'");
    }

    // A dump of the sales table with rows 1..3, then rows 4..6 added.
    std::string dump_then_add_rows() {
        till("CREATE TABLE sales (id int PRIMARY KEY, item text)");
        till("INSERT INTO sales SELECT g, 'item ' || g FROM generate_series(1, 3) g");
        auto backup = run_backup(app->backup_needs());
        EXPECT_TRUE(backup) << backup.error();
        till("INSERT INTO sales SELECT g, 'item ' || g FROM generate_series(4, 6) g");
        auto dumps = list_dumps(local);
        EXPECT_EQ(dumps.size(), 1u);
        return dumps.empty() ? "" : path_text(dumps[0].filename());
    }
};

TEST_F(RestoreIntegration, TheTillsSeeTheOldRowsAndTheReplacedDatabaseIsKeptUntilRemoved) {
    auto name = dump_then_add_rows();
    ASSERT_TRUE(fs::exists(far / name));

    // A till connected through the restore is disconnected for the swap.
    auto connected = std::async(std::launch::async, [&] {
        return env.psql(port, "tarvik_pos", kPosPassword, "pos", "SELECT pg_sleep(300)");
    });
    while (super("SELECT count(*) FROM pg_stat_activity WHERE datname = 'pos' "
                 "AND usename = 'tarvik_pos'") != "1") {
        std::this_thread::sleep_for(50ms);
    }

    auto kept = run_restore(*app, app->maintenance, "far", name, "pos", report());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(steps, (std::vector<std::string>{"1 ok", "2 ok", "3 ok"}));
    ASSERT_EQ(connected.wait_for(30s), std::future_status::ready);
    auto ended = connected.get();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->ok);

    EXPECT_EQ(till("SELECT string_agg(id::text, ',' ORDER BY id) FROM sales"), "1,2,3");
    // The tills own what they owned and work on as before.
    EXPECT_EQ(super("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'pos'"),
              "tarvik_pos");
    EXPECT_EQ(till("SELECT tableowner FROM pg_tables WHERE tablename = 'sales'"), "tarvik_pos");
    till("INSERT INTO sales VALUES (7, 'after the restore')");
    EXPECT_EQ(super("SELECT count(*) FROM sales", *kept), "6");
    EXPECT_EQ(databases(), "pos," + *kept);

    auto listed = kept_databases(*app);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, *kept);
    EXPECT_EQ((*listed)[0].size,
              std::stoull(super("SELECT pg_database_size(" + sql_literal(*kept) + ")")));
    ASSERT_TRUE(drop_kept_database(*app, *kept));
    EXPECT_EQ(databases(), "pos");
    EXPECT_EQ(till("SELECT count(*) FROM sales"), "4");
}

TEST_F(RestoreIntegration, ADamagedOrForeignDumpLeavesPosAndItsRowsAsTheyWere) {
    auto name = dump_then_add_rows();
    auto good = read_file(local / name);

    // Cut short, and with bytes overwritten in its middle.
    write_text(local / "pos-20200101T020000Z.dump", good.substr(0, good.size() / 2));
    auto spoiled = good;
    for (std::size_t i = good.size() / 2; i < good.size() / 2 + 64 && i < good.size(); ++i) {
        spoiled[i] = static_cast<char>(spoiled[i] ^ 0x5a);
    }
    write_text(local / "pos-20200102T020000Z.dump", spoiled);
    // A dump with an object the tills' role may not own.
    super("CREATE TABLE secret (x int)", "pos");
    ASSERT_TRUE(run_backup(app->backup_needs()));
    super("DROP TABLE secret", "pos");
    auto dumps = list_dumps(local);
    auto foreign = path_text(dumps.back().filename());

    for (const auto& bad : {std::string("pos-20200101T020000Z.dump"),
                            std::string("pos-20200102T020000Z.dump"), foreign}) {
        SCOPED_TRACE(bad);
        steps.clear();
        auto r = run_restore(*app, app->maintenance, "local", bad, "pos", report());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("The database pos was not changed."), std::string::npos)
            << r.error();
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps.back(), "2 failed");
        EXPECT_EQ(till("SELECT string_agg(id::text, ',' ORDER BY id) FROM sales"), "1,2,3,4,5,6");
        EXPECT_EQ(databases(), "pos");
    }
}

TEST_F(RestoreIntegration, AnArchiveEntryThatResetsTheRoleGetsNoMoreThanTheTillsRights) {
    // A dump of a view whose text holds a long literal; the literal is then overwritten, at
    // the same length, by statements of an attacker's: back to the login role, and a table
    // handed to the superuser. The archive's table of contents is plain text, so its entry
    // runs these as written.
    const std::string pad(400, 'x');
    till("CREATE TABLE sales (id int PRIMARY KEY)");
    till("CREATE VIEW padded AS SELECT '" + pad + "'::text AS pad");
    ASSERT_TRUE(run_backup(app->backup_needs()));
    auto dumps = list_dumps(local);
    ASSERT_EQ(dumps.size(), 1u);
    std::string archive = read_file(dumps[0]);
    auto at = archive.find(pad);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(archive.find(pad, at + 1), std::string::npos);
    std::string attack = "x'::text AS pad; RESET ROLE; CREATE TABLE public.planted (x int); "
                         "ALTER TABLE public.planted OWNER TO postgres; "
                         "CREATE VIEW public.after AS SELECT '";
    ASSERT_LT(attack.size(), pad.size());
    attack += std::string(pad.size() - attack.size(), 'y');
    archive.replace(at, pad.size(), attack);
    write_text(dumps[0], archive);

    auto r = run_restore(*app, app->maintenance, "local", path_text(dumps[0].filename()), "pos",
                         report());
    // Refused (the tills' role may not give a table to the superuser), or, had it gone
    // through, nothing in any database belongs to the superuser that the dump made.
    for (const auto& db : {std::string("pos"), std::string("pos_restoring")}) {
        if (super("SELECT count(*) FROM pg_database WHERE datname = '" + db + "'") == "1") {
            EXPECT_EQ(super("SELECT count(*) FROM pg_tables WHERE tablename = 'planted' AND "
                            "tableowner <> 'tarvik_pos'",
                            db),
                      "0")
                << db;
        }
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("The database pos was not changed."), std::string::npos) << r.error();
    EXPECT_EQ(databases(), "pos");
    EXPECT_EQ(till("SELECT count(*) FROM pg_tables WHERE tablename = 'planted'"), "0");
}

TEST_F(RestoreIntegration, ABackupStartedDuringARestoreWaitsAndDumpsTheRestoredDatabase) {
    auto name = dump_then_add_rows();
    std::promise<void> release;
    tools.released = release.get_future().share();
    tools.pause = true;
    auto restoring = std::async(std::launch::async, [&] {
        return run_restore(*app, app->maintenance, "local", name, "pos", report());
    });
    tools.entered.get_future().wait();

    // Held for over a second, so the backup's dump cannot carry the first one's name.
    auto backing_up =
        std::async(std::launch::async, [&] { return run_backup(app->backup_needs()); });
    EXPECT_EQ(backing_up.wait_for(1100ms), std::future_status::timeout);
    EXPECT_EQ(list_dumps(local).size(), 1u);
    release.set_value();
    auto kept = restoring.get();
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(backing_up.get());

    // The new dump holds the restored rows: it was taken after the swap.
    auto dumps = list_dumps(local);
    ASSERT_EQ(dumps.size(), 2u);
    auto restored = path_text(dumps.back().filename());
    ASSERT_NE(restored, name);
    till("INSERT INTO sales VALUES (9, 'later')");
    ASSERT_TRUE(run_restore(*app, app->maintenance, "local", restored, "pos", report()));
    EXPECT_EQ(till("SELECT string_agg(id::text, ',' ORDER BY id) FROM sales"), "1,2,3");
}

TEST_F(RestoreIntegration, ARestoreBringsBackADroppedPosAndADroppedTillsRole) {
    auto name = dump_then_add_rows();
    struct Case {
        const char* what;
        std::vector<std::string> drops;
    };
    const Case cases[] = {
        {"pos dropped", {"DROP DATABASE pos WITH (FORCE)"}},
        {"pos and the tills' role dropped",
         {"DROP DATABASE pos WITH (FORCE)", "DROP ROLE tarvik_pos"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        steps.clear();
        for (const auto& drop : c.drops) {
            super(drop);
        }
        auto kept = run_restore(*app, app->maintenance, "local", name, "pos", report());
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(*kept, ""); // there was no pos to keep
        EXPECT_EQ(steps, (std::vector<std::string>{"1 ok", "2 ok", "3 ok"}));
        EXPECT_EQ(databases(), "pos");
        // The tills log in with the settings' password and own what they owned.
        EXPECT_EQ(till("SELECT string_agg(id::text, ',' ORDER BY id) FROM sales"), "1,2,3");
        EXPECT_EQ(till("SELECT tableowner FROM pg_tables WHERE tablename = 'sales'"), "tarvik_pos");
    }
}

TEST_F(RestoreIntegration, ALeftoverRestoringDatabaseIsDroppedAtStartUp) {
    super("CREATE DATABASE pos_restoring");
    EXPECT_TRUE(drop_restore_leftover(*app, app->maintenance));
    EXPECT_EQ(databases(), "pos");
    // Never under a running restore.
    super("CREATE DATABASE pos_restoring");
    {
        auto restoring = app->maintenance.try_begin(RunKind::restore);
        ASSERT_TRUE(restoring);
        EXPECT_FALSE(drop_restore_leftover(*app, app->maintenance));
    }
    EXPECT_EQ(databases(), "pos,pos_restoring");
}

} // namespace
