// The client count's kept psql session against a real PostgreSQL 15 installed through the
// stand-ins: it follows the tills, and survives its own end, a server restart, a port change
// and a hung backend within one status pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/install/install.hpp"
#include "core/program/status.hpp"
#include "core/server/port_change.hpp"
#include "core/server/service.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// The real tools, with the sessions started and the sc runs counted.
class CountingTools : public ToolRunner {
  public:
    Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           const EnvAdditions& env, ToolTimeLimit time_limit) override {
        if (ends_with(program, "sc.exe")) {
            ++sc_runs;
        }
        return system_tools().run(program, args, env, time_limit);
    }
    Result<std::unique_ptr<platform::ChildSession>>
    start(const std::string& program, const std::vector<std::string>& args, const EnvAdditions& env,
          platform::ProcessPriority priority) override {
        ++starts;
        return system_tools().start(program, args, env, priority);
    }
    std::atomic<int> starts{0};
    std::atomic<int> sc_runs{0};
};

// The command lines of every process on the machine, NULs as blanks.
std::vector<std::string> all_command_lines() {
    std::vector<std::string> lines;
    for (const auto& e : fs::directory_iterator("/proc")) {
        auto name = path_text(e.path().filename());
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto text = read_file(e.path() / "cmdline");
        std::replace(text.begin(), text.end(), '\0', ' ');
        lines.push_back(text);
    }
    return lines;
}

// The psql processes this test process started.
std::vector<pid_t> own_psql_children() {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        auto name = path_text(e.path().filename());
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto stat = read_file(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(psql)") == std::string::npos) {
            continue;
        }
        int ppid = std::atoi(stat.c_str() + close + 4); // ") S <ppid>"
        if (ppid == ::getpid()) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

class ClientCountIntegration : public SandboxedTest {
  protected:
    CountingTools tools;
    std::string data = path_text(env.root() / "pos-db");
    App app{env.pgsql_dir(), settings_path, env.root(), std::nullopt, tools};

    void SetUp() override {
        auto installed =
            run_install(app, port, data, path_text(env.root() / "backups"), false, nullptr);
        ASSERT_TRUE(installed) << installed.error();
    }
    void TearDown() override { app.client_count.close(); }

    std::optional<std::uint32_t> count() {
        auto s = app.copy_settings();
        return app.client_count.count(tools, app.pgsql_dir, s->port, s->pos_password);
    }
    // Connections come and go a little late: polls until the count reaches `want`.
    std::optional<std::uint32_t> count_reaching(std::uint32_t want) {
        auto n = count();
        for (int i = 0; i < 100 && n != want; ++i) {
            std::this_thread::sleep_for(100ms);
            n = count();
        }
        return n;
    }
    Result<ToolOutput> as_superuser(const std::string& statement) {
        auto s = app.copy_settings();
        return env.psql(s->port, "postgres", s->superuser_password, "postgres", statement);
    }
    // Ends the tills' connections (the server's side; their psql then leaves), `limit` of them.
    bool end_tills(const std::string& limit) {
        auto r = as_superuser("SELECT pg_terminate_backend(pid) FROM (SELECT pid FROM "
                              "pg_stat_activity WHERE datname = 'pos' AND query LIKE "
                              "'SELECT pg_sleep%' ORDER BY pid " +
                              limit + ") AS tills");
        return r && r->ok;
    }
    // The backend of the counting session: the one connection to "pos".
    std::string session_backend() {
        auto r = as_superuser("SELECT pid FROM pg_stat_activity WHERE datname = 'pos'");
        return r && r->ok ? trim(r->out) : "";
    }
};

} // namespace

TEST_F(ClientCountIntegration, OneSessionFollowsTheTillsWithoutItsOwnConnection) {
    LogCapture log;
    EXPECT_EQ(count(), 0u);
    std::vector<pid_t> tills;
    for (int i = 0; i < 3; ++i) {
        tills.push_back(start_till_session(port, 120));
        ASSERT_GT(tills.back(), 0);
    }
    EXPECT_EQ(count_reaching(3), 3u);
    ASSERT_TRUE(end_tills("LIMIT 1"));
    EXPECT_EQ(count_reaching(2), 2u);

    // The password reaches psql through its environment only.
    auto s = app.copy_settings();
    for (const auto& line : all_command_lines()) {
        EXPECT_EQ(line.find(s->pos_password), std::string::npos) << line;
        EXPECT_EQ(line.find(s->superuser_password), std::string::npos) << line;
    }
    ASSERT_TRUE(end_tills(""));
    for (pid_t till : tills) {
        ::waitpid(till, nullptr, 0);
    }
    EXPECT_EQ(count_reaching(0), 0u);
    EXPECT_EQ(tools.starts, 1); // every count went through the one session
    EXPECT_EQ(own_psql_children().size(), 1u);
    EXPECT_EQ(log.text(), "");
}

TEST_F(ClientCountIntegration, AnEndedSessionIsReplacedWithinTheSamePass) {
    LogCapture log;
    ASSERT_EQ(count(), 0u);
    // psql itself killed.
    auto psql = own_psql_children();
    ASSERT_EQ(psql.size(), 1u);
    ::kill(psql[0], SIGKILL);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(tools.starts, 2);
    // Its backend ended by the server.
    auto ended = as_superuser("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE datname = 'pos'");
    ASSERT_TRUE(ended && ended->ok);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(tools.starts, 3);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(own_psql_children().size(), 1u); // the replaced ones are gone
}

TEST_F(ClientCountIntegration, StatusPassesFollowAServerRestartAndAPortChange) {
    LogCapture log;
    auto first = status_snapshot(app);
    EXPECT_EQ(first.state, "Running");
    EXPECT_EQ(first.clients, 0u);
    // While the kept session answers, the passes need no sc.
    int sc_before = tools.sc_runs;
    for (int i = 0; i < 3; ++i) {
        auto pass = status_snapshot(app);
        EXPECT_EQ(pass.state, "Running");
        EXPECT_EQ(pass.clients, 0u);
    }
    EXPECT_EQ(tools.sc_runs, sc_before);

    // A stop from outside the program, as the service manager does it: the next pass shows it.
    ASSERT_TRUE(run_sc(tools, "stop"));
    ASSERT_TRUE(wait_for_service_state(tools, ServiceState::Stopped));
    auto stopped = status_snapshot(app);
    EXPECT_EQ(stopped.state, "Stopped");
    EXPECT_EQ(stopped.clients, std::nullopt);
    EXPECT_TRUE(own_psql_children().empty()); // no session kept for a stopped server
    ASSERT_TRUE(start_service(tools));
    auto again = status_snapshot(app);
    EXPECT_EQ(again.state, "Running");
    EXPECT_EQ(again.clients, 0u);

    // A restart the program did not see: the kept session's connection is gone.
    ASSERT_TRUE(stop_service(tools));
    ASSERT_TRUE(start_service(tools));
    EXPECT_EQ(status_snapshot(app).clients, 0u);

    auto moved = free_port();
    ASSERT_TRUE(change_port(app, app.maintenance, moved));
    auto after = status_snapshot(app);
    EXPECT_EQ(after.port, moved);
    EXPECT_EQ(after.clients, 0u);
    pid_t till = start_till_session(moved, 120);
    ASSERT_GT(till, 0);
    EXPECT_EQ(count_reaching(1), 1u);
    ASSERT_TRUE(end_tills(""));
    ::waitpid(till, nullptr, 0);
    EXPECT_EQ(log.text().find("client count"), std::string::npos) << log.text();
}

TEST_F(ClientCountIntegration, AHungSessionCannotHoldThePassPastItsLimit) {
    ASSERT_EQ(count(), 0u);
    auto backend = session_backend();
    ASSERT_FALSE(backend.empty());
    app.client_count.set_limit(2s);
    LogCapture log;
    ::kill(std::stoi(backend), SIGSTOP);
    auto began = std::chrono::steady_clock::now();
    auto hung = count();
    auto waited = std::chrono::steady_clock::now() - began;
    ::kill(std::stoi(backend), SIGCONT);
    EXPECT_EQ(hung, std::nullopt);
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 8s);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[WARN] client count failed: psql did not answer within 2 seconds"}));
    EXPECT_TRUE(own_psql_children().empty()); // the hung session was ended
    // The next pass connects afresh; the old backend leaves once it sees its client gone.
    EXPECT_EQ(count_reaching(0), 0u);
    EXPECT_EQ(own_psql_children().size(), 1u);
}
