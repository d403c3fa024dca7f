// Restores to a moment against a real PostgreSQL 15 through the stand-ins: a cluster that
// archives its WAL as the program sets it up, a base backup taken by pg_basebackup, and the
// whole server brought back to a moment or to the latest one; failures and a journal left
// by a program that died put the old data folder back.
#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/far_file_copy.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/protection/base_backup.hpp"
#include "core/protection/far_ledger_rebuild.hpp"
#include "core/protection/protection.hpp"
#include "core/protection/wal_copy.hpp"
#include "core/restore/kept_folders.hpp"
#include "core/restore/point_in_time.hpp"
#include "core/restore/restore_journal.hpp"
#include "core/restore/restore_staging.hpp"
#include "core/restore/wal_fetch.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"
#include "core/server/start_problems.hpp"
#include "core/server/windows_integration.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

using std::chrono::sys_seconds;

sys_seconds now_s() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The real tools; a call that matches `fail_when` fails instead of running, `times` times.
class FailingTools : public ToolRunner {
  public:
    std::function<bool(const std::string&, const std::vector<std::string>&)> fail_when;
    int times = 1;
    Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           const EnvAdditions& env, ToolTimeLimit limit) override {
        if (fail_when && fail_when(program, args)) {
            if (--times <= 0) {
                fail_when = nullptr;
            }
            return ToolOutput{"", "injected failure", false};
        }
        return system_tools().run(program, args, env, limit);
    }
};

class MomentRestoreIntegration : public ClusterTest {
  protected:
    // Blanks and a letter outside ASCII in every folder the restore command names.
    MomentRestoreIntegration() : ClusterTest("kasse daten ö") {}
    fs::path local = local_backup_folder(data);
    fs::path far = env.root() / "far share é";
    // What this install wrote to the far folder: only that counts there.
    fs::path ledger = far_ledger_path(env.root() / "app");
    FailingTools tools;
    std::vector<std::string> steps;
    std::vector<std::optional<sys_seconds>> replayed;

    // The program's configuration: archiving into the local backup folder's wal.
    void serve() override {
        ASSERT_NO_FATAL_FAILURE(stop_server());
        fs::create_directories(archive_folder(local));
        fs::create_directories(archive_folder(far));
        fs::create_directories(env.root() / "app");
        ASSERT_TRUE(platform::give_owner_of(archive_folder(local), data));
        serve_as_service();
    }

    std::string sql(const std::string& user, const std::string& db, const std::string& statement) {
        return answer(port, user, db, statement);
    }
    std::string rows() { return till("SELECT string_agg(id::text, ',' ORDER BY id) FROM sales"); }

    // pg_basebackup as the backup run makes it: into base-<stamp>.part, then named.
    void base_backup() {
        auto name = base_backup_name(now_s());
        auto part = local / (name + ".part");
        auto r =
            run_tool(path_text(pg_tool_path(env.pgsql_dir(), "pg_basebackup.exe")),
                     {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-w", "-D",
                      path_text(part), "-Fp", "-X", "none", "--manifest-checksums=CRC32C"},
                     {{"PGPASSWORD", kSuperPassword}});
        ASSERT_TRUE(r && r->ok) << (r ? tool_failure_text(*r) : r.error());
        fs::rename(part, local / name);
    }

    // The program's far copies of the local folder's base backups and archive, entered in the
    // ledger as they are copied.
    void copy_to_far() {
        for (const auto& name : folder_names(local)) {
            if (base_backup_stamp(name) && !fs::exists(far / name)) {
                auto copied = copy_base_backup_to_far_folder(local / name, far, ledger);
                ASSERT_TRUE(copied) << copied.error();
            }
        }
        auto wal = copy_wal_to_far(archive_folder(local), archive_folder(far), ledger);
        ASSERT_FALSE(wal.error) << *wal.error;
    }

    ArchiveView archives() { return read_archives(local, far, archive_trust(ledger, data, local)); }

    // Ends the segment being written and waits until the server has archived it.
    void archive_now() {
        auto segment = sql("postgres", "postgres", "SELECT pg_walfile_name(pg_switch_wal())");
        for (int i = 0; i < 200 && !fs::exists(archive_folder(local) / segment); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(fs::exists(archive_folder(local) / segment)) << segment;
    }

    // Rows 1..3 in the base backup, 4..6 committed before the returned moment, 7..9 after it.
    sys_seconds rows_around_a_moment() {
        till("CREATE TABLE sales (id int PRIMARY KEY)");
        till("INSERT INTO sales SELECT generate_series(1, 3)");
        base_backup();
        std::this_thread::sleep_for(1100ms);
        till("INSERT INTO sales SELECT generate_series(4, 6)");
        std::this_thread::sleep_for(1100ms);
        auto moment = now_s();
        std::this_thread::sleep_for(1100ms);
        till("INSERT INTO sales SELECT generate_series(7, 9)");
        archive_now();
        return moment;
    }

    // Rows 1..3 in the base backup, 4..6 in the last archived segment, 7..9 only in the part
    // of the next one that a real pg_receivewal streamed into the far folder; then the disk
    // dies (the server killed, its data folder gone) before that segment is archived.
    void rows_in_the_streamed_part(bool copyable = true) {
        till("CREATE TABLE sales (id int PRIMARY KEY)");
        till("INSERT INTO sales SELECT generate_series(1, 3)");
        base_backup();
        till("INSERT INTO sales SELECT generate_series(4, 6)");
        archive_now();
        auto receiver = platform::start_session(
            path_text(pg_tool_path(env.pgsql_dir(), "pg_receivewal.exe")),
            {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-w", "-n",
             "--synchronous", "-D", path_text(archive_folder(far))},
            {{"PGPASSWORD", kSuperPassword}});
        ASSERT_TRUE(receiver) << receiver.error();
        till("INSERT INTO sales SELECT generate_series(7, 9)");
        const auto written = sql("postgres", "postgres", "SELECT pg_current_wal_flush_lsn()");
        const auto current =
            sql("postgres", "postgres", "SELECT pg_walfile_name('" + written + "')");
        std::string flushed;
        for (int i = 0; i < 200 && flushed != "t"; ++i) {
            std::this_thread::sleep_for(50ms);
            flushed = sql("postgres", "postgres",
                          "SELECT coalesce(bool_or(flush_lsn >= '" + written +
                              "'), false) FROM pg_stat_replication");
        }
        ASSERT_EQ(flushed, "t") << "pg_receivewal did not flush " << written;
        ASSERT_TRUE(env.pg_tool("pg_ctl.exe", {"stop", "-D", path_text(data), "-m", "immediate"}));
        (*receiver)->kill();
        receiver->reset();
        fs::remove_all(data);
        ASSERT_FALSE(fs::exists(archive_folder(local) / current));
        ASSERT_TRUE(fs::exists(archive_folder(far) / (current + ".partial")));
        if (!copyable) {
            // There, but nothing can copy it as a file.
            fs::remove(archive_folder(far) / (current + ".partial"));
            fs::create_directory(archive_folder(far) / (current + ".partial"));
        }
    }

    MomentInputs inputs(std::optional<sys_seconds> target) {
        MomentInputs in;
        in.pgsql_dir = env.pgsql_dir();
        in.data_dir = data;
        in.local_folder = local;
        in.far_folder = far;
        in.ledger = ledger;
        in.journal = restore_journal_path(env.root() / "app");
        in.port = port;
        in.password = kSuperPassword;
        in.pos_password = kPosPassword;
        in.target = target;
        in.when = now_s();
        in.replay_pause = 200ms;
        return in;
    }

    std::optional<fs::path> fetch_program; // the program's own restore_command when set

    Settings settings() const {
        Settings s;
        s.port = port;
        s.data_dir = path_text(data);
        s.superuser_password = kSuperPassword;
        s.pos_password = kPosPassword;
        return s;
    }

    // The restore in a child process that ends without a word (as a program killed does) once
    // `dies` says so; the child's exit code.
    int restore_killed(std::optional<sys_seconds> target,
                       std::function<bool(int step, bool replaying)> dies) {
        pid_t child = ::fork();
        if (child == 0) {
            auto in = inputs(target);
            (void)restore_to_moment(
                tools, in,
                [&dies](int step, const Status&) {
                    if (dies(step, false)) {
                        ::_exit(9);
                    }
                },
                [&dies](std::optional<sys_seconds>) {
                    if (dies(0, true)) {
                        ::_exit(9);
                    }
                });
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::function<void(MomentInputs&)> adjust; // what a test changes of the inputs

    Result<MomentRestored> restore(std::optional<sys_seconds> target) {
        steps.clear();
        auto in = inputs(target);
        in.fetch_program = fetch_program;
        if (adjust) {
            adjust(in);
        }
        return restore_to_moment(
            tools, in,
            [this](int step, const Status& s) {
                steps.push_back(std::to_string(step) + (s ? " ok" : " failed"));
            },
            [this](std::optional<sys_seconds> at) { replayed.push_back(at); });
    }
};

TEST_F(MomentRestoreIntegration, RowsBeforeTheMomentComeBackAndThoseAfterDoNot) {
    auto moment = rows_around_a_moment();
    // Only the far folder has the archive's middle: the restore command falls back to it.
    auto segments = folder_names(archive_folder(local));
    ASSERT_GE(segments.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(copy_to_far());
    fs::permissions(archive_folder(far) / segments[0], fs::perms::others_read,
                    fs::perm_options::add);
    fs::remove(archive_folder(local) / segments[0]);

    auto kept = restore(moment);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(steps,
              (std::vector<std::string>{"1 ok", "2 ok", "3 ok", "4 ok", "5 ok", "6 ok", "7 ok"}));
    EXPECT_EQ(rows(), "1,2,3,4,5,6");
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    // A new timeline; the tills write on it, and the recovery settings are gone again.
    till("INSERT INTO sales VALUES (10)");
    EXPECT_EQ(sql("postgres", "postgres", "SELECT pg_is_in_recovery()"), "f");
    EXPECT_EQ(read_file(data / "postgresql.conf").find("restore_command"), std::string::npos);
    EXPECT_FALSE(fs::exists(restore_journal_path(env.root() / "app")));

    // The old data folder is kept aside, listed, and removed only when asked.
    ASSERT_TRUE(kept->kept && fs::exists(*kept->kept / "PG_VERSION"));
    auto listed = kept_folders(data);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, *kept->kept);
    EXPECT_GT(listed[0].size, 1000000u);
    EXPECT_FALSE(remove_kept_folder(data, "pos-db"));
    EXPECT_FALSE(remove_kept_folder(data, path_text(data.filename())));
    ASSERT_TRUE(remove_kept_folder(data, listed[0].name));
    EXPECT_FALSE(fs::exists(*kept->kept));
    EXPECT_TRUE(fs::exists(data / "PG_VERSION"));
}

TEST_F(MomentRestoreIntegration, TheLatestMomentAfterTheDataFolderWasLost) {
    rows_around_a_moment();
    // The disk died: the server is gone and so is its data folder with its pg_wal.
    ASSERT_TRUE(env.pg_tool("pg_ctl.exe", {"stop", "-D", path_text(data), "-m", "immediate"}));
    fs::remove_all(data);

    auto kept = restore(std::nullopt);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(rows(), "1,2,3,4,5,6,7,8,9");
    EXPECT_FALSE(kept->kept); // no folder is named that is not there
    EXPECT_TRUE(kept_folders(data).empty());
}

// The rows committed after the last whole segment come back from the part pg_receivewal
// streamed, through cp and through the program's own restore_command (the Windows form).
TEST_F(MomentRestoreIntegration, RowsOnlyStreamedComeBackFromTheStreamedPart) {
    ASSERT_NO_FATAL_FAILURE(rows_in_the_streamed_part());
    auto bounds = moment_bounds(archives());
    ASSERT_TRUE(bounds.protected_up_to);
    auto kept = restore(std::nullopt);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(rows(), "1,2,3,4,5,6,7,8,9");
    EXPECT_EQ(read_file(data / "postgresql.conf").find("restore_command"), std::string::npos);
}

TEST_F(MomentRestoreIntegration, TheProgramsOwnRestoreCommandServesTheServer) {
    fetch_program = fs::path(TARVIK_BUILD_DIR) / "tarvik-dbserver";
    ASSERT_NO_FATAL_FAILURE(rows_in_the_streamed_part());
    auto kept = restore(std::nullopt);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(rows(), "1,2,3,4,5,6,7,8,9");
    auto log = server_log_tail(data, std::chrono::system_clock::now() - 10min, 2000);
    bool fetched = false;
    for (const auto& line : log) {
        fetched = fetched || line.find("restored log file") != std::string::npos;
    }
    EXPECT_TRUE(fetched) << "the server's log names no file the restore command gave it";
}

// A far file whose staged copy is not the one recorded (the check each far file's copy passes)
// ends the restore before anything is stopped; nothing staged is left.
TEST_F(MomentRestoreIntegration, AFarFileWhoseCopyIsRefusedEndsTheRestoreBeforeTheStop) {
    ASSERT_NO_FATAL_FAILURE(rows_in_the_streamed_part());
    std::vector<std::string> checked;
    adjust = [&checked](MomentInputs& in) {
        in.far_checksum = [](const fs::path& far) {
            return std::optional<std::string>("sha256 of " + path_text(far.filename()));
        };
        in.staged_check = [&checked](const fs::path& staged,
                                     const std::optional<std::string>& expected) -> Status {
            checked.push_back(expected.value_or("none"));
            if (ends_with(path_text(staged), ".partial.part")) {
                return fail("its checksum differs from the one this install recorded");
            }
            return {};
        };
    };
    auto r = restore(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error(), kNothingChanged)) << r.error();
    EXPECT_NE(r.error().find("its checksum differs"), std::string::npos) << r.error();
    EXPECT_EQ(steps, (std::vector<std::string>{"1 ok", "2 failed"}));
    ASSERT_FALSE(checked.empty());
    EXPECT_TRUE(ends_with(checked.back(), ".partial")) << checked.back();
    EXPECT_FALSE(fs::exists(staged_wal_folder(local)));
    EXPECT_FALSE(fs::exists(data / "PG_VERSION"));
}

TEST_F(MomentRestoreIntegration, TheFarFolderAloneServes) {
    rows_around_a_moment();
    // The local backup folder is gone; the far one holds the base backup and the archive,
    // private to this program's account as its far copies leave them (the server's account
    // is not root's here).
    ASSERT_NO_FATAL_FAILURE(copy_to_far());
    for (const auto& entry : fs::recursive_directory_iterator(far)) {
        fs::permissions(entry.path(), entry.is_directory()
                                          ? fs::perms::owner_all
                                          : fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(::chown(entry.path().c_str(), ::geteuid(), ::getegid()), 0);
    }
    fs::remove_all(local);
    till("INSERT INTO sales VALUES (100)"); // on the data folder that is replaced

    auto bounds = moment_bounds(archives());
    ASSERT_TRUE(bounds.oldest && bounds.protected_up_to);
    EXPECT_LE(*bounds.oldest, *bounds.protected_up_to);

    auto kept = restore(std::nullopt);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(rows(), "1,2,3,4,5,6,7,8,9");
    // The restored server archives again into the local backup folder.
    EXPECT_TRUE(fs::is_directory(archive_folder(local)));
}

// The disk died under a till load: the data folder and the local backups are gone, the far
// folder holds the base backup, the archive and the stream's part, private to this program's
// account. Every sale the tills were told was saved comes back, the local folders come back
// for the server's account, and the restored server archives into them at once with the
// settings it was told to read again.
TEST_F(MomentRestoreIntegration, ADeadDiskComesBackFromTheFarFolderAlone) {
    till("CREATE TABLE sales (id int PRIMARY KEY)");
    till("INSERT INTO sales SELECT generate_series(1, 3)");
    base_backup();
    ASSERT_NO_FATAL_FAILURE(copy_to_far());
    auto receiver =
        platform::start_session(path_text(pg_tool_path(env.pgsql_dir(), "pg_receivewal.exe")),
                                {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres",
                                 "-w", "-n", "--synchronous", "-D", path_text(archive_folder(far))},
                                {{"PGPASSWORD", kSuperPassword}});
    ASSERT_TRUE(receiver) << receiver.error();
    // A till saves a sale every 20 ms; halfway a segment is archived and copied far.
    int saved = 3;
    for (int id = 4; id <= 60; ++id) {
        till("INSERT INTO sales VALUES (" + std::to_string(id) + ")");
        saved = id; // the till was told it was saved (a failure is the test's)
        if (id == 30) {
            ASSERT_NO_FATAL_FAILURE(archive_now());
            ASSERT_NO_FATAL_FAILURE(copy_to_far());
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(till("SELECT count(*) FROM sales"), std::to_string(saved));
    const auto written = sql("postgres", "postgres", "SELECT pg_current_wal_flush_lsn()");
    std::string flushed;
    for (int i = 0; i < 200 && flushed != "t"; ++i) {
        std::this_thread::sleep_for(50ms);
        flushed = sql("postgres", "postgres",
                      "SELECT coalesce(bool_or(flush_lsn >= '" + written +
                          "'), false) FROM pg_stat_replication");
    }
    ASSERT_EQ(flushed, "t") << "pg_receivewal did not flush " << written;
    ASSERT_TRUE(env.pg_tool("pg_ctl.exe", {"stop", "-D", path_text(data), "-m", "immediate"}));
    (*receiver)->kill();
    receiver->reset();
    for (const auto& entry : fs::recursive_directory_iterator(far)) {
        fs::permissions(entry.path(), entry.is_directory()
                                          ? fs::perms::owner_all
                                          : fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::remove_all(data);
    fs::remove_all(local);

    auto bounds = moment_bounds(archives());
    ASSERT_TRUE(bounds.protected_up_to);
    auto r = restore(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->short_of) << *r->short_of;
    EXPECT_FALSE(r->later) << *r->later;
    EXPECT_FALSE(r->kept);
    std::string all;
    for (int id = 1; id <= saved; ++id) {
        all += (id > 1 ? "," : "") + std::to_string(id);
    }
    EXPECT_EQ(rows(), all);
    // The local folders are the server's again, and the settings without the recovery are the
    // ones it runs on: a new segment reaches the rebuilt archive.
    EXPECT_FALSE(fs::exists(staged_wal_folder(local)));
    EXPECT_EQ(read_file(data / "postgresql.conf").find("restore_command"), std::string::npos);
    EXPECT_EQ(sql("postgres", "postgres",
                  "SELECT count(*) FROM pg_settings WHERE name = "
                  "'restore_command' AND setting <> ''"),
              "0");
    ASSERT_NO_FATAL_FAILURE(archive_now());
    EXPECT_EQ(sql("postgres", "postgres", "SELECT failed_count FROM pg_stat_archiver"), "0");
}

// A far "wal" that someone made a link to a folder of theirs: the restore refuses it before
// it stops anything, and what it points to keeps its owner (run as root, the hand-over to the
// server's account would have given it away).
TEST_F(MomentRestoreIntegration, AFarWalThatIsALinkIsRefusedAndItsTargetKeepsItsOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root gives files away";
    }
    rows_around_a_moment();
    const fs::path victim = env.root() / "victim";
    write_text(victim / "000000010000000000000001", "the victim's bytes");
    const uid_t stranger = 65534;
    ASSERT_EQ(::lchown(victim.c_str(), stranger, stranger), 0);
    ASSERT_EQ(::lchown((victim / "000000010000000000000001").c_str(), stranger, stranger), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
    fs::remove_all(archive_folder(far));
    fs::create_directory_symlink(victim, archive_folder(far));
    auto owner = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << path_text(p);
        return std::make_pair(st.st_uid, st.st_mode & 07777);
    };

    auto r = restore(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error(), kNothingChanged)) << r.error();
    EXPECT_NE(r.error().find("is a link to another place"), std::string::npos) << r.error();
    EXPECT_EQ(steps, std::vector<std::string>{"1 failed"});
    EXPECT_EQ(owner(victim), std::make_pair(stranger, mode_t{0755}));
    EXPECT_EQ(owner(victim / "000000010000000000000001").first, stranger);
    EXPECT_EQ(read_file(victim / "000000010000000000000001"), "the victim's bytes");
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
}

// Someone who may write the share plants a base backup of a cluster of their own, named after
// every real one, with its own restore_command, and the segment names it would want.
TEST_F(MomentRestoreIntegration, APlantedBaseBackupOfAnotherClusterIsNeverRestoredFrom) {
    rows_around_a_moment();
    ASSERT_NO_FATAL_FAILURE(copy_to_far());
    // The system identifier as the server itself tells it.
    EXPECT_EQ(std::to_string(cluster_system_identifier(data).value_or(0)),
              sql("postgres", "postgres", "SELECT system_identifier FROM pg_control_system()"));

    const fs::path foreign = env.root() / "foreign";
    auto made = env.make_cluster(foreign, free_port(), kSuperPassword, kPosPassword);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(env.pg_tool("pg_ctl.exe", {"stop", "-D", path_text(foreign), "-m", "fast", "-w"}));
    const fs::path planted = far / "base-20991231T235959Z";
    fs::copy(foreign, planted, fs::copy_options::recursive);
    auto real = folder_names(local)[0];
    ASSERT_TRUE(base_backup_stamp(real));
    fs::copy_file(local / real / "backup_label", planted / "backup_label");
    fs::copy_file(local / real / "backup_manifest", planted / "backup_manifest");
    const fs::path marker = env.root() / "the planted command ran";
    write_text(planted / "postgresql.auto.conf",
               "restore_command = 'touch \"" + path_text(marker) + "\"; false'\n");
    for (const auto& name : {"0000000100000000000000F0", "0000000100000000000000F1"}) {
        write_text(archive_folder(far) / name, std::string(kWalSegmentSize, 'x'));
    }
    ASSERT_NE(cluster_system_identifier(planted), cluster_system_identifier(data));

    auto plan = plan_point_in_time(archives(), std::nullopt);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->base.name, real);
    // The far copy of the real one serves as well as the local one; the planted one never.
    fs::remove_all(local / real);
    plan = plan_point_in_time(archives(), std::nullopt);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->base.path, far / real);
    for (const auto& b : archives().base_backups) {
        EXPECT_NE(b.name, "base-20991231T235959Z");
    }

    auto kept = restore(std::nullopt);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(rows(), "1,2,3,4,5,6,7,8,9");
    EXPECT_FALSE(fs::exists(marker));
}

// The ledger lost (a new machine, the first start after it came in, a torn file): made again
// from the local folder and from what pg_verifybackup accepts of the far one, and said.
TEST_F(MomentRestoreIntegration, ALostLedgerIsMadeAgainFromWhatCanBeCheckedAndTheOwnerIsTold) {
    rows_around_a_moment();
    ASSERT_NO_FATAL_FAILURE(copy_to_far());
    const auto before = read_far_ledger(ledger);
    ASSERT_TRUE(before && *before);
    // A foreign cluster's base backup, checkable on its own, in the far folder too.
    const fs::path foreign = env.root() / "foreign";
    const std::uint16_t foreign_port = free_port();
    auto made = env.make_cluster(foreign, foreign_port, kSuperPassword, kPosPassword);
    ASSERT_TRUE(made) << made.error();
    auto r = run_tool(path_text(pg_tool_path(env.pgsql_dir(), "pg_basebackup.exe")),
                      {"-h", "127.0.0.1", "-p", std::to_string(foreign_port), "-U", "postgres",
                       "-w", "-D", path_text(far / "base-20991231T235959Z"), "-Fp", "-X", "fetch",
                       "-c", "fast"},
                      {{"PGPASSWORD", kSuperPassword}});
    ASSERT_TRUE(r && r->ok) << (r ? tool_failure_text(*r) : r.error());
    ASSERT_TRUE(env.pg_tool("pg_ctl.exe", {"stop", "-D", path_text(foreign), "-m", "fast", "-w"}));

    // Only the far folder holds the shop's base backup now, and the ledger is torn.
    const auto real = (*before)->bases.front().name;
    fs::remove_all(local / real);
    write_text(ledger, read_file(ledger).substr(0, 100));
    ASSERT_TRUE(far_ledger_lost(ledger));

    Settings settings = cluster_settings(port, data);
    settings.backup_dir = path_text(far);
    Protection protection;
    protection.after_pass(system_tools(), env.pgsql_dir(), env.root() / "app", settings, true,
                          std::nullopt);
    protection.wait_for_copy();
    ASSERT_TRUE(protection.ledger_note());
    EXPECT_NE(protection.ledger_note()->find("made again"), std::string::npos)
        << *protection.ledger_note();
    ASSERT_TRUE(protection.foreign_note());
    EXPECT_NE(protection.foreign_note()->find("base-20991231T235959Z"), std::string::npos);
    EXPECT_NE(protection.foreign_note()->find("another database"), std::string::npos);
    EXPECT_TRUE(fs::exists(fs::path(path_text(ledger) + ".unreadable")));

    auto rebuilt = read_far_ledger(ledger);
    ASSERT_TRUE(rebuilt && *rebuilt) << (rebuilt ? "" : rebuilt.error());
    ASSERT_EQ((*rebuilt)->bases.size(), 1u);
    EXPECT_EQ((*rebuilt)->bases[0].name, real);
    EXPECT_EQ((*rebuilt)->bases[0].manifest_sha256, (*before)->bases[0].manifest_sha256);
    EXPECT_EQ((*rebuilt)->bases[0].system_identifier, (*before)->bases[0].system_identifier);
    // The far WAL was entered again by the far copy, checked against the local archive (the
    // server may have archived more meanwhile).
    for (const auto& w : (*before)->wal) {
        const LedgerWal* again = (*rebuilt)->wal_file(w.name);
        ASSERT_TRUE(again) << w.name;
        EXPECT_EQ(*again, w);
    }

    auto plan = plan_point_in_time(archives(), std::nullopt);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->base.path, far / real);
    auto kept = restore(std::nullopt);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(rows(), "1,2,3,4,5,6,7,8,9");
}

TEST_F(MomentRestoreIntegration, AFailureAtAnyStepPutsTheOldDataBackAndSaysNothingWasChanged) {
    auto moment = rows_around_a_moment();
    auto segments = folder_names(archive_folder(local));
    std::string last;
    for (const auto& name : segments) {
        if (wal_name(name) && wal_name(name)->kind == WalFileKind::Segment) {
            last = name;
        }
    }
    ASSERT_FALSE(last.empty());
    const auto last_path = archive_folder(local) / last;
    const std::string last_bytes = read_file(last_path);

    auto is = [](std::string tool, std::vector<std::string> words) {
        return [tool, words](const std::string& program, const std::vector<std::string>& args) {
            if (!ends_with(program, tool)) {
                return false;
            }
            for (const auto& w : words) {
                if (std::find(args.begin(), args.end(), w) == args.end()) {
                    return false;
                }
            }
            return true;
        };
    };
    struct Case {
        const char* what;
        std::function<bool(const std::string&, const std::vector<std::string>&)> fail_when;
        bool garble_last_segment;
        std::string failed_step;
    };
    const std::vector<Case> cases = {
        {"the base backup does not match its manifest", is("pg_verifybackup.exe", {}), false,
         "2 failed"},
        {"the server does not stop", is("sc.exe", {"stop"}), false, "3 failed"},
        {"the service does not start", is("sc.exe", {"start"}), false, "6 failed"},
        {"a segment the replay cannot read", nullptr, true, "6 failed"},
        {"the tills cannot log in", is("psql.exe", {"tarvik_pos", "pos"}), false, "7 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tools.fail_when = c.fail_when;
        tools.times = c.failed_step == "7 failed" ? 100 : 1; // every try of the tills' login
        if (c.garble_last_segment) {
            write_text(last_path, std::string(last_bytes.size(), '\0'));
        }
        auto r = restore(moment);
        write_text(last_path, last_bytes);
        ASSERT_FALSE(r);
        EXPECT_TRUE(starts_with(r.error(), kNothingChanged)) << r.error();
        EXPECT_EQ(r.failure().plain, r.error().substr(0, r.error().find('\n')));
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), c.failed_step) << r.error();
        EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
        EXPECT_EQ(rows(), "1,2,3,4,5,6,7,8,9");
        EXPECT_TRUE(kept_folders(data).empty());
        EXPECT_FALSE(fs::exists(restore_journal_path(env.root() / "app")));
        // Nothing staged is left; a folder a server ran read-write on is kept aside.
        int restored = 0;
        for (const auto& entry : fs::directory_iterator(data.parent_path())) {
            auto name = path_text(entry.path().filename());
            EXPECT_EQ(name.find(".restoring-"), std::string::npos) << name;
            if (name.find(".restored-") != std::string::npos) {
                ++restored;
                EXPECT_TRUE(fs::exists(entry.path() / "PG_VERSION"));
                fs::remove_all(entry.path());
            }
        }
        EXPECT_EQ(restored, c.failed_step == "7 failed" ? 1 : 0);
        EXPECT_FALSE(fs::exists(staged_wal_folder(local)));
    }
    // Nothing was left behind that stands in the way of a restore that works.
    tools.fail_when = nullptr;
    auto kept = restore(moment);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(rows(), "1,2,3,4,5,6");
}

TEST_F(MomentRestoreIntegration, AJournalLeftByAProgramThatDiedIsUndoneOrFinished) {
    rows_around_a_moment();
    Settings settings;
    settings.port = port;
    const auto journal = restore_journal_path(env.root() / "app");
    const auto kept = kept_folder_path(data, now_s());

    // Died while the base backup was being copied in: the half-restored folder goes.
    ASSERT_TRUE(stop_service(system_tools()));
    fs::rename(data, kept);
    fs::create_directories(data / "base");
    write_text(data / "PG_VERSION", "15\n");
    ASSERT_TRUE(write_restore_journal(journal, {JournalPhase::Moving, data, kept, true, {}, {}}));
    auto undone = finish_or_undo_restore(system_tools(), journal, settings, env.pgsql_dir());
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    EXPECT_EQ(rows(), "1,2,3,4,5,6,7,8,9");

    // Died after the restored server passed its checks: only the recovery settings go.
    write_text(data / "postgresql.conf",
               read_file(data / "postgresql.conf") + recovery_settings_text("cp x y", now_s(), 1));
    ASSERT_TRUE(write_restore_journal(journal, {JournalPhase::Restored, data, kept, true, {}, {}}));
    ASSERT_TRUE(finish_or_undo_restore(system_tools(), journal, settings, env.pgsql_dir()));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(read_file(data / "postgresql.conf").find("restore_command"), std::string::npos);
    EXPECT_NE(read_file(data / "postgresql.conf").find("archive_library = 'basic_archive'"),
              std::string::npos);
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
}

// A second restore after the first one began timeline 2: the sales made since on timeline 2
// come back, and the mistake the first restore took away stays away.
TEST_F(MomentRestoreIntegration, ASecondRestoreFollowsTheTimelineTheFirstOneBegan) {
    auto moment = rows_around_a_moment();
    auto first = restore(moment);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(rows(), "1,2,3,4,5,6");
    till("DELETE FROM sales WHERE id > 3"); // the mistake: rows 4..6
    till("INSERT INTO sales SELECT generate_series(7, 9)");
    archive_now();
    // The disk dies before any base backup of timeline 2 was made.
    ASSERT_TRUE(env.pg_tool("pg_ctl.exe", {"stop", "-D", path_text(data), "-m", "immediate"}));
    fs::remove_all(data);
    auto second = restore(std::nullopt);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(rows(), "1,2,3,7,8,9");
    EXPECT_EQ(
        sql("postgres", "postgres", "SELECT substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8)"),
        "00000003");
}

// The program killed at each point of a restore: at the next start the server runs, nothing a
// till saw acknowledged is lost, and no folder a server wrote in is gone.
TEST_F(MomentRestoreIntegration, AProgramKilledAtAnyStepLeavesTheServerRunningAndLosesNoSale) {
    auto moment = rows_around_a_moment();
    const auto journal = restore_journal_path(env.root() / "app");
    struct Case {
        const char* what;
        std::function<bool(int, bool)> dies;
        const char* rows_after; // once the next start is done
        bool finished;          // the restore was finished rather than undone
    };
    auto after_step = [](int n) { return [n](int step, bool) { return step == n; }; };
    const Case cases[] = {
        {"after the stop", after_step(3), "1,2,3,4,5,6,7,8,9", false},
        {"after the data folder went aside", after_step(4), "1,2,3,4,5,6,7,8,9", false},
        {"after the base backup was put in place", after_step(5), "1,2,3,4,5,6,7,8,9", false},
        // A replay too quick to be seen under way ends at its end.
        {"during the replay", [](int step, bool replaying) { return replaying || step == 6; },
         "1,2,3,4,5,6", true},
        {"after the promotion", after_step(6), "1,2,3,4,5,6", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(restore_killed(moment, c.dies), 9);
        ASSERT_TRUE(fs::exists(journal));
        auto next = finish_or_undo_restore(system_tools(), journal, settings(), env.pgsql_dir());
        ASSERT_TRUE(next) << next.error();
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
        EXPECT_EQ(rows(), c.rows_after);
        EXPECT_EQ(read_file(data / "postgresql.conf").find("restore_command"), std::string::npos);
        // A till's sale on the server the next start left is kept.
        till("INSERT INTO sales VALUES (100)");
        till("DELETE FROM sales WHERE id = 100");
        EXPECT_EQ(kept_folders(data).size(), c.finished ? 1u : 0u);
        for (const auto& k : kept_folders(data)) {
            EXPECT_TRUE(fs::exists(k.path / "PG_VERSION"));
            if (c.finished) {
                // The next case starts from the data before the restore again.
                ASSERT_TRUE(stop_service(system_tools()));
                fs::remove_all(data);
                fs::rename(k.path, data);
                ASSERT_TRUE(start_service(system_tools()));
            }
        }
        for (const auto& entry : fs::directory_iterator(data.parent_path())) {
            EXPECT_EQ(path_text(entry.path().filename()).find(".restoring-"), std::string::npos);
        }
    }
}

// A far folder too slow for the staging's limit ends the restore before the server is
// stopped; the tills never notice.
TEST_F(MomentRestoreIntegration, AFarFolderThatDoesNotAnswerInTimeLeavesTheServerRunning) {
    auto moment = rows_around_a_moment();
    // The base backup is only in the far folder.
    for (const auto& name : folder_names(local)) {
        if (starts_with(name, "base-")) {
            fs::rename(local / name, far / name);
        }
    }
    std::vector<std::string> calls;
    tools.fail_when = [&calls](const std::string& program, const std::vector<std::string>& args) {
        if (ends_with(program, "sc.exe")) {
            calls.push_back(args.empty() ? "" : args[0]);
        }
        return false;
    };
    adjust = [](MomentInputs& in) { in.staging_limit = std::chrono::milliseconds(0); };
    auto r = restore(moment);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(far_copy_over_limit_text(std::chrono::milliseconds(0))),
              std::string::npos)
        << r.error();
    EXPECT_EQ(steps, (std::vector<std::string>{"1 ok", "2 failed"}));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 0);
    EXPECT_EQ(rows(), "1,2,3,4,5,6,7,8,9");
    EXPECT_FALSE(fs::exists(restore_journal_path(env.root() / "app")));
}

// The tills' password was changed after the moment: the restored role gets today's before the
// tills' login is checked.
TEST_F(MomentRestoreIntegration, AMomentBeforeAChangeOfTheTillsPasswordIsRestored) {
    till("CREATE TABLE sales (id int PRIMARY KEY)");
    till("INSERT INTO sales SELECT generate_series(1, 3)");
    base_backup();
    sql("postgres", "postgres", "ALTER ROLE tarvik_pos PASSWORD 'the old one'");
    std::this_thread::sleep_for(1100ms);
    auto moment = now_s();
    std::this_thread::sleep_for(1100ms);
    sql("postgres", "postgres", "ALTER ROLE tarvik_pos PASSWORD " + sql_literal(kPosPassword));
    till("INSERT INTO sales SELECT generate_series(7, 9)");
    archive_now();
    auto kept = restore(moment);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(rows(), "1,2,3");
}

} // namespace
