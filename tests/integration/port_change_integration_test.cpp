// The port change against a real PostgreSQL 15 installed through the stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/standin_env.hpp"
#include "core/install.hpp"
#include "core/port_change.hpp"
#include "core/server_config.hpp"
#include "core/service.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// The real tools, counted.
class CountingTools : public ToolRunner {
  public:
    Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           const EnvAdditions& env) override {
        ++runs;
        return system_tools().run(program, args, env);
    }
    std::atomic<int> runs{0};
};

class PortChangeIntegration : public ::testing::Test {
  protected:
    StandinEnv env;
    CountingTools tools;
    std::uint16_t old_port = free_port();
    std::string data = path_text(env.root() / "pos-db");
    fs::path conf = config_file_path(path_from_text(data), "postgresql.conf");
    fs::path settings_path = env.root() / "Tarvik" / "dbserver.json";
    App app{env.pgsql_dir(), settings_path, env.root(), std::nullopt, tools};

    void SetUp() override {
        auto installed =
            run_install(app, old_port, data, path_text(env.root() / "backups"), true, nullptr);
        ASSERT_TRUE(installed) << installed.error();
        tools.runs = 0;
    }

    std::uint16_t other_port() const {
        for (;;) {
            auto p = free_port();
            if (p != old_port) {
                return p;
            }
        }
    }
    bool reaches(std::uint16_t port) {
        auto r = env.psql(port, "tarvik_pos", kPosPassword, "pos", "SELECT 1");
        return r && r->ok;
    }
    bool conf_on(std::uint16_t port) const {
        return read_file(conf).find("\nport = " + std::to_string(port) + "\n") != std::string::npos;
    }
    std::string rule(std::uint16_t port) const {
        return "Tarvik POS DB\tin\tallow\tTCP\t" + std::to_string(port) + "\tLocalSubnet\n";
    }
    int file_port() const {
        auto s = load_settings(settings_path);
        return s ? s->port : -1;
    }
};

TEST_F(PortChangeIntegration, MovesTheRunningServerToTheNewPort) {
    const auto port = other_port();
    ASSERT_TRUE(reaches(old_port));
    auto result = change_port(app, port);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    EXPECT_TRUE(reaches(port));
    EXPECT_FALSE(reaches(old_port));
    EXPECT_EQ(read_file(conf), postgresql_conf_text(port));
    EXPECT_EQ(env.firewall_rules(), rule(port));
    EXPECT_EQ(file_port(), port);
    EXPECT_EQ(app.copy_settings()->port, port);
}

TEST_F(PortChangeIntegration, TheSamePortOrNoInstallRunsNoTool) {
    ASSERT_TRUE(change_port(app, old_port));
    EXPECT_EQ(tools.runs, 0);
    EXPECT_TRUE(reaches(old_port));

    App empty(env.pgsql_dir(), env.root() / "other" / "dbserver.json", env.root(), std::nullopt,
              tools);
    auto result = change_port(empty, other_port());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the server is not installed yet");
    EXPECT_EQ(tools.runs, 0);
}

TEST_F(PortChangeIntegration, AConfigurationThatCannotBeWrittenLeavesTheServiceStopped) {
    const std::string rules = env.firewall_rules();
    const std::string settings = read_file(settings_path);
    // As root file modes do not keep a file from being written; a folder in its place does.
    fs::remove(conf);
    fs::create_directory(conf);
    auto result = change_port(app, other_port());
    ASSERT_FALSE(result);
    EXPECT_TRUE(starts_with(result.error(), path_text(conf) + ": ")) << result.error();
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Stopped);
    EXPECT_EQ(env.firewall_rules(), rules);
    EXPECT_EQ(read_file(settings_path), settings);
    EXPECT_EQ(app.copy_settings()->port, old_port);
}

TEST_F(PortChangeIntegration, AFailingRuleAddLeavesTheConfigurationMovedAndTheSettingsNot) {
    env.inject_failure("netsh-add", "The requested operation requires elevation (Run as "
                                    "administrator).");
    const auto port = other_port();
    auto result = change_port(app, port);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The requested operation requires elevation (Run as administrator).");
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Stopped);
    EXPECT_TRUE(conf_on(port));
    EXPECT_EQ(env.firewall_rules(), ""); // the old rule went with the delete
    EXPECT_EQ(file_port(), old_port);
    EXPECT_EQ(app.copy_settings()->port, old_port);
}

// Sets or clears the file's immutable flag; false when the file system or the process's
// rights do not allow it.
bool set_immutable(const fs::path& file, bool on) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

TEST_F(PortChangeIntegration, ASettingsFileThatCannotBeSavedKeepsTheOldPortOnDisk) {
    // An immutable file refuses even root, so the old file stays as it was.
    if (!set_immutable(settings_path, true)) {
        GTEST_SKIP() << "the immutable flag is not available here";
    }
    struct Clear {
        fs::path file;
        ~Clear() { set_immutable(file, false); }
    } clear{settings_path};
    const auto port = other_port();
    auto result = change_port(app, port);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Operation not permitted (os error 1)"); // no path before it
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Stopped);
    EXPECT_TRUE(conf_on(port));
    EXPECT_EQ(env.firewall_rules(), rule(port));
    EXPECT_EQ(app.copy_settings()->port, port);
    EXPECT_EQ(file_port(), old_port);
}

} // namespace
