// The service operations against a real PostgreSQL 15, driven through the stand-ins for
// sc.exe, netsh.exe, icacls.exe and the pgsql tools.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/common/settings.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"
#include "core/server/windows_integration.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// SetUp is overridden as empty so that no test starts with a cluster: some need a folder without
// one, others no folder at all. The helpers leave the server stopped, and the tests start it
// through the service.
class ServiceIntegration : public ClusterTest {
  protected:
    ServiceIntegration() : ClusterTest("pos db") {}

    // Each test makes the cluster it needs, if any.
    void SetUp() override {}

    // A cluster as the install makes it: initdb with a superuser password, then the tills'
    // role and database, created on a one-off server on the loopback address.
    void make_cluster(bool with_database) {
        // Without the database this is initdb alone: the superuser can log in once the server
        // runs, but there is no tarvik_pos role and no pos, so clients() has nothing to log in to.
        if (!with_database) {
            auto pwfile = env.root() / "pwfile";
            // initdb takes the superuser password from this file, which keeps it off the command
            // line; the file is needed only while initdb runs.
            ASSERT_TRUE(platform::write_file(pwfile, kSuperPassword + "\n",
                                             platform::FileAccess::CurrentUser));
            ASSERT_NO_FATAL_FAILURE(run_ok(
                "initdb.exe", {"-D", path_text(data), "-U", "postgres", "-A", "scram-sha-256",
                               "--pwfile=" + path_text(pwfile), "-E", "UTF8", "--locale=C"}));
            fs::remove(pwfile);
            return;
        }
        // The overload above hides the inherited make_cluster, so the call must name the base
        // class. The server is then stopped, because the service has to start its own on the same
        // data folder and port.
        ASSERT_NO_FATAL_FAILURE(ClusterTest::make_cluster());
        ASSERT_NO_FATAL_FAILURE(stop_server());
    }

    // An empty result means the count itself failed, for example with the server down; 0 means the
    // server answered and no till is connected.
    std::optional<std::uint32_t> clients() {
        return count_clients(system_tools(), env.pgsql_dir(), port, kPosPassword);
    }

    // Polls the client count until it reaches `want` (connections come and go a little late).
    std::optional<std::uint32_t> clients_reaching(std::uint32_t want) {
        // At most 101 counts with 100 pauses, so about ten seconds plus the queries. An empty
        // result also differs from `want` and is tried again. The last count is returned even if
        // it never matched, so the caller's check shows what was seen.
        auto n = clients();
        for (int i = 0; i < 100 && n != want; ++i) {
            std::this_thread::sleep_for(100ms);
            n = clients();
        }
        return n;
    }
};

} // namespace

TEST_F(ServiceIntegration, TheInstalledServiceRunsCountsClientsAndStops) {
    ASSERT_NO_FATAL_FAILURE(make_cluster(true));
    // Written while the server is down, since the port and listen addresses are read only at its
    // start.
    ASSERT_TRUE(write_config_files(data, port));
    auto registered = register_service(system_tools(), env.pgsql_dir(), data);
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Stopped);

    auto started = start_service(system_tools());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);

    // The server took the written configuration: its port, SCRAM, the tills' login.
    auto who = env.psql(port, "tarvik_pos", kPosPassword, "pos",
                        "SELECT current_user || ' ' || current_setting('port') || ' ' || "
                        "current_setting('password_encryption') || ' ' || "
                        "current_setting('listen_addresses')");
    ASSERT_TRUE(who) << who.error();
    ASSERT_TRUE(who->ok) << tool_failure_text(*who);
    EXPECT_EQ(who->out, "tarvik_pos " + std::to_string(port) + " scram-sha-256 *\n");
    // Two levels of failure: the outer result says whether psql could be run at all, `ok` whether
    // it succeeded. A refused login is a psql that ran and failed.
    auto wrong = env.psql(port, "tarvik_pos", "not the password", "pos", "SELECT 1");
    ASSERT_TRUE(wrong) << wrong.error();
    EXPECT_FALSE(wrong->ok);
    EXPECT_NE(wrong->err.find("password authentication failed for user \"tarvik_pos\""),
              std::string::npos)
        << wrong->err;

    // The count leaves out its own session: no till connected reads 0.
    EXPECT_EQ(clients(), 0u);
    std::vector<pid_t> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(start_till_session(port, 60));
        // A pid of 0 or -1 would make the waitpid below wait for some other child, so the test
        // stops here.
        ASSERT_GT(sessions.back(), 0);
    }
    EXPECT_EQ(clients_reaching(3), 3u);
    // Run from the postgres database, so the WHERE clause does not match this session itself.
    // count() counts the rows with a non-null answer, here one for each of the three till
    // sessions.
    auto ended = env.psql(port, "postgres", kSuperPassword, "postgres",
                          "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                          "WHERE datname = 'pos'");
    ASSERT_TRUE(ended && ended->ok);
    EXPECT_EQ(ended->out, "3\n");
    // Reaps the ended clients so that no zombies stay behind. The exit status is not checked, as a
    // session cut off by the server may well end in an error.
    for (pid_t pid : sessions) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(clients_reaching(0), 0u);

    auto stopped = stop_service(system_tools());
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Stopped);
    {
        LogCapture log;
        EXPECT_EQ(clients(), std::nullopt);
        // One record, psql's two-line complaint on one line.
        auto text = log.text();
        // Nine characters precede the level in a captured record, so a match at 9 means this is
        // the first record. The search from 10 then starts just past its bracket, and another "["
        // would betray a second record.
        EXPECT_EQ(text.find("[WARN] client count failed: psql: error: connection to server at "
                            "\"127.0.0.1\", port " +
                            std::to_string(port) + " failed: Connection refused\\n"),
                  9u)
            << text;
        EXPECT_EQ(text.find("[", 10), std::string::npos) << text;
    }
    EXPECT_TRUE(stop_service(system_tools())); // already stopped: nothing to do

    // Stopping leaves the registration in place, so the same name is refused a second time.
    auto again = register_service(system_tools(), env.pgsql_dir(), data);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "pg_ctl: service \"TarvikPosDb\" already registered");
}

TEST_F(ServiceIntegration, AVanishedServiceIsRegisteredAgainForItsCluster) {
    {
        // No cluster: nothing is registered.
        fs::create_directories(data);
        auto r = ensure_service_registered(system_tools(), env.pgsql_dir(), data);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), path_text(data) + " holds no database; uninstall and install again");
        EXPECT_EQ(query_service_state(system_tools()), ServiceState::NotInstalled);
        // fs::remove deletes only an empty folder and throws otherwise, so this also shows that
        // the refused call left nothing in it.
        fs::remove(data);
    }
    ASSERT_NO_FATAL_FAILURE(make_cluster(false));
    ASSERT_TRUE(write_config_files(data, port));
    LogCapture log;
    auto r = ensure_service_registered(system_tools(), env.pgsql_dir(), data);
    ASSERT_TRUE(r) << r.error();
    // True means the service was registered by this call, false, as in the second call below, that
    // it was already there.
    EXPECT_TRUE(*r);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[INFO] the service is missing; registering it again for " +
                                        path_text(data)}));
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Stopped);

    auto second = ensure_service_registered(system_tools(), env.pgsql_dir(), data);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);

    // The registration points at this cluster: the service starts its server on the port.
    auto started = start_service(system_tools());
    ASSERT_TRUE(started) << started.error();
    auto port_seen = env.psql(port, "postgres", kSuperPassword, "postgres", "SHOW port");
    ASSERT_TRUE(port_seen && port_seen->ok);
    EXPECT_EQ(port_seen->out, std::to_string(port) + "\n");
    auto stopped = stop_service(system_tools());
    ASSERT_TRUE(stopped) << stopped.error();
}

TEST_F(ServiceIntegration, RequestsTheServiceManagerRefusesOrNeverFinishes) {
    // Stopping a service that is not registered is an error, unlike stopping one that is
    // registered but already stopped.
    auto missing = stop_service(system_tools());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "[SC] OpenService FAILED 1060:\n\nThe specified service does not "
                               "exist as an installed service.");

    fs::create_directories(data);
    // An empty folder is enough here: register_service does not look for a cluster, as
    // ensure_service_registered does, and the injected hang keeps the service from reaching
    // Running.
    ASSERT_TRUE(register_service(system_tools(), env.pgsql_dir(), data));
    env.inject_failure("sc-start-hang", "");
    auto began = std::chrono::steady_clock::now();
    auto hung = start_service(system_tools(), ServiceTiming{2000ms, 100ms});
    ASSERT_FALSE(hung);
    // The three escaped bytes are the UTF-8 ellipsis; the 2 seconds come from the 2000ms limit
    // passed above.
    EXPECT_EQ(hung.error(), "the service is Changing\xE2\x80\xA6 after 2 seconds, not Running");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2000ms);
    env.clear_failure("sc-start-hang");
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Stopped);
}

TEST_F(ServiceIntegration, TheFirewallKeepsOneRuleForTheLastPort) {
    ASSERT_TRUE(open_firewall_port(system_tools(), 7432));
    // The second call replaces the rule of the first, so 7432 is closed again and only 6543
    // remains.
    ASSERT_TRUE(open_firewall_port(system_tools(), 6543));
    EXPECT_EQ(env.firewall_rules(), "Tarvik POS DB\tin\tallow\tTCP\t6543\tLocalSubnet\n");

    env.inject_failure("netsh-add", "An error occurred while adding the rule.\n");
    auto r = open_firewall_port(system_tools(), 5432);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "An error occurred while adding the rule.");
    EXPECT_EQ(env.firewall_rules(), ""); // the delete before it went through
}

TEST_F(ServiceIntegration, GrantingFolderAccessGoesThroughIcacls) {
    fs::create_directories(data);
    const char* old = std::getenv("USERNAME");
    // Copied at once, because setenv may invalidate the pointer getenv returned; afterwards `old`
    // is only tested for null.
    std::string saved = old ? old : "";
    LogCapture log;

    ::setenv("USERNAME", "nobody", 1);
    grant_folder_access(system_tools(), data);
    // (OI)(CI)F is full control, inherited by the files and folders inside.
    EXPECT_EQ(read_file(env.state_dir() / "acl-grants.tsv"),
              path_text(fs::canonical(data)) + "\tnobody\t(OI)(CI)F\n");
    EXPECT_EQ(log.text(), "");

    ::setenv("USERNAME", "no-such-account", 1);
    grant_folder_access(system_tools(), data);
    // The failed grant shows only in the log. substr(9) skips what precedes the level, and the
    // line break inside the icacls output is logged as a backslash and an n.
    EXPECT_EQ(log.text().substr(9),
              "[WARN] icacls said: no-such-account: No mapping between account names and "
              "security IDs was done.\\nSuccessfully processed 0 files; Failed processing 1 "
              "files\n");
    // A variable that was not set before is removed again, not left behind as an empty string.
    old ? ::setenv("USERNAME", saved.c_str(), 1) : ::unsetenv("USERNAME");
}
