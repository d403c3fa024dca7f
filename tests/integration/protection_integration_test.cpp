// Continuous protection against a real PostgreSQL 15 through the stand-ins: a till's rows
// reach the archive, the far folder and the card's "Protected up to"; a broken archive
// folder turns the card red and back; an older install is switched on.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "base/text.hpp"
#include "common/standin_env.hpp"
#include "core/program/app.hpp"
#include "core/program/status.hpp"
#include "core/protection/archive_folder.hpp"
#include "core/protection/archive_names.hpp"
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

class ProtectionIntegration : public ::testing::Test {
  protected:
    StandinEnv env;
    std::uint16_t port = free_port();
    fs::path data = env.root() / "shop's pos db";
    fs::path wal = env.root() / "backups" / "wal";
    fs::path far = env.root() / "far share";
    std::unique_ptr<App> app;

    // A server as the install leaves it, running as the service, archiving as `archiving`.
    void install(Archiving archiving) {
        auto made = env.make_cluster(data, port, kSuperPassword, kPosPassword);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(env.pg_tool("pg_ctl.exe", {"stop", "-D", path_text(data), "-m", "fast", "-w"}));
        if (archiving == Archiving::On) {
            auto folder = prepare_archive_folder(system_tools(), data);
            ASSERT_TRUE(folder) << folder.error();
        }
        ASSERT_TRUE(write_config_files(data, port));
        ASSERT_TRUE(write_postgresql_conf(data, port, archiving));
        auto registered = register_service(system_tools(), env.pgsql_dir(), data);
        ASSERT_TRUE(registered) << registered.error();
        auto started = start_service(system_tools());
        ASSERT_TRUE(started) << started.error();

        Settings s = cluster_settings(port, data);
        s.pos_password = kPosPassword;
        install_far_folder(s, far);
        app = std::make_unique<App>(env.pgsql_dir(), env.root() / "Tarvik" / "dbserver.json",
                                    env.root(), s, system_tools());
    }

    std::string sql(const std::string& user, const std::string& statement) {
        auto r = user == "postgres"
                     ? env.psql(port, "postgres", kSuperPassword, "postgres", statement)
                     : env.psql(port, "tarvik_pos", kPosPassword, "pos", statement);
        EXPECT_TRUE(r && r->ok) << (r ? tool_failure_text(*r) : r.error());
        return r ? trim(r->out) : "";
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
    auto reached = newest_segment_time(archive_folder(far));
    ASSERT_TRUE(reached);
    EXPECT_GE(*reached, before - 1s);

    ServerStatus status = pass();
    EXPECT_EQ(status.protection.rfind("Protected up to ", 0), 0u) << status.protection;
    EXPECT_TRUE(status.protection_problems.empty()) << status.protection_problems[0];
    EXPECT_FALSE(status.protection_switch_on);
    auto json = status_json(status).dump();
    EXPECT_NE(json.find("\"protection\":\"Protected up to "), std::string::npos) << json;
    (void)first;
}

TEST_F(ProtectionIntegration, ABrokenArchiveFolderTurnsTheCardRedAndGreenAgain) {
    ASSERT_NO_FATAL_FAILURE(install(Archiving::On));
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
    EXPECT_EQ(red.protection.rfind("Protected up to ", 0), 0u);
    EXPECT_FALSE(fs::exists(wal / refused));

    // Back: the next segment's archiving takes the kept ones too, and the card is green.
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

TEST_F(ProtectionIntegration, AnOlderInstallIsOfferedProtectionAndSwitchedOn) {
    ASSERT_NO_FATAL_FAILURE(install(Archiving::Off));
    ServerStatus off = pass();
    EXPECT_EQ(off.protection, "Continuous protection is off");
    EXPECT_TRUE(off.protection_switch_on);
    EXPECT_EQ(sql("postgres", "SHOW archive_mode"), "off");

    auto on = switch_protection_on(app->tools, *app->copy_settings());
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    EXPECT_EQ(sql("postgres", "SHOW archive_mode"), "on");
    std::string segment = till_writes("switched on ");
    EXPECT_TRUE(wait_for([&] { return fs::exists(wal / segment); }, 70s));
    ServerStatus status = pass();
    EXPECT_EQ(status.protection.rfind("Protected up to ", 0), 0u) << status.protection;
    EXPECT_FALSE(status.protection_switch_on);
}
