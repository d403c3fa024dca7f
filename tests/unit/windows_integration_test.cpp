/*
 * Checks the commands that tie the server into Windows: pg_ctl.exe to register the service,
 * icacls.exe to grant access to a folder, and netsh.exe for the firewall rule. Scripted replies
 * stand in for these programs, except in one test that uses the real runner with an empty PATH.
 * For the firewall the tests follow a full circle: rules are read from netsh's text, turned back
 * into add arguments, and restored after a change. Opening a port and restoring rules treat a
 * failed delete differently: the first goes on to add its rule, the second stops.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/server/windows_integration.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {} // namespace

namespace tarvik {
// googletest finds this by argument-dependent lookup, so it has to be in the namespace of
// FirewallRule. Without it a failed comparison would not show the rules field by field.
void PrintTo(const FirewallRule& r, std::ostream* os) {
    *os << r.direction << " " << r.action << " " << r.protocol << " " << r.local_port << " "
        << r.remote_ip << " " << r.enabled << " " << r.profiles << " " << r.local_ip << " "
        << r.remote_port << " " << r.edge << " " << r.program;
}
} // namespace tarvik

namespace {

// A null value removes the variable, which is how a test makes one missing instead of empty.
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
    // The old value is copied before the change, because the pointer from getenv may not survive
    // it. A variable that was not set leaves old_ empty.
    explicit UserName(const char* value) {
        if (const char* old = std::getenv("USERNAME")) {
            old_ = old;
        }
        set_env("USERNAME", value);
    }
    // With no old value the null pointer makes set_env remove the variable again.
    ~UserName() { set_env("USERNAME", old_ ? old_->c_str() : nullptr); }

  private:
    std::optional<std::string> old_;
};

// The rule is named without a port, so the delete also takes a rule left over from an earlier
// port.
const std::vector<std::string> kDelete = {"advfirewall", "firewall", "delete", "rule",
                                          "name=Tarvik POS DB"};

} // namespace

TEST(WindowsIntegration, RegisterServiceRunsPgCtlAndPassesOnItsRefusal) {
    ScriptedTools tools;
    // The two replies are used up in order: the first registration succeeds, the second is
    // refused.
    tools.on("pg_ctl.exe", output(""));
    tools.on("pg_ctl.exe",
             output("", "pg_ctl: service \"TarvikPosDb\" already registered\n", false));
    ASSERT_TRUE(register_service(tools, "/opt/pgsql", "/srv/pos db"));
    auto again = register_service(tools, "/opt/pgsql", "/srv/pos db");
    ASSERT_FALSE(again);
    // The message is pg_ctl's own text without its final line break.
    EXPECT_EQ(again.error(), "pg_ctl: service \"TarvikPosDb\" already registered");
    auto call = tools.calls().at(0);
    EXPECT_EQ(call.program, path_text(pg_tool_path("/opt/pgsql", "pg_ctl.exe")));
    // The path with a blank is one argument and has no quotes of its own; quoting belongs to the
    // step that builds the command line.
    EXPECT_EQ(call.args, (std::vector<std::string>{"register", "-N", "TarvikPosDb", "-D",
                                                   "/srv/pos db", "-S", "auto"}));
    EXPECT_TRUE(call.env.empty());

    // With nothing scripted the program cannot be run at all, and this error names the full path
    // instead of quoting a refusal.
    ScriptedTools absent;
    auto r = register_service(absent, "/opt/pgsql", "/srv/pos-db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not run " + call.program + ": not scripted");
}

TEST(WindowsIntegration, GrantWithoutUserNameDoesNothing) {
    // USERNAME is removed, not emptied, and comes back when this object goes at the end of the
    // test.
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
    // Having no user name is not treated as a problem, so not even a warning is written.
    EXPECT_EQ(log.text(), "");
}

TEST(WindowsIntegration, GrantGivesTheUserFullInheritedControl) {
    UserName user("kassa");
    LogCapture log;
    ScriptedTools tools;
    // The first grant gets this success and the second gets the failure below, so one test covers
    // a silent log and a warning.
    tools.on("icacls.exe", output(""));
    tools.on("icacls.exe",
             output("Successfully processed 0 files; Failed processing 1 files\n",
                    "kassa: No mapping between account names and security IDs was done.\n", false));
    grant_folder_access(tools, "/srv/pos db");
#ifdef _WIN32
    // The star tells icacls that a SID follows and not a name. If no account can be found, "?"
    // makes the next check fail with a readable text.
    const std::string account = platform::folder_grant_account().value_or("?");
    EXPECT_TRUE(starts_with(account, "*S-1-5-")) << account;
#else
    const std::string account = "kassa";
#endif
    ASSERT_EQ(tools.calls().size(), 1u);
    EXPECT_EQ(tools.calls()[0].program, "icacls.exe");
    // (OI) and (CI) pass the right on to files and folders inside, and F is full control. Without
    // the two flags the grant would cover the folder alone.
    EXPECT_EQ(tools.calls()[0].args,
              (std::vector<std::string>{"/srv/pos db", "/grant", account + ":(OI)(CI)F", "/Q"}));
    EXPECT_EQ(log.text(), "");

    grant_folder_access(tools, "/srv/pos db");
    // One record, one line: the message's line break is written as an escape.
    EXPECT_EQ(log.text().substr(9), "[WARN] icacls said: kassa: No mapping between account names "
                                    "and security IDs was done.\\n"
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
    // An empty folder as the whole PATH leaves no icacls.exe to be found, so the real runner fails
    // to start it.
    set_env("PATH", path_text(empty.path()).c_str());
    grant_folder_access(system_tools(), empty.path());
    // PATH is put back before the first ASSERT, so a failing check cannot leave later tests with
    // the empty folder.
    set_env("PATH", saved.c_str());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts_with(lines[0], "[WARN] icacls could not run: could not run icacls.exe: "))
        << lines[0];
}

TEST(WindowsIntegration, FirewallDeletesThenAddsOneRule) {
    EXPECT_EQ(firewall_delete_args(), kDelete);
    // remoteip comes last and localport just before it; the checks below rely on these places
    // through back() and end()[-2].
    EXPECT_EQ(firewall_add_args(7432),
              (std::vector<std::string>{"advfirewall", "firewall", "add", "rule",
                                        "name=Tarvik POS DB", "dir=in", "action=allow",
                                        "protocol=TCP", "localport=7432", "remoteip=localsubnet"}));
    // A shop that widened the tills' network gets its range in the rule instead.
    EXPECT_EQ(firewall_add_args(7432, "10.20.0.0/16").back(), "remoteip=10.20.0.0/16");
    ScriptedTools tools;
    // Each delete fails to run and each add succeeds, so opening a port must not depend on the
    // delete.
    tools.on("netsh.exe", [](const ToolCall& call) -> Result<ToolOutput> {
        if (call.args[2] == "delete") {
            return fail("could not run netsh.exe: gone for a moment");
        }
        return output("Ok.\n\n");
    });
    // 1 and 65535 are the lowest and highest usable TCP ports, and both must reach the rule
    // unchanged.
    ASSERT_TRUE(open_firewall_port(tools, 1));
    ASSERT_TRUE(open_firewall_port(tools, 65535));
    auto calls = tools.calls();
    // Two calls for each port, a delete and then an add. In the other order the delete, which goes
    // by name, would remove the new rule too.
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
    // netsh reports a delete without a match as a failure, which is normal on a first run. Only
    // the refused add may decide the result.
    tools.on("netsh.exe", [](const ToolCall& call) -> Result<ToolOutput> {
        if (call.args[2] == "delete") {
            return output("\nNo rules match the specified criteria.\n\n", "", false);
        }
        return output("The requested operation requires elevation (Run as administrator).\n\n", "",
                      false);
    });
    auto r = open_firewall_port(tools, 5432);
    ASSERT_FALSE(r);
    // The error stream is empty here, so the reason is taken from the output, without its line
    // breaks.
    EXPECT_EQ(r.error(), "The requested operation requires elevation (Run as administrator).");

    ScriptedTools absent;
    auto s = open_firewall_port(absent, 5432);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "could not run netsh.exe: not scripted");
    // The add is still tried after a delete that could not run, and the error returned is the one
    // from the add.
    EXPECT_EQ(absent.count("netsh.exe"), 2u);
}

TEST(WindowsIntegration, FirewallRulesAreReadBackInNetshsOwnWords) {
    const std::string one = netsh_shown_rules({"7432"}).out;
    const std::string two =
        netsh_shown_rules({"7432", "6000-6002,7000"}, "10.20.0.0/255.255.0.0,192.168.1.7").out;
    // Only these two fields are set; the others keep the defaults of FirewallRule, which must
    // match what netsh shows for the plain rule.
    FirewallRule ours;
    ours.local_port = "7432";
    ours.remote_ip = "localsubnet";
    FirewallRule narrowed;
    narrowed.local_port = "6000-6002,7000";
    narrowed.remote_ip = "10.20.0.0/255.255.0.0,192.168.1.7";
    // The second shown text holds two rules with the same remote addresses, so this copy differs
    // from narrowed in its port alone.
    FirewallRule narrowed_ours = narrowed;
    narrowed_ours.local_port = "7432";
    // Works on a copy, so one shown text can serve several cases. The searched words must occur in
    // it: otherwise find gives npos and replace throws.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The text for this rule has no port lines, so the fields it does not mention must keep their
    // defaults.
    FirewallRule any_protocol;
    any_protocol.direction = "out";
    any_protocol.action = "block";
    any_protocol.protocol = "any";
    const std::string any_text = "\r\nRule Name:                            Tarvik POS DB\r\n" +
                                 std::string(70, '-') +
                                 "\r\nEnabled:                              Yes\r\n"
                                 "Direction:                            Out\r\n"
                                 "RemoteIP:                             Any\r\n"
                                 "Protocol:                             Any\r\n"
                                 "Action:                               Block\r\nOk.\r\n";
    // A rule a person set in every field netsh shows, verbose (which adds the program).
    const std::string all_text = "\r\nRule Name:                            Tarvik POS DB\r\n" +
                                 std::string(70, '-') +
                                 "\r\nDescription:                          \r\n"
                                 "Enabled:                              No\r\n"
                                 "Direction:                            In\r\n"
                                 "Profiles:                             Private\r\n"
                                 "Grouping:                             \r\n"
                                 "LocalIP:                              192.168.1.20\r\n"
                                 "RemoteIP:                             LocalSubnet\r\n"
                                 "Protocol:                             TCP\r\n"
                                 "LocalPort:                            7432\r\n"
                                 "RemotePort:                           1024-65535\r\n"
                                 "Edge traversal:                       Defer to user\r\n"
                                 "Program:                              C:\\Program Files\\Tarvik "
                                 "DB Server\\pgsql\\bin\\postgres.exe\r\n"
                                 "InterfaceTypes:                       Any\r\n"
                                 "Security:                             NotRequired\r\n"
                                 "Rule source:                          Local Setting\r\n"
                                 "Action:                               Allow\r\nOk.\r\n";
    // netsh's words become the ones its add command takes: "No" turns into "no" and "Defer to
    // user" into "deferuser". The program path keeps its letter case.
    FirewallRule all = ours;
    all.enabled = "no";
    all.profiles = "private";
    all.local_ip = "192.168.1.20";
    all.remote_port = "1024-65535";
    all.edge = "deferuser";
    all.program = "C:\\Program Files\\Tarvik DB Server\\pgsql\\bin\\postgres.exe";
    struct Case {
        std::string name;
        std::string shown;
        // Two results must not be mixed up: an empty list means that there is no rule, while no
        // value means that the text could not be understood.
        std::optional<std::vector<FirewallRule>> rules;
    };
    // One word that is not recognised gives up the whole reading. A partly read rule would
    // otherwise be put back with default values in place of what the user had set.
    const Case cases[] = {
        {"every field set by hand", all_text, std::vector<FirewallRule>{all}},
        {"a translated profile", replaced(all_text, "Private", "Privat"), std::nullopt},
        {"a translated edge traversal", replaced(all_text, "Defer to user", "Benutzer"),
         std::nullopt},
        {"one rule", one, std::vector<FirewallRule>{ours}},
        {"two rules narrowed by hand", two, std::vector<FirewallRule>{narrowed_ours, narrowed}},
        {"no rule", netsh_shown_rules({}).out, std::vector<FirewallRule>{}},
        {"another protocol and direction", any_text, std::vector<FirewallRule>{any_protocol}},
        // Words this program cannot give back as they were: the rule is not guessed at.
        {"translated labels", replaced(one, "Direction:", "Richtung:"), std::nullopt},
        {"translated values", replaced(one, "Allow", "Zulassen"), std::nullopt},
        {"a port keyword", replaced(one, " 7432", " RPC"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_firewall_rules(c.shown), c.rules);
    }
    // ... and it is added again with every one of them.
    EXPECT_EQ(firewall_rule_add_args(all),
              (std::vector<std::string>{
                  "advfirewall", "firewall", "add", "rule", "name=Tarvik POS DB", "dir=in",
                  "action=allow", "protocol=TCP", "localport=7432", "remoteport=1024-65535",
                  "remoteip=localsubnet", "localip=192.168.1.20", "enable=no", "profile=private",
                  "edge=deferuser", "program=" + all.program}));
}

TEST(WindowsIntegration, FirewallRulesArePutBackExactlyAsTheyWere) {
    // netsh holds rules; show, delete and add act on them as the real one does.
    struct Netsh {
        std::vector<std::vector<std::string>> rules; // the add arguments after "rule"
        // Switched on near the end of the test, to imitate netsh refusing to delete without
        // elevation.
        bool refuse_delete = false;
    };
    // Shared, because the callback keeps its own pointer: the test can look at the rules and
    // change the flag while the scripted tool uses the same object.
    auto netsh = std::make_shared<Netsh>();
    ScriptedTools tools;
    tools.on("netsh.exe", [netsh](const ToolCall& call) -> Result<ToolOutput> {
        if (call.args[2] == "show") {
            std::vector<std::string> ports;
            for (const auto& r : netsh->rules) {
                // Index 4 is localport in both kinds of add: name, dir, action and protocol come
                // before it. "localport=7432" gives "7432".
                ports.push_back(r[4].substr(std::string("localport=").size()));
            }
            // Only the ports are passed on, so a shown rule has the helper's usual values in its
            // other fields.
            return netsh_shown_rules(ports);
        }
        if (call.args[2] == "delete") {
            if (netsh->refuse_delete) {
                return output("The requested operation requires elevation.", "", false);
            }
            // Remembered before the list is emptied, since the answer depends on whether there was
            // anything to delete.
            bool any = !netsh->rules.empty();
            netsh->rules.clear();
            return any ? output("Deleted 1 rule(s).\nOk.\n")
                       : output("\nNo rules match the specified criteria.\n\n", "", false);
        }
        // Skips the four words "advfirewall firewall add rule" and stores the rest, beginning with
        // the name.
        netsh->rules.emplace_back(call.args.begin() + 4, call.args.end());
        return output("Ok.\n");
    });

    auto before = read_firewall_rules(tools);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->empty());

    // The second call replaces the first rule, so a single rule for 7433 is left when the empty
    // list is restored.
    ASSERT_TRUE(open_firewall_port(tools, 7432));
    ASSERT_TRUE(open_firewall_port(tools, 7433));
    // Restoring an empty list still has to delete: the state before was "no rule", so nothing is
    // added afterwards.
    ASSERT_TRUE(restore_firewall_rules(tools, *before));
    EXPECT_TRUE(netsh->rules.empty());

    ASSERT_TRUE(open_firewall_port(tools, 7432));
    auto one = read_firewall_rules(tools);
    ASSERT_TRUE(one);
    // The port moves to 7433 after the reading, so the restore has a change to undo and cannot
    // pass by doing nothing.
    ASSERT_TRUE(open_firewall_port(tools, 7433));
    ASSERT_TRUE(restore_firewall_rules(tools, *one));
    // Port 7432 is back as the only rule. It has eleven arguments where opening the port gave six,
    // because it is rebuilt from the values read.
    EXPECT_EQ(netsh->rules,
              (std::vector<std::vector<std::string>>{
                  {"name=Tarvik POS DB", "dir=in", "action=allow", "protocol=TCP", "localport=7432",
                   "remoteport=any", "remoteip=localsubnet", "localip=any", "enable=yes",
                   "profile=domain,private,public", "edge=no"}}));

    // A rule that cannot be deleted is not doubled by the one put back.
    netsh->refuse_delete = true;
    // The failed delete ends the restore with netsh's own words. Going on to the add would leave
    // two rules in the list, and the size check below would see it.
    auto refused = restore_firewall_rules(tools, *one);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The requested operation requires elevation.");
    EXPECT_EQ(netsh->rules.size(), 1u);

    // A show netsh could not answer is a failure, not "no rule".
    ScriptedTools broken;
    // The failure comes with a text that is not about missing rules. Taken as an empty list, it
    // would make a later restore delete the user's rules and put none back.
    broken.on("netsh.exe", output("", "The RPC server is unavailable.", false));
    auto unread = read_firewall_rules(broken);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), "The RPC server is unavailable.");
}
