// The port change against a real PostgreSQL 15 installed through the stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <linux/fs.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.hpp"
#include "common/cluster_fixture.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/settings.hpp"
#include "core/install/install.hpp"
#include "core/program/status.hpp"
#include "core/server/port_change.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// The real tools, counted. `refuse_add` makes netsh refuse the next rule for that port,
// once, the way it refuses without elevation; everything else runs for real.
class CountingTools : public ToolRunner {
  public:
    Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           const EnvAdditions& env, ToolTimeLimit time_limit) override {
        ++runs;
        const std::string wanted = "localport=" + std::to_string(refuse_add);
        if (refuse_add != 0 && program == "netsh.exe" && args.size() > 2 && args[2] == "add" &&
            std::find(args.begin(), args.end(), wanted) != args.end()) {
            refuse_add = 0;
            return ToolOutput{"", "The requested operation requires elevation.", false};
        }
        return system_tools().run(program, args, env, time_limit);
    }
    std::atomic<int> runs{0};
    std::atomic<std::uint16_t> refuse_add{0};
};

class PortChangeIntegration : public SandboxedTest {
  protected:
    CountingTools tools;
    std::uint16_t old_port = port;
    std::string data = path_text(env.root() / "pos-db");
    fs::path conf = config_file_path(path_from_text(data), "postgresql.conf");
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
    auto result = change_port(app, app.maintenance, port);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
    EXPECT_TRUE(reaches(port));
    EXPECT_FALSE(reaches(old_port));
    EXPECT_EQ(read_file(conf),
              postgresql_conf_text(port, archive_dir_setting(path_from_text(data))));
    EXPECT_EQ(env.firewall_rules(), rule(port));
    EXPECT_EQ(file_port(), port);
    EXPECT_EQ(app.copy_settings()->port, port);
}

TEST_F(PortChangeIntegration, TheSamePortOrNoInstallRunsNoTool) {
    ASSERT_TRUE(change_port(app, app.maintenance, old_port));
    EXPECT_EQ(tools.runs, 0);
    EXPECT_TRUE(reaches(old_port));

    App empty(env.pgsql_dir(), env.root() / "other" / "dbserver.json", env.root(), std::nullopt,
              tools);
    auto result = change_port(empty, empty.maintenance, other_port());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the server is not installed yet");
    EXPECT_EQ(tools.runs, 0);
}

// A firewall verb run as a person runs it (netsh advfirewall firewall ...); whether it worked.
bool netsh(std::vector<std::string> args) {
    args.insert(args.begin(), {"advfirewall", "firewall"});
    auto r = system_tools().run("netsh.exe", args, {});
    return r && r->ok;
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

// Listens on the port (IPv4 and IPv6), so a server cannot take it.
class PortHolder {
  public:
    explicit PortHolder(std::uint16_t port) {
        int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (v4 >= 0 && ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(v4, 1) == 0) {
            fds_.push_back(v4);
        }
        int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int only = 1;
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = htons(port);
        b.sin6_addr = in6addr_any;
        if (v6 >= 0 && ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) == 0 &&
            ::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 && ::listen(v6, 1) == 0) {
            fds_.push_back(v6);
        } else if (v6 >= 0) {
            ::close(v6);
        }
    }
    ~PortHolder() {
        for (int fd : fds_) {
            ::close(fd);
        }
    }
    bool holds() const { return !fds_.empty(); }

  private:
    std::vector<int> fds_;
};

TEST_F(PortChangeIntegration, AFailureAtAnyStepLeavesTheServerRunningWhereEveryRecordSays) {
    // After each failed change the server answers on the old port, and the page, the
    // settings file, postgresql.conf and the firewall rule all name that port; then a retry
    // moves everything for real.
    const ServiceTiming timing{std::chrono::seconds(10), std::chrono::milliseconds(200)};
    const auto port = other_port();
    const fs::path conf_replacement = replacement_path(conf);
    struct Case {
        std::string name;
        std::function<bool()> arrange; // false: cannot be arranged here
        std::function<void()> undo;
    };
    std::unique_ptr<PortHolder> holder;
    const Case cases[] = {
        {"the service does not stop",
         [&] {
             env.inject_failure("sc-stop", "[SC] ControlService FAILED 1052");
             return true;
         },
         [&] { env.clear_failure("sc-stop"); }},
        {"postgresql.conf cannot be written",
         [&] {
             // An immutable file where the new configuration is written first.
             write_text(conf_replacement, "");
             return set_immutable(conf_replacement, true);
         },
         [&] {
             set_immutable(conf_replacement, false);
             fs::remove(conf_replacement);
         }},
        {"the firewall refuses the rule",
         [&] {
             tools.refuse_add = port;
             return true;
         },
         [] {}},
        {"the settings file cannot be saved", [&] { return set_immutable(settings_path, true); },
         [&] { set_immutable(settings_path, false); }},
        {"another program holds the new port",
         [&] {
             holder = std::make_unique<PortHolder>(port);
             return holder->holds();
         },
         [&] { holder.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.arrange()) {
            c.undo();
            std::cout << "[          ] skipped: " << c.name << " cannot be arranged here\n";
            continue;
        }
        auto result = change_port(app, app.maintenance, port, timing);
        c.undo();
        ASSERT_FALSE(result);
        if (c.name == "another program holds the new port") {
            // Refused before anything is touched, in the install's words.
            EXPECT_TRUE(starts_with(result.error(), "Port " + std::to_string(port) +
                                                        " is already in use by another program"))
                << result.error();
        } else {
            EXPECT_TRUE(ends_with(result.error(),
                                  "\nThe server stays on port " + std::to_string(old_port) + "."))
                << result.error();
        }
        EXPECT_EQ(query_service_state(system_tools()), ServiceState::Running);
        EXPECT_TRUE(reaches(old_port));
        EXPECT_EQ(status_snapshot(app).port, old_port);
        EXPECT_EQ(file_port(), old_port);
        EXPECT_EQ(read_file(conf),
                  postgresql_conf_text(old_port, archive_dir_setting(path_from_text(data))));
        EXPECT_EQ(env.firewall_rules(), rule(old_port));
    }

    auto moved = change_port(app, app.maintenance, port, timing);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(reaches(port));
    EXPECT_FALSE(reaches(old_port));
    EXPECT_EQ(status_snapshot(app).port, port);
    EXPECT_EQ(file_port(), port);
    EXPECT_EQ(read_file(conf),
              postgresql_conf_text(port, archive_dir_setting(path_from_text(data))));
    EXPECT_EQ(env.firewall_rules(), rule(port));
}

TEST_F(PortChangeIntegration, AFailedChangePutsTheFirewallBackAsItWas) {
    // A rule a person narrowed to the tills' network, and no rule at all (the install was
    // told not to open the port): after a failed change the firewall is as it was.
    const ServiceTiming timing{std::chrono::seconds(10), std::chrono::milliseconds(200)};
    const auto port = other_port();
    ASSERT_TRUE(netsh({"delete", "rule", "name=Tarvik POS DB"}));
    ASSERT_TRUE(
        netsh({"add", "rule", "name=Tarvik POS DB", "dir=in", "action=allow", "protocol=TCP",
               "localport=" + std::to_string(old_port), "remoteip=192.168.7.0/255.255.255.0"}));
    const std::string narrowed = env.firewall_rules();

    // The rule for the new port is refused after the old one was deleted.
    tools.refuse_add = port;
    auto refused = change_port(app, app.maintenance, port, timing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(env.firewall_rules(), narrowed);
    EXPECT_TRUE(reaches(old_port));

    // The new rule is in place when the server cannot start on the new port.
    ASSERT_TRUE(netsh({"delete", "rule", "name=Tarvik POS DB"}));
    {
        PortHolder holder(port);
        ASSERT_TRUE(holder.holds());
        auto held = change_port(app, app.maintenance, port, timing);
        ASSERT_FALSE(held);
    }
    EXPECT_EQ(env.firewall_rules(), "");
    EXPECT_TRUE(reaches(old_port));
    EXPECT_EQ(file_port(), old_port);
}

TEST_F(PortChangeIntegration, ARuleSetInEveryFieldComesBackWholeOrIsLeftAloneWhenUnread) {
    // A person limited the rule to one profile, one local address, the server's program and
    // more; the change fails after the rule for the new port replaced it.
    const ServiceTiming timing{std::chrono::seconds(10), std::chrono::milliseconds(200)};
    const auto port = other_port();
    ASSERT_TRUE(netsh({"delete", "rule", "name=Tarvik POS DB"}));
    ASSERT_TRUE(netsh({"add", "rule", "name=Tarvik POS DB", "dir=in", "action=allow",
                       "protocol=TCP", "localport=" + std::to_string(old_port),
                       "remoteip=localsubnet", "profile=private", "localip=192.168.1.20",
                       "program=C:\\Program Files\\Tarvik\\pgsql\\bin\\postgres.exe",
                       "remoteport=1024-65535", "enable=no", "edge=deferuser"}));
    const std::string person = env.firewall_rules();
    ASSERT_NE(person.find("\tprivate\t192.168.1.20\t"), std::string::npos) << person;

    tools.refuse_add = port;
    ASSERT_FALSE(change_port(app, app.maintenance, port, timing));
    EXPECT_EQ(env.firewall_rules(), person);

    // netsh that shows nothing this program can read (a translated Windows, here a show that
    // fails): the person's rule is never deleted, only the new port's rule is taken away.
    env.inject_failure("netsh-show", "injected: netsh show");
    {
        PortHolder holder(port);
        ASSERT_TRUE(holder.holds());
        ASSERT_FALSE(change_port(app, app.maintenance, port, timing));
    }
    EXPECT_EQ(env.firewall_rules(), person);
    EXPECT_TRUE(reaches(old_port));

    // A change that works adds the new port's rule beside it and takes away only the rule
    // for the old port.
    ASSERT_TRUE(netsh({"add", "rule", "name=Tarvik POS DB", "dir=in", "action=allow",
                       "protocol=TCP", "localport=6001", "remoteip=10.1.0.0/16"}));
    const std::string other = "Tarvik POS DB\tin\tallow\tTCP\t6001\t10.1.0.0/16\n";
    auto moved = change_port(app, app.maintenance, port, timing);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(env.firewall_rules(), other + rule(port));
    env.clear_failure("netsh-show");
}

} // namespace

TEST_F(PortChangeIntegration, APortAnotherProgramHoldsOnTheLoopbackIsRefusedBeforeAnything) {
    // Another program listens on 127.0.0.1 only: the server could still bind "::" there, and
    // the tills would reach that program. The change is refused in the install's words.
    LoopbackListener other(1);
    ASSERT_TRUE(other.listening());
    const std::uint16_t taken = other.port();

    auto result = change_port(app, app.maintenance, taken);
    other.close();
    ASSERT_FALSE(result);
    EXPECT_TRUE(starts_with(result.error(), "Port " + std::to_string(taken) +
                                                " is already in use by another program ("))
        << result.error();
    EXPECT_TRUE(ends_with(result.error(), ". Choose another port, or stop that program first."));
    EXPECT_EQ(tools.runs, 0); // the service was never stopped, nothing was written
    EXPECT_TRUE(reaches(old_port));
    EXPECT_EQ(status_snapshot(app).port, old_port);
    EXPECT_EQ(file_port(), old_port);
    EXPECT_EQ(read_file(conf),
              postgresql_conf_text(old_port, archive_dir_setting(path_from_text(data))));
}
