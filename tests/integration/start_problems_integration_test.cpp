// Plain answers produced by the real server and tools through the stand-ins: a second server
// on the port, a lock file left behind by a power cut, a folder the server's account may not
// write, and the server's own log after a start that failed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/install/install.hpp"
#include "core/program/app.hpp"
#include "core/program/status.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"
#include "core/server/start_problems.hpp"
#include "core/server/windows_integration.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// A program of another kind that keeps running: "sleep", ended with the object. It runs as
// the server's own account, as the programs that get the old process id after a restart may:
// the server takes a lock file that names another account's process for a stale one itself.
struct Sleeper {
    pid_t pid = ::fork();
    Sleeper() {
        if (pid == 0) {
            const char* account = std::getenv("TARVIK_STANDIN_PGUSER");
            if (const passwd* pw = ::getpwnam(account ? account : "postgres")) {
                if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
                    ::_exit(126);
                }
            }
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Sleeper() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

class StartProblems : public InstalledTest {
  protected:
    // The first test holds the port with another server before any install.
    void SetUp() override {}

    // The server installed as the service, running.
    void install_service() {
        ASSERT_NO_FATAL_FAILURE(make_cluster());
        ASSERT_NO_FATAL_FAILURE(stop_server());
        ASSERT_NO_FATAL_FAILURE(register_as_service());
        Settings s = cluster_settings(port, data);
        s.backup_dir = path_text(env.root() / "far");
        open_program(s);
        auto started = start_installed_server(*app);
        ASSERT_TRUE(started) << started.error();
    }
};

} // namespace

TEST_F(StartProblems, TheInstallRefusesAPortAnotherServerHoldsBeforeTouchingAnything) {
    fs::path other = env.root() / "other-db";
    auto made = env.make_cluster(other, port, kSuperPassword, kPosPassword);
    ASSERT_TRUE(made) << made.error();
    const std::string holder = first_line(other / "postmaster.pid");

    App fresh(env.pgsql_dir(), env.root() / "Tarvik" / "dbserver.json", env.root(), std::nullopt,
              system_tools());
    int steps = 0;
    auto r = run_install(fresh, port, path_text(data), path_text(env.root() / "far"), false,
                         [&](int, const Status&) { ++steps; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Port " + std::to_string(port) +
                             " is already in use by another program (postgres, process " + holder +
                             "). Choose another port, or stop that program first.");
    EXPECT_EQ(steps, 0);
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(env.root() / "far"));

    // Once that server is gone, the same port is free again.
    ASSERT_TRUE(env.pg_tool("pg_ctl.exe", {"stop", "-D", path_text(other), "-m", "fast", "-w"}));
    EXPECT_FALSE(system_tools().port_use(port).in_use);
}

TEST_F(StartProblems, ALeftoverLockFileIsToldApartFromARunningServerAndClearedSafely) {
    ASSERT_NO_FATAL_FAILURE(install_service());
    const fs::path lock = data / "postmaster.pid";

    // The running server's own lock file: live, never moved.
    const std::string live = read_file(lock);
    EXPECT_EQ(look_at_lock_file(data).kind, LockFileLook::Kind::Live);
    EXPECT_FALSE(status_snapshot(*app).start_problem);
    EXPECT_FALSE(set_aside_stale_lock_file(data));
    EXPECT_FALSE(clear_stale_lock(*app));
    EXPECT_EQ(read_file(lock), live);
    EXPECT_EQ(query_service_state(app->tools), ServiceState::Running);

    // A power cut: the server is gone, its lock file stayed, and after the restart its
    // process id belongs to another program. The real server refuses to start.
    ASSERT_TRUE(stop_service(app->tools));
    Sleeper other;
    write_text(lock, std::to_string(other.pid) + live.substr(live.find('\n')));
    auto failed = start_installed_server(*app);
    ASSERT_FALSE(failed);
    const std::string answer = lock_file_text(look_at_lock_file(data));
    EXPECT_NE(answer.find("which is now sleep, not the database server"), std::string::npos)
        << answer;
    EXPECT_NE(failed.error().find(answer), std::string::npos) << failed.error();

    auto status = status_snapshot(*app);
    EXPECT_EQ(status.state, "Stopped");
    EXPECT_EQ(status.start_problem, answer);
    EXPECT_TRUE(status.stale_lock);

    // The way out: the file is moved aside and the server starts.
    auto cleared = clear_stale_lock(*app);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(query_service_state(app->tools), ServiceState::Running);
    EXPECT_TRUE(fs::exists(data / "postmaster.pid.stale"));
    EXPECT_EQ(look_at_lock_file(data).kind, LockFileLook::Kind::Live);
    auto after = status_snapshot(*app);
    EXPECT_FALSE(after.start_problem);
    EXPECT_FALSE(after.stale_lock);
}

TEST_F(StartProblems, AFolderTheServersAccountMayNotWriteIsNamed) {
    ASSERT_NO_FATAL_FAILURE(install_service());
    ASSERT_TRUE(stop_service(app->tools));
    // The server opens a new log file in "log" as it starts; it may no longer write there.
    for (const auto& entry : fs::directory_iterator(data / "log")) {
        fs::remove(entry.path());
    }
    fs::permissions(data / "log", fs::perms::owner_read | fs::perms::owner_exec);
    auto failed = start_installed_server(*app);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("The server's account may not write " + path_text(data / "log") +
                                  ". Give that account full control of the data folder again."),
              std::string::npos)
        << failed.error();

    fs::permissions(data / "log", fs::perms::owner_all);
    auto started = start_installed_server(*app);
    EXPECT_TRUE(started) << started.error();
}

TEST_F(StartProblems, AFailedStartShowsTheLastLinesOfTheServersLog) {
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(install_service());
    ASSERT_TRUE(stop_service(app->tools));
    // The write-ahead log a start needs is gone, as a failing disk leaves it.
    for (const auto& entry : fs::directory_iterator(data / "pg_wal")) {
        if (entry.is_regular_file()) {
            fs::remove(entry.path());
        }
    }
    auto failed = start_installed_server(*app);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("The server's log says:\n"), std::string::npos) << failed.error();
    EXPECT_NE(failed.error().find("PANIC:  could not locate a valid checkpoint record"),
              std::string::npos)
        << failed.error();
    bool logged = false;
    for (const auto& line : log.lines()) {
        logged = logged ||
                 (starts_with(line, "[ERROR] the service did not start: ") &&
                  line.find("could not locate a valid checkpoint record") != std::string::npos);
    }
    EXPECT_TRUE(logged) << log.text();
}
