#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/test_support.hpp"
#include "core/text.hpp"
#include "core/windows_integration.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

void set_env(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : ""); // an empty value removes the variable
#else
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
}

// Sets or unsets USERNAME for one test and puts the old value back.
class UserName {
  public:
    explicit UserName(const char* value) {
        if (const char* old = std::getenv("USERNAME")) {
            old_ = old;
        }
        set_env("USERNAME", value);
    }
    ~UserName() { set_env("USERNAME", old_ ? old_->c_str() : nullptr); }

  private:
    std::optional<std::string> old_;
};

const std::vector<std::string> kDelete = {"advfirewall", "firewall", "delete", "rule",
                                          "name=Tarvik POS DB"};

} // namespace

TEST(WindowsIntegration, RegisterServiceRunsPgCtlAndPassesOnItsRefusal) {
    ScriptedTools tools;
    tools.on("pg_ctl.exe", output(""));
    tools.on("pg_ctl.exe",
             output("", "pg_ctl: service \"TarvikPosDb\" already registered\n", false));
    ASSERT_TRUE(register_service(tools, "/opt/pgsql", "/srv/pos db"));
    auto again = register_service(tools, "/opt/pgsql", "/srv/pos db");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "pg_ctl: service \"TarvikPosDb\" already registered");
    auto call = tools.calls().at(0);
    EXPECT_EQ(call.program, path_text(pg_tool_path("/opt/pgsql", "pg_ctl.exe")));
    EXPECT_EQ(call.args, (std::vector<std::string>{"register", "-N", "TarvikPosDb", "-D",
                                                   "/srv/pos db", "-S", "auto"}));
    EXPECT_TRUE(call.env.empty());

    ScriptedTools absent;
    auto r = register_service(absent, "/opt/pgsql", "/srv/pos-db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not run " + call.program + ": not scripted");
}

TEST(WindowsIntegration, GrantWithoutUserNameDoesNothing) {
    UserName unset(nullptr);
    LogCapture log;
    ScriptedTools tools;
    tools.on("icacls.exe", output(""));
    grant_folder_access(tools, "/srv/pos-db");
#ifdef _WIN32
    // Windows names the token's own SID, which USERNAME does not change.
    ASSERT_EQ(tools.calls().size(), 1u);
    EXPECT_TRUE(starts_with(tools.calls()[0].args.at(2), "*S-1-5-")) << tools.calls()[0].args[2];
#else
    EXPECT_TRUE(tools.calls().empty());
#endif
    EXPECT_EQ(log.text(), "");
}

TEST(WindowsIntegration, GrantGivesTheUserFullInheritedControl) {
    UserName user("kassa");
    LogCapture log;
    ScriptedTools tools;
    tools.on("icacls.exe", output(""));
    tools.on("icacls.exe",
             output("Successfully processed 0 files; Failed processing 1 files\n",
                    "kassa: No mapping between account names and security IDs was done.\n", false));
    grant_folder_access(tools, "/srv/pos db");
#ifdef _WIN32
    const std::string account = platform::folder_grant_account().value_or("?");
    EXPECT_TRUE(starts_with(account, "*S-1-5-")) << account;
#else
    const std::string account = "kassa";
#endif
    ASSERT_EQ(tools.calls().size(), 1u);
    EXPECT_EQ(tools.calls()[0].program, "icacls.exe");
    EXPECT_EQ(tools.calls()[0].args,
              (std::vector<std::string>{"/srv/pos db", "/grant", account + ":(OI)(CI)F", "/Q"}));
    EXPECT_EQ(log.text(), "");

    grant_folder_access(tools, "/srv/pos db");
    // One record: the message runs over two lines.
    EXPECT_EQ(log.text().substr(9), "[WARN] icacls said: kassa: No mapping between account names "
                                    "and security IDs was done.\n"
                                    "Successfully processed 0 files; Failed processing 1 files\n");
}

TEST(WindowsIntegration, GrantWithIcaclsMissingFromThePathOnlyWarns) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows finds icacls.exe in its system folder whatever PATH holds";
#endif
    UserName user("kassa");
    LogCapture log;
    TempDir empty;
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    set_env("PATH", path_text(empty.path()).c_str());
    grant_folder_access(system_tools(), empty.path());
    set_env("PATH", saved.c_str());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts_with(lines[0], "[WARN] icacls could not run: could not run icacls.exe: "))
        << lines[0];
}

TEST(WindowsIntegration, FirewallDeletesThenAddsOneRule) {
    EXPECT_EQ(firewall_delete_args(), kDelete);
    EXPECT_EQ(firewall_add_args(7432),
              (std::vector<std::string>{"advfirewall", "firewall", "add", "rule",
                                        "name=Tarvik POS DB", "dir=in", "action=allow",
                                        "protocol=TCP", "localport=7432", "remoteip=localsubnet"}));
    // A shop that widened the tills' network gets its range in the rule instead.
    EXPECT_EQ(firewall_add_args(7432, "10.20.0.0/16").back(), "remoteip=10.20.0.0/16");
    ScriptedTools tools;
    tools.on("netsh.exe", [](const ToolCall& call) -> Result<ToolOutput> {
        if (call.args[2] == "delete") {
            return fail("could not run netsh.exe: gone for a moment");
        }
        return output("Ok.\n\n");
    });
    ASSERT_TRUE(open_firewall_port(tools, 1));
    ASSERT_TRUE(open_firewall_port(tools, 65535));
    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].args, kDelete);
    EXPECT_EQ(calls[1].args.end()[-2], "localport=1");
    EXPECT_EQ(calls[2].args, kDelete);
    EXPECT_EQ(calls[3].args.end()[-2], "localport=65535");
    for (const auto& c : calls) {
        EXPECT_EQ(c.program, "netsh.exe");
        EXPECT_TRUE(c.env.empty());
    }
}

TEST(WindowsIntegration, FirewallReportsAFailedAdd) {
    ScriptedTools tools;
    tools.on("netsh.exe", [](const ToolCall& call) -> Result<ToolOutput> {
        if (call.args[2] == "delete") {
            return output("\nNo rules match the specified criteria.\n\n", "", false);
        }
        return output("The requested operation requires elevation (Run as administrator).\n\n", "",
                      false);
    });
    auto r = open_firewall_port(tools, 5432);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The requested operation requires elevation (Run as administrator).");

    ScriptedTools absent;
    auto s = open_firewall_port(absent, 5432);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "could not run netsh.exe: not scripted");
    EXPECT_EQ(absent.count("netsh.exe"), 2u);
}
