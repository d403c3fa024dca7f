// The install sequence against a real PostgreSQL 15, driven through the stand-ins for
// sc.exe, netsh.exe, icacls.exe and the pgsql tools.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/standin_env.hpp"
#include "core/install.hpp"
#include "core/server_config.hpp"
#include "core/service.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

class InstallIntegration : public ::testing::Test {
  protected:
    StandinEnv env;
    std::uint16_t port = free_port();
    std::string data = path_text(env.root() / "shop" / "pos db");
    std::string backups = path_text(env.root() / "far" / "backups");
    fs::path settings_path = env.root() / "Tarvik" / "dbserver.json";
    std::vector<std::pair<std::string, Status>> events;
    // Runs after each step is reported, with its label.
    std::function<void(const std::string&)> after_step;

    InstallReport report() {
        return [this](int step, const Status& outcome) {
            events.emplace_back(std::string(install_step_label(step)), outcome);
            if (after_step) {
                after_step(events.back().first);
            }
        };
    }

    Status install(App& app, bool firewall) {
        return run_install(app, port, data, backups, firewall, report());
    }

    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            out.push_back(e.first);
        }
        return out;
    }

    void expect_all_ok() const {
        for (const auto& [label, outcome] : events) {
            EXPECT_TRUE(outcome.ok()) << label << ": " << outcome.error();
        }
    }

    bool logs_in(const std::string& user, const std::string& password, const std::string& db) {
        auto r = env.psql(port, user, password, db, "SELECT current_user");
        return r && r->ok && trim(r->out) == user;
    }
};

TEST_F(InstallIntegration, InstallsARunningServerTheTillsCanReach) {
    LogCapture log;
    App app(env.pgsql_dir(), settings_path, env.root(), std::nullopt, system_tools());
    // While the one-off server runs, nobody gets in without the superuser password.
    std::optional<bool> passwordless_login;
    after_step = [&](const std::string& label) {
        if (label == "Start the database once") {
            passwordless_login = logs_in("postgres", "", "postgres");
        }
    };
    auto result = install(app, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(labels(),
              (std::vector<std::string>{"Prepare the backup folder", "Create the database folder",
                                        "Start the database once",
                                        "Create the role and the database", "Stop the database",
                                        "Write the settings files", "Install the Windows service",
                                        "Start the service", "Open the port in Windows Firewall"}));
    expect_all_ok();
    ASSERT_TRUE(passwordless_login);
    EXPECT_FALSE(*passwordless_login);

    auto saved = load_settings(settings_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->port, port);
    EXPECT_EQ(saved->data_dir, data);
    EXPECT_EQ(saved->backup_dir, backups);
    EXPECT_TRUE(std::regex_match(saved->superuser_password, std::regex("^[0-9a-f]{32}$")));
    EXPECT_EQ(saved->backup_hour, 3);
    EXPECT_EQ(saved->keep, 14u);
    EXPECT_EQ(app.copy_settings(), saved);

    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    EXPECT_TRUE(logs_in("tarvik_pos", kPosPassword, "pos"));
    EXPECT_TRUE(logs_in("postgres", saved->superuser_password, "postgres"));
    EXPECT_FALSE(logs_in("postgres", "not-the-password", "postgres"));
    EXPECT_EQ(read_file(path_from_text(data) / "pg_hba.conf"), pg_hba_conf_text());
    EXPECT_TRUE(fs::is_directory(path_from_text(backups)));
    EXPECT_EQ(env.firewall_rules(),
              "Tarvik POS DB\tin\tallow\tTCP\t" + std::to_string(port) + "\tLocalSubnet\n");

    bool info = false;
    for (const auto& line : log.lines()) {
        info |= line == "[INFO] installed on port " + std::to_string(port) + " at " + data;
    }
    EXPECT_TRUE(info) << log.text();
}

TEST_F(InstallIntegration, AnUnwritableBackupFolderStopsBeforeAnythingElse) {
    App app(env.pgsql_dir(), settings_path, env.root(), std::nullopt, system_tools());
    write_text(env.root() / "far", "a file where a folder should be");
    auto result = install(app, false);
    ASSERT_FALSE(result);
    ASSERT_EQ(labels(), std::vector<std::string>{"Prepare the backup folder"});
    EXPECT_FALSE(events[0].second.ok());
    EXPECT_TRUE(starts_with(result.error(), "Prepare the backup folder: " + backups + ": "))
        << result.error();
    EXPECT_FALSE(fs::exists(path_from_text(data)));
    EXPECT_FALSE(fs::exists(settings_path));
    EXPECT_FALSE(app.copy_settings());
}

TEST_F(InstallIntegration, AFolderThatHoldsAClusterIsRefused) {
    App app(env.pgsql_dir(), settings_path, env.root(), std::nullopt, system_tools());
    write_text(path_from_text(data) / "PG_VERSION", "15\n");
    auto result = install(app, false);
    ASSERT_FALSE(result);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].second.ok());
    EXPECT_EQ(events[1].second.error(),
              data + " already holds a database. Pick an empty folder, or uninstall first.");
    EXPECT_EQ(result.error(), "Create the database folder: " + events[1].second.error());
    EXPECT_FALSE(fs::exists(path_from_text(data) / "base"));
    EXPECT_FALSE(fs::exists(settings_path));
}

TEST_F(InstallIntegration, AFailingRoleStepLeavesTheOneOffServerRunning) {
    // The role already exists when the step runs: someone made it on the one-off server.
    const std::string password = "fedcba9876543210fedcba9876543210";
    after_step = [&](const std::string& label) {
        if (label == "Start the database once") {
            auto r = env.psql(port, "postgres", password, "postgres", "CREATE ROLE tarvik_pos");
            ASSERT_TRUE(r && r->ok);
        }
    };
    InstallRequest request;
    request.pgsql_dir = env.pgsql_dir();
    request.data_dir = data;
    request.backup_dir = backups;
    request.port = port;
    auto result = run_install_steps(system_tools(), request, password, report());
    ASSERT_FALSE(result);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back().first, "Create the role and the database");
    EXPECT_EQ(result.error(), "Create the role and the database: " + events.back().second.error());
    EXPECT_NE(result.error().find("role \"tarvik_pos\" already exists"), std::string::npos)
        << result.error();
    // The server of step 1 still answers, on the loopback address, and nothing after the
    // failing statement ran.
    auto pos = env.psql(port, "postgres", password, "postgres",
                        "SELECT count(*) FROM pg_database WHERE datname = 'pos'");
    ASSERT_TRUE(pos && pos->ok) << (pos ? tool_failure_text(*pos) : pos.error());
    EXPECT_EQ(trim(pos->out), "0");
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::NotInstalled);
}

TEST_F(InstallIntegration, ASettingsFileThatCannotBeSavedFailsAfterNineGoodSteps) {
    write_text(env.root() / "Tarvik", "a file where the settings folder should be");
    App app(env.pgsql_dir(), settings_path, env.root(), std::nullopt, system_tools());
    auto result = install(app, true);
    ASSERT_FALSE(result);
    ASSERT_EQ(events.size(), 9u);
    expect_all_ok();
    const std::string prefix = path_text(settings_path) + ": ";
    EXPECT_TRUE(starts_with(result.error(), prefix)) << result.error();
    EXPECT_GT(result.error().size(), prefix.size());
    EXPECT_FALSE(app.copy_settings());
    // Everything else is in place and running.
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    EXPECT_TRUE(logs_in("tarvik_pos", kPosPassword, "pos"));
}

} // namespace
