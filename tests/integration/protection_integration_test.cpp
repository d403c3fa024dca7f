// Continuous protection against a real PostgreSQL 15 through the stand-ins: a till's rows
// reach the archive, the far folder and the card's "Protected up to"; a broken archive
// folder turns the card red and back; an older install is switched on.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/program/app.hpp"
#include "core/program/status.hpp"
#include "core/protection/archive_folder.hpp"
#include "core/protection/base_backup.hpp"
#include "core/protection/protection.hpp"
#include "core/protection/wal_copy.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"
#include "core/server/windows_integration.hpp"
#include "helpers/far_folder.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

class ProtectionIntegration : public InstalledTest {
  protected:
    ProtectionIntegration() : InstalledTest("shop's pos db") {}
    fs::path wal = env.root() / "backups" / "wal";
    fs::path far = env.root() / "far share";

    // Each test installs with the archiving it starts from; one mounts a disk first.
    void SetUp() override {}

    // A server as the install leaves it, running as the service, archiving as `archiving`.
    void install(Archiving archiving) {
        ASSERT_NO_FATAL_FAILURE(make_cluster());
        ASSERT_NO_FATAL_FAILURE(stop_server());
        if (archiving == Archiving::On) {
            auto folder = prepare_archive_folder(system_tools(), data);
            ASSERT_TRUE(folder) << folder.error();
        }
        ASSERT_NO_FATAL_FAILURE(serve_as_service(archiving));

        Settings s = cluster_settings(port, data);
        s.pos_password = kPosPassword;
        install_far_folder(s, far);
        open_program(s);
    }

    std::string sql(const std::string& user, const std::string& statement) {
        return user == "postgres" ? super(statement) : till(statement);
    }

    // A till writes rows; the server then ends the segment that holds them, as
    // archive_timeout would a minute later. Returns that segment's name.
    std::string till_writes(const std::string& rows) {
        sql("tarvik_pos", "CREATE TABLE IF NOT EXISTS sales (id serial, item text)");
        sql("tarvik_pos",
            "INSERT INTO sales (item) SELECT '" + rows + "' || n FROM generate_series(1, 50) n");
        std::string segment = sql("postgres", "SELECT pg_walfile_name(pg_current_wal_lsn())");
        sql("postgres", "SELECT pg_switch_wal()");
        return segment;
    }

    static bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }

    // One status pass of the program: the snapshot, then the protection's work after it.
    ServerStatus pass() {
        ServerStatus status = status_snapshot(*app);
        auto settings = app->copy_settings();
        app->protection.after_pass(app->tools, app->pgsql_dir, app->settings_path.parent_path(),
                                   *settings, status.running,
                                   status.clients ? app->client_count.archiver() : std::nullopt);
        app->protection.wait_for_copy();
        return status;
    }

    // The base backup a restore starts from, as the install asks for it at once.
    void take_base() {
        auto made = run_base_backup(app->backup_needs().base_backup());
        ASSERT_TRUE(made) << made.error();
    }
};

} // namespace

TEST_F(ProtectionIntegration, ATillsRowsReachTheArchiveTheFarFolderAndTheCard) {
    ASSERT_NO_FATAL_FAILURE(install(Archiving::On));
    auto before = std::chrono::system_clock::now();
    std::string segment = till_writes("first sale ");
    ASSERT_TRUE(wait_for([&] { return fs::exists(wal / segment); }, 70s)) << segment;

    // The archived segment holds the till's inserts.
    auto dump = run_tool(path_text(pg_tool_path(env.pgsql_dir(), "pg_waldump.exe")),
                         {path_text(wal / segment)});
    ASSERT_TRUE(dump) << dump.error();
    EXPECT_NE(dump->out.find("INSERT"), std::string::npos);

    // The first pass after it copies it to the far folder, whole, keeping its time.
    ServerStatus first = pass();
    ASSERT_TRUE(fs::exists(archive_folder(far) / segment));
    EXPECT_EQ(fs::file_size(archive_folder(far) / segment), fs::file_size(wal / segment));
    EXPECT_EQ(folder_names(archive_folder(far)).size(), folder_names(wal).size());
    auto reached = newest_far_segment_time(archive_folder(far),
                                           far_ledger_path(app->settings_path.parent_path()));
    ASSERT_TRUE(reached);
    EXPECT_GE(*reached, before - 1s);

    // The log alone restores nothing: no moment is claimed before the first base backup.
    ServerStatus status = pass();
    EXPECT_EQ(status.protection,
              "Not protected yet: the first base backup comes with the next backup");
    EXPECT_FALSE(status.protected_until);
    EXPECT_TRUE(status.protection_problems.empty()) << status.protection_problems[0];
    ASSERT_NO_FATAL_FAILURE(take_base());
    pass(); // the far copy reads the far folder's base backup after the pass
    status = pass();
    EXPECT_EQ(status.protection.rfind("Protected from ", 0), 0u) << status.protection;
    EXPECT_TRUE(status.protected_until);
    EXPECT_TRUE(status.protection_problems.empty()) << status.protection_problems[0];
    EXPECT_FALSE(status.protection_switch_on);
    EXPECT_EQ(status.protection_tray.find(" in the backup folder"),
              status.protection_tray.size() - 21)
        << status.protection_tray;
    auto json = status_json(status).dump();
    EXPECT_NE(json.find("\"protection\":\"Protected from "), std::string::npos) << json;
    (void)first;
}

// A far "wal" that is a link leads neither the copies nor the stream anywhere; once it is a
// real folder again the program makes it, private to itself, and its copies with it.
TEST_F(ProtectionIntegration, AFarWalThatIsALinkGetsNothingAndTheFarArchiveIsPrivate) {
    ASSERT_NO_FATAL_FAILURE(install(Archiving::On));
    const fs::path victim = env.root() / "victim";
    write_text(victim / "note", "the victim's bytes");
    fs::create_directories(far);
    fs::create_directory_symlink(victim, archive_folder(far));
    std::string segment = till_writes("first sale ");
    ASSERT_TRUE(wait_for([&] { return fs::exists(wal / segment); }, 70s)) << segment;
    pass();
    pass();
    EXPECT_EQ(folder_names(victim), std::vector<std::string>{"note"});
    EXPECT_EQ(read_file(victim / "note"), "the victim's bytes");
    EXPECT_TRUE(fs::is_symlink(archive_folder(far)));

    fs::remove(archive_folder(far));
    pass();
    ASSERT_TRUE(fs::exists(archive_folder(far) / segment));
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << path_text(p);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(archive_folder(far)), 0700u);
    for (const auto& name : folder_names(archive_folder(far))) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode(archive_folder(far) / name), 0600u);
    }
}

// Someone who may write the share plants the next segment's name at its full size with other
// bytes, and a later name with a late time: the far copy puts the real one in place, and the
// card's moment stays the archive's.
TEST_F(ProtectionIntegration, PlantedFarSegmentsAreReplacedAndNeverSetProtectedUpTo) {
    ASSERT_NO_FATAL_FAILURE(install(Archiving::On));
    ASSERT_NO_FATAL_FAILURE(take_base());
    // Off the segment boundary the base backup's end left, so the name below is the next one.
    sql("tarvik_pos", "CREATE TABLE IF NOT EXISTS sales (id serial, item text)");
    const fs::path far_wal = archive_folder(far);
    fs::create_directories(far_wal);
    const std::string next = sql("postgres", "SELECT pg_walfile_name(pg_current_wal_lsn())");
    const auto late = std::chrono::system_clock::now() + std::chrono::hours(24 * 300);
    for (const auto& name : {next, std::string("0000000100000000000000F0")}) {
        write_text(far_wal / name, std::string(kWalSegmentSize, 'x'));
        fs::last_write_time(far_wal / name, std::chrono::file_clock::from_sys(late));
    }

    std::string segment = till_writes("planted ");
    ASSERT_EQ(segment, next);
    ASSERT_TRUE(wait_for([&] { return fs::exists(wal / segment); }, 70s)) << segment;
    ServerStatus status = pass();
    status = pass();
    EXPECT_EQ(file_sha256(far_wal / segment).value(), file_sha256(wal / segment).value());
    ASSERT_TRUE(status.protected_until);
    const auto until =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(*status.protected_until));
    EXPECT_LE(until, std::chrono::system_clock::now() + 1min);
    // The ledger's time for it: when the local archive received it, to the second.
    auto far_newest =
        newest_far_segment_time(far_wal, far_ledger_path(app->settings_path.parent_path()));
    ASSERT_TRUE(far_newest && newest_segment_time(wal));
    EXPECT_EQ(*far_newest, std::chrono::floor<std::chrono::seconds>(*newest_segment_time(wal)));
}

TEST_F(ProtectionIntegration, ABrokenArchiveFolderTurnsTheCardRedAndGreenAgain) {
    ASSERT_NO_FATAL_FAILURE(install(Archiving::On));
    ASSERT_NO_FATAL_FAILURE(take_base());
    std::string segment = till_writes("before ");
    ASSERT_TRUE(wait_for([&] { return fs::exists(wal / segment); }, 70s));
    ASSERT_TRUE(pass().protection_problems.empty());

    // The folder made read-only: the server cannot write into it.
    ASSERT_EQ(::chmod(wal.c_str(), 0550), 0);
    std::string refused = till_writes("while broken ");
    ASSERT_TRUE(wait_for(
        [&] { return sql("postgres", "SELECT failed_count > 0 FROM pg_stat_archiver") == "t"; },
        30s));
    ServerStatus red = pass();
    ASSERT_EQ(red.protection_problems.size(), 1u) << red.protection;
    EXPECT_EQ(red.protection_problems[0].rfind("Archiving fails since ", 0), 0u)
        << red.protection_problems[0];
    EXPECT_NE(red.protection_problems[0].find("Permission denied"), std::string::npos)
        << red.protection_problems[0];
    EXPECT_EQ(red.protection.rfind("Protected ", 0), 0u) << red.protection;
    EXPECT_FALSE(fs::exists(wal / refused));

    // Back: the next segment's archiving takes the kept ones too, and the card is green.
    // Mended right after the archiver's third failure, when it has given up for now: the
    // switch wakes it at once, so its success mostly comes in the second of that failure.
    auto end = std::chrono::steady_clock::now() + 30s;
    while (sql("postgres", "SELECT failed_count >= 3 FROM pg_stat_archiver") != "t" &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(::chmod(wal.c_str(), 0750), 0);
    std::string after = till_writes("after ");
    ASSERT_TRUE(wait_for([&] { return fs::exists(wal / after); }, 70s));
    EXPECT_TRUE(fs::exists(wal / refused));
    ServerStatus green = pass();
    EXPECT_TRUE(green.protection_problems.empty()) << green.protection_problems[0];

    // The folder deleted while the server runs: the pass makes it again, given to the
    // server's account, and archiving goes on into it.
    fs::remove_all(wal);
    pass();
    ASSERT_TRUE(fs::is_directory(wal));
    std::string later = till_writes("later ");
    EXPECT_TRUE(wait_for([&] { return fs::exists(wal / later); }, 70s));
}

TEST_F(ProtectionIntegration, FailingArchivingIsStoppedOnAFullDiskAcrossARestartOfTheProgram) {
    ASSERT_NO_FATAL_FAILURE(install(Archiving::On));
    ASSERT_EQ(::chmod(wal.c_str(), 0550), 0);
    till_writes("while broken ");
    ASSERT_TRUE(wait_for(
        [&] { return sql("postgres", "SELECT failed_count > 0 FROM pg_stat_archiver") == "t"; },
        30s));
    const auto first_seen = std::chrono::system_clock::now();
    auto run_program_at = [&](std::chrono::system_clock::time_point when) {
        fs::create_directories(env.root() / "Tarvik"); // the application folder
        app = std::make_unique<App>(env.pgsql_dir(), env.root() / "Tarvik" / "dbserver.json",
                                    env.root(), *app->copy_settings(), system_tools());
        app->protection.set_clock([when] { return when; });
        app->protection.set_free_share([](const fs::path&) { return 0.05; });
        return pass();
    };
    fs::create_directories(env.root() / "Tarvik");
    ASSERT_FALSE(run_program_at(first_seen).protection_problems.empty());
    // The program ends and starts again 20 minutes later, and again after 31.
    run_program_at(first_seen + 20min);
    EXPECT_EQ(archiving_in_conf(data), Archiving::On);
    run_program_at(first_seen + 31min);
    EXPECT_EQ(archiving_in_conf(data), Archiving::Paused);
    // The server took it: the segments are let go, none fails any more.
    std::string let_go = till_writes("let go ");
    EXPECT_TRUE(wait_for(
        [&] {
            return sql("postgres",
                       "SELECT last_archived_wal = '" + let_go + "' FROM pg_stat_archiver") == "t";
        },
        30s));
    EXPECT_FALSE(fs::exists(wal / let_go));
}

TEST_F(ProtectionIntegration, AnOlderInstallIsOfferedProtectionAndSwitchedOn) {
    ASSERT_NO_FATAL_FAILURE(install(Archiving::Off));
    ServerStatus off = pass();
    EXPECT_EQ(off.protection, "Continuous protection is off");
    EXPECT_TRUE(off.protection_switch_on);
    EXPECT_EQ(sql("postgres", "SHOW archive_mode"), "off");

    auto on =
        switch_protection_on(app->tools, *app->copy_settings(), app->settings_path.parent_path());
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    EXPECT_EQ(sql("postgres", "SHOW archive_mode"), "on");
    std::string segment = till_writes("switched on ");
    EXPECT_TRUE(wait_for([&] { return fs::exists(wal / segment); }, 70s));
    // Switching on asks for the base backup the archive needs; until it is made nothing is
    // claimed.
    ServerStatus status = pass();
    EXPECT_EQ(status.protection, "Not protected yet: the first base backup is being made");
    EXPECT_TRUE(protection_needs_fresh_base(app->settings_path.parent_path()));
    ASSERT_NO_FATAL_FAILURE(take_base());
    status = pass();
    EXPECT_EQ(status.protection.rfind("Protected from ", 0), 0u) << status.protection;
    EXPECT_FALSE(status.protection_switch_on);
}

namespace {

// The data folder and the local backups on a small file system of their own (tmpfs,
// mounted by root), so that the data disk really runs short.
class LowDataDisk : public ProtectionIntegration {
  protected:
    fs::path disk = env.root() / "disk";
    bool mounted = false;

    LowDataDisk() {
        data = disk / "pos-db";
        wal = disk / "backups" / "wal";
    }
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting a small file system needs root";
        }
        fs::create_directories(disk);
        if (::mount("tarvik-test-data", disk.c_str(), "tmpfs", 0, "size=200m,mode=0755") != 0) {
            GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) {
            ::umount2(disk.c_str(), MNT_DETACH); // the server stops with the environment
        }
        ProtectionIntegration::TearDown();
    }
    double free_share() const {
        auto s = fs::space(disk);
        return static_cast<double>(s.available) / static_cast<double>(s.capacity);
    }
};

} // namespace

TEST_F(LowDataDisk, ArchivingFailingOnAFullDataDiskIsPausedAndBackOnceItCanWork) {
    ASSERT_NO_FATAL_FAILURE(install(Archiving::On));
    ASSERT_EQ(::chmod(wal.c_str(), 0550), 0);
    till_writes("while broken ");
    ASSERT_TRUE(wait_for(
        [&] { return sql("postgres", "SELECT failed_count > 0 FROM pg_stat_archiver") == "t"; },
        30s));
    // Something else fills the disk until less than a tenth is free.
    const fs::path filler = disk / "filler";
    {
        auto s = fs::space(disk);
        std::uintmax_t leave = s.capacity / 14;
        std::ofstream out(filler, std::ios::binary);
        std::string block(1 << 20, 'x');
        for (std::uintmax_t n = 0; n + leave < s.available; n += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ASSERT_LT(free_share(), kDataDiskLowShare);

    fs::create_directories(app->settings_path.parent_path());
    auto now = std::chrono::system_clock::now();
    app->protection.set_clock([&] { return now; });
    ASSERT_EQ(pass().protection_problems.size(), 1u);
    now += 31min;
    pass();
    ASSERT_EQ(archiving_in_conf(data), Archiving::Paused);
    ServerStatus paused = pass(); // the card of the pass after it
    EXPECT_EQ(paused.protection.rfind("Continuous protection is off: ", 0), 0u)
        << paused.protection;
    // The server took it: what waited is let go, so its WAL folder need not keep it.
    EXPECT_TRUE(wait_for(
        [&] {
            return sql("postgres",
                       "SELECT last_archived_time > last_failed_time FROM pg_stat_archiver") == "t";
        },
        30s));
    EXPECT_EQ(sql("postgres", "SHOW archive_library"), "");

    // Room again and the folder writable: archiving is back, with a fresh base backup asked.
    fs::remove(filler);
    pass();
    EXPECT_EQ(archiving_in_conf(data), Archiving::Paused); // the folder is still not writable
    ASSERT_EQ(::chmod(wal.c_str(), 0750), 0);
    pass();
    ASSERT_EQ(archiving_in_conf(data), Archiving::On);
    EXPECT_TRUE(protection_needs_fresh_base(app->settings_path.parent_path()));
    EXPECT_TRUE(
        wait_for([&] { return sql("postgres", "SHOW archive_library") == "basic_archive"; }, 10s));
    std::string back = till_writes("back ");
    EXPECT_TRUE(wait_for([&] { return fs::exists(wal / back); }, 30s)) << back;
}
