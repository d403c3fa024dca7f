// Base backups against a real PostgreSQL 15 that archives its WAL with basic_archive into the
// local backup folder: made, checked, copied and restorable; a damaged archive, a run killed
// in the middle, and two base backups asked for at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/backup/backup.hpp"
#include "core/common/settings.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/program/app.hpp"
#include "core/program/status.hpp"
#include "core/protection/base_backup.hpp"
#include "core/protection/keeping.hpp"
#include "helpers/backup_child.hpp"
#include "helpers/far_folder.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// The real tools, with a hook after each successful run of one of them.
class HookedTools : public ToolRunner {
  public:
    // Called on whichever thread runs the tool. The test with two base backups at once reaches it
    // from two threads, so the counters its hook touches there are atomic.
    std::function<void(const std::string& program, const std::vector<std::string>& args)> after;
    Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           const EnvAdditions& env, ToolTimeLimit limit) override {
        // The hook runs before the caller gets the result, so a test can change files between two
        // steps of a backup. A tool that could not run or ended badly skips the hook, and the
        // result is handed on unchanged.
        auto r = run_tool(program, args, env, limit);
        if (r && r->ok && after) {
            after(program, args);
        }
        return r;
    }
};

// Goes through list_base_backups, so an unfinished folder is not counted, while base_like below
// reports that too.
std::vector<std::string> base_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& base : list_base_backups(folder)) {
        out.push_back(base.name);
    }
    return out;
}

// Names in the folder that start with "base-" (finished or not, the program's or not).
std::vector<std::string> base_like(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& name : folder_names(folder)) {
        if (starts_with(name, "base-")) {
            out.push_back(name);
        }
    }
    return out;
}

class BaseBackupIntegration : public InstalledTest {
  protected:
    fs::path local = env.root() / "backups";
    fs::path wal = local / "wal";
    fs::path far = env.root() / "far share" / "pos";
    HookedTools tools;

    BaseBackupIntegration() { settings_path = env.root() / "dbserver.json"; }

    std::string query(std::uint16_t on, const std::string& statement) {
        return answer(on, "postgres", "pos", statement);
    }

    // A folder the server's account may write (the stand-ins run the server as "postgres"
    // when the tests run as root).
    void give_to_server(const fs::path& folder) {
        // Just the last folder changes owner; parents made on the way stay with the test's
        // account. A folder that already exists is kept, so this can also hand one back later.
        fs::create_directories(folder);
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            ASSERT_NE(pw, nullptr);
            ASSERT_EQ(::chown(folder.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
    }

    // Restarted with archiving into the local wal folder.
    void serve() override {
        ASSERT_NO_FATAL_FAILURE(stop_server());
        ASSERT_NO_FATAL_FAILURE(give_to_server(wal));
        start_server(" -c archive_mode=on -c archive_library=basic_archive"
                     " -c basic_archive.archive_directory='" +
                     path_text(wal) + "'");
    }
    void adjust_settings(Settings& s) override {
        install_far_folder(s, far);
        s.keep = 3;
    }
    ToolRunner& program_tools() override { return tools; }
};

TEST_F(BaseBackupIntegration, ABackupRunMakesChecksAndCopiesARestorableBaseBackup) {
    sql("pos", "CREATE TABLE sales (id int PRIMARY KEY, amount numeric(10,2))");
    sql("pos", "INSERT INTO sales SELECT g, g * 1.25 FROM generate_series(1, 5000) g");
    // Left by a run that died, and a folder that is not the program's.
    for (const auto& folder : {local, far}) {
        write_text(folder / "base-20200101T020000Z.part" / "backup_label", "half");
        write_text(folder / "base-mine" / "note", "keep me");
    }

    auto result = run_backup(app->backup_needs());
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(app->backups.last_error());
    EXPECT_FALSE(app->archive_check.gap(app->settings_path.parent_path()));

    // Named as the run's dump is, beside it; the leftover is gone, the stranger stays.
    auto dumps = list_dumps(local);
    ASSERT_EQ(dumps.size(), 1u);
    auto stamp = path_text(dumps[0].filename()).substr(4, 16);
    const std::vector<std::string> expected = {"base-" + stamp, "base-mine"};
    EXPECT_EQ(base_like(local), expected);
    EXPECT_EQ(base_like(far), expected);
    fs::path base = local / ("base-" + stamp);
    EXPECT_TRUE(fs::exists(base / "backup_manifest"));
    ASSERT_TRUE(base_backup_start(base));
    EXPECT_TRUE(fs::exists(wal / wal_segment_name(1, base_backup_start(base)->segment)));

    // The far copy is whole: every file matches the manifest.
    auto far_check = run_tool(path_text(pg_tool_path(env.pgsql_dir(), "pg_verifybackup.exe")),
                              {"-n", path_text(far / ("base-" + stamp))});
    ASSERT_TRUE(far_check);
    EXPECT_TRUE(far_check->ok) << tool_failure_text(*far_check);
    EXPECT_EQ(read_file(far / ("base-" + stamp) / "backup_manifest"),
              read_file(base / "backup_manifest"));

    // Rows written after the base backup come back with it and the archive.
    sql("pos", "INSERT INTO sales SELECT g, 1 FROM generate_series(5001, 5100) g");
    sql("postgres", "SELECT pg_switch_wal()");
    auto archived = wal / wal_segment_name(1, base_backup_start(base)->segment + 1);
    for (int i = 0; i < 100 && !fs::exists(archived); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fs::exists(archived));
    fs::path restored = env.root() / "restored";
    fs::copy(base, restored, fs::copy_options::recursive);
    write_text(restored / "recovery.signal", "");
    {
        std::ofstream conf(restored / "postgresql.auto.conf", std::ios::app);
        conf << "restore_command = 'cp \"" << path_text(wal) << "/%f\" \"%p\"'\n";
    }
    auto other = free_port();
    auto up = env.pg_tool("pg_ctl.exe", {"-D", path_text(restored), "-w", "-t", "60", "-o",
                                         "-p " + std::to_string(other) +
                                             " -c listen_addresses=127.0.0.1 -c archive_mode=off",
                                         "start"});
    ASSERT_TRUE(up) << up.error();
    std::string rows;
    for (int i = 0; i < 100; ++i) {
        rows = query(other, "SELECT count(*) FROM sales");
        if (rows == "5100") {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(rows, "5100");
}

TEST_F(BaseBackupIntegration, ACutShortArchiveSegmentFailsTheRunAndKeepsNoBaseBackup) {
    // Right after pg_basebackup, the segment its WAL starts in is cut short before the page
    // where the backup starts.
    tools.after = [&](const std::string& program, const std::vector<std::string>& args) {
        if (!ends_with(program, "pg_basebackup.exe")) {
            return;
        }
        auto d = std::find(args.begin(), args.end(), "-D");
        ASSERT_NE(d, args.end());
        std::string label = read_file(path_from_text(*(d + 1)) / "backup_label");
        const std::string key = "START WAL LOCATION: ";
        auto at = label.find(key);
        ASSERT_NE(at, std::string::npos) << label;
        auto lsn = parse_lsn(
            label.substr(at + key.size(), label.find(' ', at + key.size()) - at - key.size()));
        ASSERT_TRUE(lsn) << label;
        fs::resize_file(wal / wal_segment_name(1, wal_segment_of(*lsn)),
                        (*lsn % kWalSegmentSize) / 8192 * 8192);
    };
    auto result = run_backup(app->backup_needs());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("does not read back (a WAL file there is damaged or cut short)"),
              std::string::npos)
        << result.error();
    EXPECT_NE(result.error().find("WAL parsing failed"), std::string::npos) << result.error();
    EXPECT_EQ(app->backups.last_error(), result.error());
    EXPECT_TRUE(base_like(local).empty());
    EXPECT_TRUE(base_like(far).empty());
    // The dump stands: made, checked and copied as before.
    EXPECT_EQ(list_dumps(local).size(), 1u);
    EXPECT_EQ(list_dumps(far).size(), 1u);
}

TEST_F(BaseBackupIntegration, AnArchiveTheServerCannotWriteStopsTheBaseBackupUntilMended) {
    sql("pos", "CREATE TABLE sales (id int)");
    // Made read-only for the server's account.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(wal.c_str(), 0, 0), 0);
    }
    fs::permissions(wal, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() != 0) {
        fs::permissions(wal, fs::perms::owner_write, fs::perm_options::remove);
    }
    auto switch_wal = [&] {
        sql("pos", "INSERT INTO sales VALUES (1)");
        sql("postgres", "SELECT pg_switch_wal()");
    };
    switch_wal();
    std::string failed;
    for (int i = 0; i < 100 && failed != "t"; ++i) {
        std::this_thread::sleep_for(100ms);
        failed = query(port, "SELECT failed_count > 0 FROM pg_stat_archiver");
    }
    ASSERT_EQ(failed, "t");

    auto started = std::chrono::steady_clock::now();
    auto result = run_backup(app->backup_needs());
    ASSERT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_NE(
        result.error().find("the server cannot write its WAL to the archive in " + path_text(wal)),
        std::string::npos)
        << result.error();
    EXPECT_TRUE(base_like(local).empty());
    EXPECT_EQ(list_dumps(local).size(), 1u);

    give_to_server(wal);
    fs::permissions(wal, fs::perms::owner_write, fs::perm_options::add);
    switch_wal();
    std::string mended;
    for (int i = 0; i < 200 && mended != "t"; ++i) {
        std::this_thread::sleep_for(100ms);
        mended = query(port, "SELECT last_archived_time > last_failed_time FROM pg_stat_archiver");
    }
    ASSERT_EQ(mended, "t");
    auto again = run_backup(app->backup_needs());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(base_names(local).size(), 1u);
}

TEST_F(BaseBackupIntegration, TwoBaseBackupsAskedForAtOnceRunOneAfterTheOther) {
    std::atomic<int> running{0};
    std::atomic<int> overlapped{0};
    std::vector<Result<BaseBackupOutcome>> results;
    std::mutex results_mutex;
    auto one = [&] {
        auto r = run_base_backup(app->backup_needs().base_backup());
        std::lock_guard lock(results_mutex);
        results.push_back(std::move(r));
    };
    // While one base backup runs, the maintenance lock is held: the other has not begun.
    tools.after = [&](const std::string& program, const std::vector<std::string>&) {
        if (ends_with(program, "pg_basebackup.exe")) {
            overlapped += running.fetch_add(1) > 0;
        } else if (ends_with(program, "pg_verifybackup.exe")) {
            running.fetch_sub(1);
        }
    };
    std::thread a(one), b(one);
    a.join();
    b.join();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error();
    }
    EXPECT_EQ(overlapped.load(), 0);
    EXPECT_NE(results[0]->base_backup, results[1]->base_backup);
    EXPECT_EQ(base_names(local).size(), 2u);
    EXPECT_EQ(base_names(far).size(), 2u);
}

// Someone who may write the share makes the far copy's ".part" name a link to a folder of
// their choosing while pg_basebackup runs: nothing is written there, and the far base backup
// is the program's own, as private as the dumps.
TEST_F(BaseBackupIntegration, AFarPartThatIsALinkIsNeverWrittenThroughAndTheCopyIsPrivate) {
    const fs::path victim = env.root() / "victim";
    write_text(victim / "PG_VERSION", "the victim's bytes");
    tools.after = [&](const std::string& program, const std::vector<std::string>& args) {
        auto d = std::find(args.begin(), args.end(), "-D");
        if (ends_with(program, "pg_basebackup.exe") && d != args.end() && d + 1 != args.end()) {
            fs::create_directory_symlink(victim, far / path_from_text(*(d + 1)).filename());
        }
    };
    auto result = run_backup(app->backup_needs());
    tools.after = nullptr;
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(app->backups.last_error()) << *app->backups.last_error();

    EXPECT_EQ(folder_names(victim), std::vector<std::string>{"PG_VERSION"});
    EXPECT_EQ(read_file(victim / "PG_VERSION"), "the victim's bytes");
    auto names = base_names(far);
    ASSERT_EQ(names.size(), 1u);
    const fs::path copy = far / names[0];
    ASSERT_FALSE(fs::is_symlink(copy));
    EXPECT_EQ(base_like(far), names); // the link is gone with the part name
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << path_text(p);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(copy), 0700u);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
        SCOPED_TRACE(path_text(entry.path()));
        ASSERT_FALSE(entry.is_symlink());
        EXPECT_EQ(mode(entry.path()), entry.is_directory() ? 0700u : 0600u);
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_GT(files, 100u);
}

TEST_F(BaseBackupIntegration, ARunKilledDuringTheBaseBackupLeavesOnlyAPartFolder) {
    sql("pos", "CREATE TABLE blob AS SELECT g AS id, md5(random()::text) || md5(random()::text) "
               "AS payload FROM generate_series(1, 100000) g");
    const pid_t child = start_backup_child(*app);
    ASSERT_GE(child, 0);
    bool seen = false;
    for (int i = 0; i < 3000 && !seen; ++i) {
        for (const auto& name : base_like(local)) {
            seen = seen || is_unfinished_base_backup_name(name);
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(seen) << "no base backup was begun";
    ::kill(-child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(base_names(local).empty());
    EXPECT_TRUE(base_names(far).empty());

    auto again = run_backup(app->backup_needs());
    ASSERT_TRUE(again) << again.error();
    auto left = base_like(local);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(base_backup_stamp(left[0])) << left[0];
    EXPECT_EQ(base_like(far), left);
}

} // namespace

TEST_F(BaseBackupIntegration, AGapStaysOnTheCardAfterARestartUntilACheckFindsTheArchiveWhole) {
    sql("pos", "CREATE TABLE sales (id int)");
    ASSERT_TRUE(run_backup(app->backup_needs()));
    auto ended_segment = [&] {
        sql("pos", "INSERT INTO sales VALUES (1)");
        std::string name = query(port, "SELECT pg_walfile_name(pg_current_wal_lsn())");
        sql("postgres", "SELECT pg_switch_wal()");
        return name;
    };
    std::string missing = ended_segment();
    std::string newest = ended_segment();
    for (int i = 0; i < 200 && !fs::exists(wal / newest); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fs::exists(wal / missing));
    const fs::path aside = env.root() / missing;
    fs::rename(wal / missing, aside);

    ASSERT_TRUE(run_backup(app->backup_needs()));
    auto gap = status_snapshot(*app).archive_gap;
    ASSERT_TRUE(gap);
    EXPECT_NE(gap->find(missing), std::string::npos) << *gap;
    // The program started again shows the same finding before any backup run.
    auto restarted = [&] {
        app = std::make_unique<App>(env.pgsql_dir(), app->settings_path, env.root(),
                                    app->copy_settings(), tools);
        return status_snapshot(*app).archive_gap;
    };
    EXPECT_EQ(restarted(), gap);

    // The segment back: the next check finds the archive whole, and a restart shows no gap.
    fs::rename(aside, wal / missing);
    ASSERT_TRUE(run_backup(app->backup_needs()));
    EXPECT_EQ(status_snapshot(*app).archive_gap, std::nullopt);
    EXPECT_EQ(restarted(), std::nullopt);
}

namespace {

// The local backup folder on a small file system of its own (tmpfs, mounted by root), so
// that it really fills up.
class FullBackupDisk : public BaseBackupIntegration {
  protected:
    static constexpr const char* kSize = "size=225m";
    bool mounted = false;

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting a small file system needs root";
        }
        fs::create_directories(local);
        if (::mount("tarvik-test-backups", local.c_str(), "tmpfs", 0,
                    (std::string(kSize) + ",mode=0755").c_str()) != 0) {
            GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
        }
        mounted = true;
        BaseBackupIntegration::SetUp();
    }
    void TearDown() override {
        if (mounted) {
            // Lazily: the server still archives into it until the environment stops it.
            ::umount2(local.c_str(), MNT_DETACH);
        }
        BaseBackupIntegration::TearDown();
    }
    std::uintmax_t free_bytes() const { return fs::space(local).available; }
};

} // namespace

TEST_F(FullBackupDisk, AFullBackupDiskGivesUpTheOldestBaseBackupsBeyondTheTwoNewest) {
    LogCapture log;
    sql("pos", "CREATE TABLE sales (id int, note text)");
    sql("pos", "INSERT INTO sales SELECT g, md5(g::text) FROM generate_series(1, 20000) g");
    std::vector<std::string> made;
    for (int run = 0; run < 6; ++run) {
        sql("pos", "INSERT INTO sales VALUES (0, 'run')");
        auto result = run_backup(app->backup_needs());
        ASSERT_TRUE(result) << "run " << run << " with " << free_bytes() / 1048576
                            << " MiB free: " << result.error();
        auto names = base_names(local);
        ASSERT_GE(names.size(), std::min<std::size_t>(run + 1, 2));
        made.push_back(names.back());
        std::this_thread::sleep_for(1100ms); // a stamp of its own
    }
    // The newest ones stay, the oldest went first, and the WAL only they needed with them.
    auto kept = base_names(local);
    ASSERT_LT(kept.size(), made.size()) << "the disk never ran short";
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), made.end() - kept.size()));
    EXPECT_NE(log.text().find("the backup disk is full: removed the oldest base backup"),
              std::string::npos);
    auto oldest_start = base_backup_start(local / kept.front());
    ASSERT_TRUE(oldest_start);
    for (const auto& name : list_wal_files(wal)) {
        auto wal_file = wal_name(name);
        if (wal_file && wal_file->kind == WalFileKind::Segment) {
            EXPECT_GE(wal_file->segment, oldest_start->segment) << name;
        }
    }
}
