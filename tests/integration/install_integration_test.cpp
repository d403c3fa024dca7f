// The install sequence against a real PostgreSQL 15, driven through the stand-ins for
// sc.exe, netsh.exe, icacls.exe and the pgsql tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/common/settings.hpp"
#include "core/install/install.hpp"
#include "core/protection/protection.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

class InstallIntegration : public SandboxedTest {
  protected:
    std::string data = path_text(env.root() / "shop" / "pos db");
    std::string backups = path_text(env.root() / "far" / "backups");
    std::vector<std::pair<std::string, Status>> events;
    // Runs after each step is reported, with its label.
    std::function<void(const std::string&)> after_step;

    // The outcome is stored before the hook runs, so a hook can already find its own step in
    // events. Both run inside run_install, before it goes on. The callback holds this fixture's
    // pointer and must not outlive it.
    InstallReport report() {
        return [this](int step, const Status& outcome) {
            events.emplace_back(std::string(install_step_label(step)), outcome);
            if (after_step) {
                after_step(events.back().first);
            }
        };
    }

    Status install(Environment& app, bool firewall) {
        return run_install(app, port, data, backups, firewall, report());
    }

    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            out.push_back(e.first);
        }
        return out;
    }

    // Passes on an empty list too, so callers check the result of the install beside it.
    void expect_all_ok() const {
        for (const auto& [label, outcome] : events) {
            EXPECT_TRUE(outcome.ok()) << label << ": " << outcome.error();
        }
    }

    // True needs a psql run that ended well and a server that names the same user. A refused
    // password and a server that does not answer both give false.
    bool logs_in(const std::string& user, const std::string& password, const std::string& db) {
        auto r = env.psql(port, user, password, db, "SELECT current_user");
        return r && r->ok && trim(r->out) == user;
    }
};

TEST_F(InstallIntegration, InstallsARunningServerTheTillsCanReach) {
    LogCapture log;
    Environment app(env.pgsql_dir(), settings_path, env.root(), std::nullopt, system_tools());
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
    // The service comes back by itself, and the first base backup is asked for at once.
    auto failure = run_tool("sc.exe", {"qfailure", std::string(kServiceName)});
    ASSERT_TRUE(failure) << failure.error();
    EXPECT_NE(failure->out.find("RESTART -- Delay = 10000 milliseconds."), std::string::npos)
        << failure->out;
    EXPECT_NE(failure->out.find("RESTART -- Delay = 60000 milliseconds."), std::string::npos);
    EXPECT_TRUE(protection_needs_fresh_base(settings_path.parent_path()));

    bool info = false;
    for (const auto& line : log.lines()) {
        info |= line == "[INFO] installed on port " + std::to_string(port) + " at " + data;
    }
    EXPECT_TRUE(info) << log.text();
}

namespace {

// Every command line seen while it runs of the processes whose environment holds `mark`
// (this test's processes and what they start, even detached), sampled as fast as /proc can
// be read: each argument of a process becomes one line.
class CommandLineWatch {
  public:
    explicit CommandLineWatch(std::string mark)
        : mark_(std::move(mark)), thread_([this] { watch(); }) {}
    ~CommandLineWatch() { stop(); }
    std::set<std::string> stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return seen_;
    }

  private:
    void watch() {
        while (!done_) {
            std::error_code ec;
            for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
                 it.increment(ec)) {
                std::string line = read_all(it->path() / "cmdline");
                if (!line.empty() &&
                    read_all(it->path() / "environ").find(mark_) != std::string::npos) {
                    std::replace(line.begin(), line.end(), '\0', '\n');
                    seen_.insert(line);
                }
            }
        }
    }
    // A process that ends while it is read leaves an error (ESRCH) behind: nothing, then.
    static std::string read_all(const fs::path& file) {
        std::string bytes;
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return bytes;
        }
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return bytes;
    }
    std::string mark_;
    std::atomic<bool> done_{false};
    std::set<std::string> seen_;
    std::thread thread_;
};

} // namespace

TEST_F(InstallIntegration, NoPasswordIsOnTheCommandLineOfAnyProcessDuringAnInstall) {
    Environment app(env.pgsql_dir(), settings_path, env.root(), std::nullopt, system_tools());
    CommandLineWatch watch("TARVIK_STANDIN_DIR=" + path_text(env.state_dir()) +
                           std::string(1, '\0'));
    auto result = install(app, true);
    auto seen = watch.stop();
    ASSERT_TRUE(result) << result.error();
    auto saved = load_settings(settings_path);
    ASSERT_TRUE(saved);
    bool saw_psql = false;
    for (const auto& line : seen) {
        saw_psql |= line.find("psql") != std::string::npos &&
                    line.find(std::to_string(port)) != std::string::npos;
        EXPECT_EQ(line.find(saved->superuser_password), std::string::npos) << line;
        EXPECT_EQ(line.find(saved->pos_password), std::string::npos) << line;
    }
    // The watch was quick enough to see the install's own psql run.
    EXPECT_TRUE(saw_psql) << seen.size() << " command lines seen";
}

TEST_F(InstallIntegration, AnUnwritableBackupFolderStopsBeforeAnythingElse) {
    Environment app(env.pgsql_dir(), settings_path, env.root(), std::nullopt, system_tools());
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
    Environment app(env.pgsql_dir(), settings_path, env.root(), std::nullopt, system_tools());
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

TEST_F(InstallIntegration, AFailedLateStepTakesBackWhatTheRunMadeAndTheSameAnswersSucceed) {
    // Each attempt fails one step later than the one before, with the same answers; every
    // failure leaves nothing of the attempt behind (no server on the port, no service, no
    // rule, no folders it made) and nothing that was there before is touched.
    write_text(env.root() / "shop" / "till-list.txt", "there before");
    write_text(env.root() / "far" / "old-backup.txt", "there before");
    Environment app(env.pgsql_dir(), settings_path, env.root(), std::nullopt, system_tools());
    struct Case {
        std::string failing; // the stand-in switch, or "settings" for the settings file
        std::size_t events;  // steps reported (the last one failed, unless all nine passed)
    };
    const Case cases[] = {
        {"psql-run", 4}, {"pg_ctl-register", 7}, {"sc-start", 8}, {"netsh-add", 9}, {"settings", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        events.clear();
        if (c.failing == "settings") {
            write_text(env.root() / "Tarvik", "a file where the settings folder should be");
        } else {
            env.inject_failure(c.failing, "injected: " + c.failing);
        }
        auto result = install(app, true);
        env.clear_failure(c.failing);
        fs::remove(env.root() / "Tarvik");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().find("could not take everything back"), std::string::npos)
            << result.error();
        ASSERT_EQ(events.size(), c.events);
        EXPECT_FALSE(app.copy_settings());
        EXPECT_FALSE(fs::exists(settings_path));
        EXPECT_EQ(query_service_state(system_tools()), ServiceState::NotInstalled);
        EXPECT_EQ(env.firewall_rules(), "");
        auto nobody = env.psql(port, "postgres", "any", "postgres", "SELECT 1");
        ASSERT_TRUE(nobody);
        EXPECT_NE(nobody->err.find("Connection refused"), std::string::npos) << nobody->err;
        EXPECT_EQ(folder_names(env.root() / "shop"), std::vector<std::string>{"till-list.txt"});
        EXPECT_EQ(folder_names(env.root() / "far"), std::vector<std::string>{"old-backup.txt"});
    }

    events.clear();
    auto result = install(app, true);
    ASSERT_TRUE(result) << result.error();
    expect_all_ok();
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    EXPECT_TRUE(logs_in("tarvik_pos", kPosPassword, "pos"));
    EXPECT_EQ(load_settings(settings_path), app.copy_settings());
}

TEST_F(InstallIntegration, AFailedInstallPutsBackTheRuleAndTheAccessListThatWereThere) {
    // A data folder made empty by hand with an access entry of its own, and a firewall rule a
    // person narrowed to another port and network; the install fails after the access grant
    // and after the rule was replaced, and both come back as they were.
    struct UserName {
        const char* old = std::getenv("USERNAME");
        std::string saved = old ? old : "";
        UserName() { set_env("USERNAME", "nobody"); }
        ~UserName() { old ? set_env("USERNAME", saved) : unset_env("USERNAME"); }
    } user;
    auto acl = [this] {
        auto r = system_tools().run("getfacl", {"-cEn", data}, {});
        return r && r->ok ? r->out : std::string("getfacl failed");
    };
    // The stand-in keeps the record of a grant on a folder the undo removed; on Windows
    // the grant goes with the folder.
    auto grants = [this] {
        std::string kept;
        const std::string all = read_file(env.state_dir() / "acl-grants.tsv");
        for (auto line : split_lines(all)) {
            std::string text(line);
            if (fs::exists(path_from_text(text.substr(0, text.find('\t'))))) {
                kept += text + "\n";
            }
        }
        return kept;
    };
    fs::create_directories(path_from_text(data));
    auto run = [](const std::string& tool, std::vector<std::string> args) {
        auto r = system_tools().run(tool, args, {});
        ASSERT_TRUE(r && r->ok) << tool;
    };
    run("icacls.exe", {data, "/grant", "daemon:RX"});
    run("netsh.exe",
        {"advfirewall", "firewall", "add", "rule", "name=Tarvik POS DB", "dir=in", "action=allow",
         "protocol=TCP", "localport=5999", "remoteip=10.20.0.0/255.255.0.0"});
    const std::string rules_before = env.firewall_rules();
    const std::string acl_before = acl();
    const std::string grants_before = grants();
    ASSERT_NE(acl_before.find("user:1:r-x"), std::string::npos) << acl_before;

    Environment app(env.pgsql_dir(), settings_path, env.root(), std::nullopt, system_tools());
    // "unread": netsh shows nothing this program can read (a translated Windows): the rule
    // there is left alone and only the install's own rule goes again.
    for (const std::string failing : {"netsh-add", "settings", "unread"}) {
        SCOPED_TRACE(failing);
        events.clear();
        if (failing == "settings" || failing == "unread") {
            write_text(env.root() / "Tarvik", "a file where the settings folder should be");
            if (failing == "unread") {
                env.inject_failure("netsh-show", "injected: netsh show");
            }
        } else {
            env.inject_failure(failing, "injected: " + failing);
            // The add that puts the old rule back is not refused.
            after_step = [&](const std::string& label) {
                if (label == "Open the port in Windows Firewall") {
                    env.clear_failure(failing);
                }
            };
        }
        auto result = install(app, true);
        after_step = nullptr;
        env.clear_failure("netsh-show");
        ASSERT_FALSE(result);
        fs::remove(env.root() / "Tarvik");
        EXPECT_EQ(result.error().find("could not take everything back"), std::string::npos)
            << result.error();
        EXPECT_EQ(events.size(), 9u);
        EXPECT_EQ(env.firewall_rules(), rules_before);
        EXPECT_EQ(acl(), acl_before);
        EXPECT_EQ(grants(), grants_before);
        EXPECT_TRUE(folder_names(path_from_text(data)).empty());
    }

    events.clear();
    auto result = install(app, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(env.firewall_rules(),
              "Tarvik POS DB\tin\tallow\tTCP\t" + std::to_string(port) + "\tLocalSubnet\n");
    EXPECT_NE(grants().find("\tnobody\t(OI)(CI)F\n"), std::string::npos) << grants();
}

} // namespace
