// The database's integrity against a real PostgreSQL 15 through the stand-ins: a page damaged
// on disk while the server is stopped is seen by the checksums at the next status pass and
// named by the nightly check, whose mark makes the keeping spare the backups from before;
// the restore test restores the newest base backup for real and fails, naming it, on a cut
// segment or a changed file; a backup asked for meanwhile ends it.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "common/test_support.hpp"
#include "core/backup/backup.hpp"
#include "core/common/damage_mark.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/integrity/integrity_check.hpp"
#include "core/integrity/restore_drill.hpp"
#include "core/program/status.hpp"
#include "core/protection/keeping.hpp"
#include "core/server/service.hpp"
#include "helpers/far_folder.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

class IntegrityIntegration : public InstalledTest {
  protected:
    fs::path local = local_backup_folder(data);
    fs::path far = env.root() / "far" / "pos";

    // The program's own configuration, archiving into the local backup folder, as a service.
    void serve() override {
        ASSERT_NO_FATAL_FAILURE(stop_server());
        fs::create_directories(archive_folder(local));
        ASSERT_TRUE(platform::give_owner_of(archive_folder(local), data));
        serve_as_service(Archiving::On);
    }
    void adjust_settings(Settings& s) override {
        fs::create_directories(settings_path.parent_path()); // where the records go
        install_far_folder(s, far);
        s.pos_password = kPosPassword;
        s.keep = 1;
    }

    // A statement that may fail: whether psql succeeded.
    bool try_sql(const std::string& db, const std::string& statement) {
        auto r = run_tool(tool("psql.exe"),
                          {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-w",
                           "-d", db, "-X", "-q", "-t", "-A", "-c", statement},
                          {{"PGPASSWORD", kSuperPassword}});
        return r && r->ok;
    }

    // Some rows in pos, with an index.
    void sales() {
        till("CREATE TABLE sales (id int PRIMARY KEY, note text)");
        till("INSERT INTO sales SELECT g, md5(g::text) FROM generate_series(1, 3000) g");
    }

    // A few bytes overwritten at `offset` in the relation's file while the service is
    // stopped, then the service started again.
    void damage(const std::string& relation, std::uint64_t offset) {
        auto file =
            data / path_from_text(query("pos", "SELECT pg_relation_filepath('" + relation + "')"));
        sql("pos", "CHECKPOINT");
        ASSERT_TRUE(stop_service(system_tools()));
        {
            std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(out) << path_text(file);
            out.seekp(static_cast<std::streamoff>(offset));
            out.write("TARVIKDAMAGE", 12);
        }
        ASSERT_TRUE(start_service(system_tools()));
    }

    ServerStatus pass() { return status_snapshot(*app); }

    std::string newest_base() {
        auto bases = list_base_backups(local);
        return bases.empty() ? std::string() : bases.back().name;
    }

    void archive_now() {
        auto segment = super("SELECT pg_walfile_name(pg_switch_wal())");
        for (int i = 0; i < 200 && !fs::exists(archive_folder(local) / segment); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(fs::exists(archive_folder(local) / segment)) << segment;
    }
};

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line + "\n";
    }
    return out;
}

TEST_F(IntegrityIntegration, ADamagedTablePageTurnsTheCardRedAndTheCheckNamesTheTable) {
    sales();
    ASSERT_TRUE(run_backup(app->backup_needs()));
    const auto before = newest_base();
    ASSERT_FALSE(before.empty());
    // A sound database: checksums on (the install's initdb), nothing red.
    auto sound = pass();
    ASSERT_TRUE(sound.checksums);
    EXPECT_TRUE(sound.checksums->enabled);
    EXPECT_EQ(sound.checksums->failures, 0u);
    EXPECT_TRUE(sound.integrity_problems.empty()) << joined(sound.integrity_problems);
    auto clean = check_integrity(*app, false, std::chrono::system_clock::now());
    ASSERT_TRUE(clean) << clean.error();
    EXPECT_FALSE(clean->damaged) << clean->words;

    ASSERT_NO_FATAL_FAILURE(damage("sales", 3000));
    EXPECT_FALSE(try_sql("pos", "SELECT count(*) FROM sales")); // a till's read meets it
    auto red = pass();
    ASSERT_TRUE(red.checksums);
    EXPECT_GE(red.checksums->failures, 1u);
    EXPECT_TRUE(red.checksums->last_failure);
    ASSERT_FALSE(red.integrity_problems.empty());
    EXPECT_NE(red.integrity_problems[0].find("damaged"), std::string::npos);
    EXPECT_EQ(status_json(red).find("checksum_failures")->as_uint().value_or(0),
              red.checksums->failures);

    auto found = check_integrity(*app, false, std::chrono::system_clock::now());
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->damaged);
    EXPECT_EQ(found->relations, std::vector<std::string>{"public.sales"}) << found->words;
    EXPECT_EQ(found->restore_from, before);
    EXPECT_TRUE(damage_seen_since(app->app_folder()));
    auto named = pass();
    EXPECT_NE(joined(named.integrity_problems).find("public.sales"), std::string::npos)
        << joined(named.integrity_problems);
    EXPECT_NE(joined(named.integrity_problems).find(before), std::string::npos);
}

TEST_F(IntegrityIntegration, ADamagedIndexIsFoundAndTheBackupsBeforeItAreKept) {
    sales();
    ASSERT_TRUE(run_backup(app->backup_needs()));
    const auto good = list_dumps(local);
    ASSERT_EQ(good.size(), 1u);
    std::this_thread::sleep_for(1100ms);
    // The index's second page (its first is the metapage).
    ASSERT_NO_FATAL_FAILURE(damage("sales_pkey", 8192 + 3000));
    auto found = check_integrity(*app, false, std::chrono::system_clock::now());
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->damaged);
    EXPECT_EQ(found->relations, std::vector<std::string>{"public.sales_pkey"}) << found->words;

    // The dump reads no index, so each run keeps its dump (its base backup fails on the
    // page's checksum); keeping one dump, the last good one stays too.
    for (int run = 0; run < 2; ++run) {
        std::this_thread::sleep_for(1100ms);
        auto ran = run_backup(app->backup_needs());
        ASSERT_FALSE(ran);
        EXPECT_NE(ran.error().find("checksum"), std::string::npos) << ran.error();
    }
    auto dumps = list_dumps(local);
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps.front(), good.front());
    auto far_dumps = list_dumps(far);
    ASSERT_FALSE(far_dumps.empty());
    EXPECT_EQ(far_dumps.front().filename(), good.front().filename());

    // Once the owner has restored (here: the index rebuilt), the check clears the mark and
    // the keeping is as usual again.
    sql("pos", "REINDEX TABLE sales");
    auto whole = check_integrity(*app, false, std::chrono::system_clock::now());
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_FALSE(whole->damaged) << whole->words;
    EXPECT_FALSE(damage_seen_since(app->app_folder()));
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(run_backup(app->backup_needs()));
    EXPECT_EQ(list_dumps(local).size(), 1u);
}

TEST_F(IntegrityIntegration, TheRestoreTestPassesOnASoundArchive) {
    sales();
    ASSERT_TRUE(run_backup(app->backup_needs()));
    till("INSERT INTO sales SELECT g, 'after' FROM generate_series(3001, 3500) g");
    till("DELETE FROM sales WHERE id <= 10");
    archive_now();
    auto tested = test_a_restore(*app, app->maintenance);
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_TRUE(tested->passed) << tested->words;
    EXPECT_EQ(tested->base, newest_base());
    EXPECT_GT(tested->bytes, 0u);
    EXPECT_FALSE(fs::exists(drill_folder(local)));
    // Nothing of the test reached the archive (its server archives nothing).
    for (const auto& name : list_wal_files(archive_folder(local))) {
        EXPECT_FALSE(starts_with(name, "00000002")) << name;
    }
    auto shown = pass();
    EXPECT_NE(shown.integrity_line.find("Restore tested"), std::string::npos)
        << shown.integrity_line;
    EXPECT_NE(shown.integrity_line.find("every check passed"), std::string::npos);
    EXPECT_TRUE(shown.integrity_problems.empty()) << joined(shown.integrity_problems);
}

TEST_F(IntegrityIntegration, TheRestoreTestFailsNamingTheBaseBackupOnACutSegmentOrAChangedFile) {
    sales();
    ASSERT_TRUE(run_backup(app->backup_needs()));
    const auto base = newest_base();
    till("INSERT INTO sales SELECT g, 'after' FROM generate_series(3001, 6000) g");
    archive_now();
    auto segments = list_wal_files(archive_folder(local));
    ASSERT_FALSE(segments.empty());
    const auto cut = archive_folder(local) / segments.back();
    const auto whole = read_text(cut);
    fs::resize_file(cut, 8192);
    auto tested = test_a_restore(*app, app->maintenance);
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_FALSE(tested->passed);
    EXPECT_EQ(tested->base, base);
    EXPECT_NE(tested->words.find("replay"), std::string::npos) << tested->words;
    EXPECT_FALSE(fs::exists(drill_folder(local)));
    auto red = pass();
    ASSERT_FALSE(red.integrity_problems.empty());
    EXPECT_NE(red.integrity_problems[0].find(base), std::string::npos);
    write_text(cut, whole);

    // A file of the base backup changed after its check.
    auto relation = query("pos", "SELECT pg_relation_filepath('sales')");
    {
        std::fstream out(local / base / path_from_text(relation),
                         std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(out);
        out.seekp(100);
        out.write("X", 1);
    }
    auto changed = test_a_restore(*app, app->maintenance);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_FALSE(changed->passed);
    EXPECT_EQ(changed->base, base);
    EXPECT_NE(changed->words.find(relation), std::string::npos) << changed->words;
    EXPECT_FALSE(fs::exists(drill_folder(local)));
}

TEST_F(IntegrityIntegration, ABackupAskedForDuringTheRestoreTestEndsItAndRuns) {
    sales();
    ASSERT_TRUE(run_backup(app->backup_needs()));
    // The copy's server is slow to start: the test is under way when the backup is asked.
    write_text(env.state_dir() / "delay" / "pg_ctl-start", "60");
    auto drill =
        std::async(std::launch::async, [this] { return test_a_restore(*app, app->maintenance); });
    for (int i = 0; i < 600 && !fs::exists(drill_folder(local) / "recovery.signal"); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(app->maintenance.testing());
    // A second test meanwhile is refused.
    EXPECT_FALSE(test_a_restore(*app, app->maintenance));
    const auto asked = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1100ms);
    auto backup =
        std::async(std::launch::async, [this] { return run_backup(app->backup_needs()); });
    auto ended = drill.get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), kDrillEnded);
    fs::remove(env.state_dir() / "delay" / "pg_ctl-start");
    EXPECT_TRUE(backup.get());
    EXPECT_FALSE(fs::exists(drill_folder(local)));
    EXPECT_FALSE(app->maintenance.testing());
}

} // namespace
