// A service registered from another pgsql folder (an older copy of the program, say) is put on
// this program's folder: against a real PostgreSQL 15 through the stand-ins' sc.exe (qc and
// config) and pg_ctl.exe.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "common/contexts.hpp"
#include "common/standin_env.hpp"
#include "core/common/paths.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"
#include "core/server/service_move.hpp"
#include "core/server/windows_integration.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// Each test starts with a server running as a service registered on a copied pgsql folder, while
// app is built on env's own folder. A ServiceMove pass then has to bring the two together, and the
// result is read from the registered program, the program last started and the start stamp in
// postmaster.pid. With the copy deleted, the pass itself restarts the server. With the copy still
// there, it changes only the registration and leaves a mark file, and the server runs on until
// restart_moved_service.
class ServiceMoveIntegration : public ::testing::Test {
  protected:
    // Must stay the first member: data and old_pgsql are built from env.root(), and app is
    // destroyed before it.
    StandinEnv env;
    std::uint16_t port = free_port();
    fs::path data = env.root() / "pos db";
    fs::path old_pgsql = env.root() / "older copy" / "pgsql";
    std::unique_ptr<test::BackupContext> app;

    void SetUp() override {
        // The cluster with a table of the tills', served by a service registered from a copy
        // of the pgsql folder.
        auto made = env.make_cluster(data, port, kSuperPassword, kPosPassword);
        ASSERT_TRUE(made) << made.error();
        // The superuser creates the table, so without the GRANT the count in rows(), made as
        // tarvik_pos, would be refused.
        ASSERT_TRUE(sql("CREATE TABLE sales (id int); INSERT INTO sales SELECT generate_series(1, "
                        "250); GRANT SELECT ON sales TO tarvik_pos",
                        "pos"));
        // The cluster has to be down before the service starts, since two servers cannot share one
        // data folder and port.
        ASSERT_TRUE(env.pg_tool("pg_ctl.exe", {"stop", "-D", path_text(data), "-m", "fast", "-w"}));
        ASSERT_TRUE(write_config_files(data, port));
        fs::create_directories(old_pgsql);
        // Without the recursive option only the files directly in the folder would be copied, not
        // its subfolders with the programs.
        fs::copy(env.pgsql_dir(), old_pgsql, fs::copy_options::recursive);
        auto registered = register_service(system_tools(), old_pgsql, data);
        ASSERT_TRUE(registered) << registered.error();
        auto started = start_service(system_tools());
        ASSERT_TRUE(started) << started.error();

        Settings settings = cluster_settings(port, data);
        settings.pos_password = kPosPassword;
        settings.backup_hour = 3;
        fs::create_directories(env.root() / "app");
        // Gets env's pgsql folder, not old_pgsql: this mismatch with the registration is what the
        // pass must find.
        app = std::make_unique<test::BackupContext>(
            env.pgsql_dir(), env.root() / "app" / "dbserver.json", env.root(), settings);
    }

    Status sql(const std::string& statement, const std::string& db = "postgres") {
        auto r = env.psql(port, "postgres", kSuperPassword, db, statement);
        if (!r) {
            return fail(r.error());
        }
        return r->ok ? Status() : fail(tool_failure_text(*r));
    }
    // A failure comes back as text, so a comparison with "250\n" fails and shows the reason. The
    // output is not trimmed, hence the newline.
    std::string rows() {
        auto r = env.psql(port, "tarvik_pos", kPosPassword, "pos", "SELECT count(*) FROM sales");
        return r && r->ok ? r->out : "no answer: " + (r ? tool_failure_text(*r) : r.error());
    }
    std::string registered_program() {
        auto qc = run_tool("sc.exe", {"qc", "TarvikPosDb"});
        if (!qc || !qc->ok) {
            return "sc qc failed";
        }
        auto command = parse_sc_qc(qc->out);
        return command ? path_text(command->program) : "no command in: " + qc->out;
    }
    // The program the stand-in's service manager last started the server with.
    std::string started_with() {
        // The first service folder with a started_with file decides, which is enough while a test
        // registers one service.
        for (const auto& service : fs::directory_iterator(env.state_dir() / "services")) {
            if (fs::exists(service.path() / "started_with")) {
                return trim(read_file(service.path() / "started_with"));
            }
        }
        return "";
    }
    // The third line of postmaster.pid is the server's start time in whole seconds; a shorter file
    // gives an empty string.
    std::string postmaster_started() {
        auto text = read_file(data / "postmaster.pid");
        auto lines = split_lines(text);
        return lines.size() > 2 ? std::string(lines[2]) : "";
    }
    std::string mine() const { return path_text(pg_tool_path(env.pgsql_dir(), "pg_ctl.exe")); }
};

TEST_F(ServiceMoveIntegration, OldBinariesGoneTheServiceComesBackRunningOnThisFolderWithItsData) {
    // Proves the server began on the copy; otherwise the later check for this folder could pass
    // without any restart.
    ASSERT_EQ(started_with(), path_text(pg_tool_path(old_pgsql, "pg_ctl.exe")));
    fs::remove_all(old_pgsql.parent_path());

    ServiceMove move;
    move.pass(*app, app->maintenance, ServiceState::Running);

    EXPECT_EQ(registered_program(), mine());
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    EXPECT_EQ(started_with(), mine()) << "the server was started again from this folder";
    EXPECT_EQ(rows(), "250\n");
    EXPECT_FALSE(fs::exists(service_move_mark_path(app->app_folder())));
    auto notice = move.notice(*app);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("and the server was restarted on it."), std::string::npos) << *notice;
    EXPECT_FALSE(move.problem());

    // The next start finds the service where it belongs.
    ServiceMove next;
    // A fresh object remembers nothing of the first move, so its silence comes from the
    // registration now being right.
    next.pass(*app, app->maintenance, ServiceState::Running);
    EXPECT_FALSE(next.notice(*app));
    ASSERT_TRUE(stop_service(system_tools()));
}

TEST_F(ServiceMoveIntegration, OldBinariesStillThereTheServerSwitchesAtTheBackupHour) {
    const std::string first_start = postmaster_started();
    ServiceMove move;
    move.pass(*app, app->maintenance, ServiceState::Running);
    EXPECT_EQ(registered_program(), mine());
    // An unchanged stamp means the same server process still runs, although the registration
    // already names the other folder.
    EXPECT_EQ(postmaster_started(), first_start) << "the tills were not cut off";
    EXPECT_TRUE(fs::exists(service_move_mark_path(app->app_folder())));

    // Stamps count whole seconds, so a restart within the same second would look like none; 1100
    // ms guarantees a different value.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a new start stamp
    auto restarted = restart_moved_service(*app, app->maintenance);
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    EXPECT_NE(postmaster_started(), first_start);
    EXPECT_EQ(started_with(), mine());
    EXPECT_EQ(rows(), "250\n");
    EXPECT_FALSE(fs::exists(service_move_mark_path(app->app_folder())));
    ASSERT_TRUE(stop_service(system_tools()));
}

} // namespace
