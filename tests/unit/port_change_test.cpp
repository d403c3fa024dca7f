/*
 * Checks how change_port moves a server from port 7432 to 7433 in postgresql.conf, the firewall
 * rules, the settings file, the settings in memory and the service, and how a failed change goes
 * back. A World fakes the machine: its scripted sc.exe and netsh.exe update `running` and
 * `rule_ports`, so later queries see what earlier calls did. A test sets the starting state and
 * fills `failing` first, then calls change_port, then compares the recorded calls and the state
 * left behind. Both must match, because a right end state reached in a wrong order would still be
 * a fault on a real machine.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "common/contexts.hpp"
#include "common/test_support.hpp"
#include "core/common/settings.hpp"
#include "core/server/port_change.hpp"
#include "core/server/server_config.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

constexpr ServiceTiming kQuick{std::chrono::milliseconds(200), std::chrono::milliseconds(10)};

// An installed server on port 7432 with scripted sc.exe and netsh.exe. `failing` names the
// calls that fail, once each: "sc stop", "sc start", "netsh delete", "netsh add localport=N".
struct World {
    TempDir dir;
    ScriptedTools tools;
    // What "sc query" reports. A test may set it before the change to begin with a stopped
    // service.
    bool running = true;
    std::vector<std::string> failing;
    // The local ports the faked firewall rules open, in the order they were added; the order
    // counts when a test compares the whole list.
    std::vector<std::string> rule_ports = {"7432"};
    bool show_fails = false;
    fs::path settings_path;
    // Declared after `dir` and `tools`, so it is destroyed before the folder and the tools it was
    // built with.
    std::unique_ptr<test::BackupContext> app;

    // An empty `settings_file` means the usual place under `dir`. Another path lets a test choose
    // a place that cannot be written.
    explicit World(bool installed = true, fs::path settings_file = {}) {
        settings_path = settings_file.empty() ? dir / "Tarvik" / "dbserver.json" : settings_file;
        std::optional<Settings> settings;
        if (installed) {
            settings.emplace();
            settings->port = 7432;
            settings->data_dir = path_text(dir / "pos-db");
            settings->superuser_password = "0123456789abcdef0123456789abcdef";
            fs::create_directories(dir / "pos-db");
            EXPECT_TRUE(write_postgresql_conf(dir / "pos-db", 7432, Archiving::On));
            (void)save_settings(*settings, settings_path);
        }
        // The save above may fail without ending the set-up: with a blocked path the context still
        // starts on port 7432 in memory, with no file behind it. When not installed, `settings` is
        // empty here.
        app = std::make_unique<test::BackupContext>(dir / "pgsql", settings_path, dir.path(),
                                                    settings, tools);
        // Each entry of `failing` fails one call.
        auto answer = [this](const std::string& what) -> Result<ToolOutput> {
            // One match is used up and the loop is left at once, so the iterator that erase made
            // invalid is not touched again. With "sc start" listed twice, the first two starts
            // fail and a third would work.
            for (auto it = failing.begin(); it != failing.end(); ++it) {
                if (*it == what) {
                    failing.erase(it);
                    // The tool ran but reported failure, which differs from a Result that holds an
                    // error because the tool could not run. The tests look for this text in
                    // change_port's error.
                    return output("", what + " went wrong", false);
                }
            }
            return output("Ok.");
        };
        // `answer` is copied because it is a local of the constructor, while this handler is
        // called later. `this` is held too, so a World must stay where it was built.
        tools.on("sc.exe", [this, answer](const ToolCall& c) -> Result<ToolOutput> {
            if (c.args[0] == "query") {
                return output(std::string("SERVICE_NAME: TarvikPosDb\n        STATE : ") +
                              (running ? "4  RUNNING\n" : "1  STOPPED\n"));
            }
            auto r = answer("sc " + c.args[0]);
            // A failed call leaves the service as it was. A successful verb other than "start"
            // counts as a stop.
            if (r && r->ok) {
                running = c.args[0] == "start";
            }
            return r;
        });
        // One rule, kept as netsh keeps it.
        tools.on("netsh.exe", [this, answer](const ToolCall& c) -> Result<ToolOutput> {
            if (c.args[2] == "show") {
                if (show_fails) {
                    return output("", "The RPC server is unavailable.", false);
                }
                return netsh_shown_rules(rule_ports);
            }
            // The add's name carries its port, so a test can fail the add for 7433 and let the one
            // for 7432 through. A delete has no port in its name, narrowed or not.
            auto r = answer("netsh " + c.args[2] +
                            (c.args[2] == "add" ? " " + c.args[8] : std::string()));
            if (r && r->ok && c.args[2] == "delete" && c.args.size() > 7) {
                // Narrowed to one port.
                std::erase(rule_ports, c.args[7].substr(std::string("localport=").size()));
            } else if (r && r->ok && c.args[2] == "delete") {
                // A delete without a port takes away the whole list, so going back needs the ports
                // read beforehand.
                rule_ports.clear();
            } else if (r && r->ok) {
                rule_ports.push_back(c.args[8].substr(std::string("localport=").size()));
            }
            return r;
        });
    }

    // "sc stop", "netsh add 7433", ... for every call except queries (sc query, netsh show).
    std::vector<std::string> actions() const {
        // Built from the recorded calls, so calls that failed are listed as well. The names are
        // formed as in `failing`, which lets one spelling serve both lists.
        std::vector<std::string> out;
        for (const auto& c : tools.calls()) {
            auto name = path_text(path_from_text(c.program).filename());
            if (name == "sc.exe" && c.args[0] != "query") {
                out.push_back("sc " + c.args[0]);
            } else if (name == "netsh.exe" && c.args[2] != "show") {
                out.push_back("netsh " + c.args[2] +
                              (c.args[2] == "add" ? " " + c.args[8] : std::string()));
            }
        }
        return out;
    }
    std::string conf() const { return read_file(dir / "pos-db" / "postgresql.conf"); }
    bool conf_on(int port) const {
        // The line breaks on both sides keep 7432 from matching 74320 or a commented "#port =
        // 7432".
        return conf().find("\nport = " + std::to_string(port) + "\n") != std::string::npos;
    }
    // Gives -1 when the file cannot be loaded, so a missing file fails a comparison instead of
    // being read through.
    int file_port() const {
        auto s = load_settings(settings_path);
        return s ? s->port : -1;
    }
    // Needs an installed World, as there are no settings to read otherwise.
    int memory_port() const { return app->copy_settings()->port; }
};

} // namespace

TEST(PortChange, MovesConfigurationFirewallSettingsAndServiceInOrder) {
    // A service that was stopped is running afterwards; a rule delete that fails (no rule
    // yet) does not stop the change.
    for (bool was_running : {true, false}) {
        SCOPED_TRACE(was_running ? "was running" : "was stopped");
        World w;
        w.running = was_running;
        w.failing = {"netsh delete"};
        ASSERT_TRUE(change_port(*w.app, w.app->maintenance, 7433, kQuick));
        std::vector<std::string> expected = {"netsh delete", "netsh add localport=7433",
                                             "sc start"};
        // A stopped service gets no stop call, but it is still started at the end.
        if (was_running) {
            expected.insert(expected.begin(), "sc stop");
        }
        EXPECT_EQ(w.actions(), expected);
        EXPECT_TRUE(w.running);
        // Compares the whole text, so a change that moved the port but lost the archive setting
        // would fail here.
        EXPECT_EQ(w.conf(), postgresql_conf_text(7433, archive_dir_setting(w.dir / "pos-db")));
        EXPECT_EQ(w.file_port(), 7433);
        EXPECT_EQ(w.memory_port(), 7433);
    }
}

TEST(PortChange, RunsNothingWhenNotInstalledTheSamePortOrPortZero) {
    struct Case {
        bool installed;
        std::uint16_t port;
        std::string message; // empty: success
    };
    const Case cases[] = {
        {false, 7433, "the server is not installed yet"},
        {true, 7432, ""},
        {true, 0, "Choose a port from 1 to 65535."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        World w(c.installed);
        auto result = change_port(*w.app, w.app->maintenance, c.port, kQuick);
        EXPECT_EQ(result.ok(), c.message.empty());
        EXPECT_EQ(result.error(), c.message);
        // Not even a query may run: these answers come before the first tool call.
        EXPECT_TRUE(w.tools.calls().empty());
        if (c.installed) {
            EXPECT_TRUE(w.conf_on(7432));
            EXPECT_EQ(w.file_port(), 7432);
            EXPECT_EQ(w.memory_port(), 7432);
        }
    }
}

TEST(PortChange, AFailureAtAnyStepPutsEveryPlaceBackOnTheOldPortAndStartsTheServer) {
    const std::vector<std::string> back = {"netsh delete", "netsh add localport=7432", "sc start"};
    auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The cases below show the order of the steps by where the calls end. A postgresql.conf
    // failure leaves the firewall untouched, and a failed save comes after the add but before the
    // start. With "sc start" failing, `moved`, that start and `back` make 3 + 1 + 3 = 7 calls.
    const std::vector<std::string> moved = {"sc stop", "netsh delete", "netsh add localport=7433"};
    struct Case {
        std::string name;
        std::vector<std::string> failing;
        std::vector<std::string> actions; // what ran, in order
        bool running_after;
        std::string message_end;
    };
    const Case cases[] = {
        {"sc stop", {"sc stop"}, {"sc stop"}, true, "\nThe server stays on port 7432."},
        {"postgresql.conf", {}, {"sc stop", "sc start"}, true, "\nThe server stays on port 7432."},
        {"netsh add",
         {"netsh add localport=7433"},
         then(moved, back),
         true,
         "\nThe server stays on port 7432."},
        {"save", {}, then(moved, back), true, "\nThe server stays on port 7432."},
        // The new port cannot be served: the old one is known to work.
        {"sc start",
         {"sc start"},
         then(then(moved, {"sc start"}), back),
         true,
         "\nThe server stays on port 7432."},
        {"sc start, twice",
         {"sc start", "sc start"},
         then(then(moved, {"sc start"}), back),
         false,
         "\nGoing back to port 7432 failed too:\nsc start went wrong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings file cannot be written when a file stands where its folder should be.
        TempDir outside;
        // In a folder of its own, because World saves its settings while being built and the
        // obstacle must stand before that.
        fs::path blocked = outside / "Tarvik" / "dbserver.json";
        if (c.name == "save") {
            write_text(outside / "Tarvik", "x");
        }
        World w(true, c.name == "save" ? blocked : fs::path());
        w.failing = c.failing;
        const fs::path conf = config_file_path(w.dir / "pos-db", "postgresql.conf");
        // Done after World is built, since its constructor has to write the real file. A folder
        // under the same name then makes the rewrite fail.
        if (c.name == "postgresql.conf") {
            fs::remove(conf);
            fs::create_directories(conf);
        }
        auto result = change_port(*w.app, w.app->maintenance, 7433, kQuick);
        ASSERT_FALSE(result);
        if (c.name == "postgresql.conf") {
            EXPECT_TRUE(starts_with(result.error(), path_text(conf) + ": ")) << result.error();
        } else if (c.name == "save") {
            // The system's error alone, no path before it.
            Settings s = *w.app->copy_settings();
            // The expected text comes from repeating the failing save, so the system's own wording
            // is not fixed in the test.
            EXPECT_TRUE(starts_with(result.error(), save_settings(s, blocked).error() + "\n"))
                << result.error();
        } else {
            // The error opens with the first failure even when going back fails too; the second
            // one is told at the end.
            EXPECT_TRUE(starts_with(result.error(), c.failing.front() + " went wrong\n"))
                << result.error();
        }
        EXPECT_TRUE(ends_with(result.error(), c.message_end)) << result.error();
        EXPECT_EQ(w.actions(), c.actions);
        EXPECT_EQ(w.running, c.running_after);
        if (c.name != "postgresql.conf") {
            EXPECT_TRUE(w.conf_on(7432)) << w.conf();
        }
        EXPECT_EQ(w.memory_port(), 7432);
        EXPECT_EQ(w.file_port(), c.name == "save" ? -1 : 7432);

        // A retry does the whole change again; it never answers success for nothing.
        if (c.name == "postgresql.conf" || c.name == "save") {
            // These two obstacles are still on the disk, so a retry would fail again. The scripted
            // failures are used up by now.
            continue;
        }
        // After two failed starts the service is down, so the retry has no stop to make, yet it
        // must still add calls.
        auto before = w.actions().size();
        ASSERT_TRUE(change_port(*w.app, w.app->maintenance, 7433, kQuick));
        EXPECT_GT(w.actions().size(), before);
        EXPECT_TRUE(w.running);
        EXPECT_TRUE(w.conf_on(7433));
        EXPECT_EQ(w.memory_port(), 7433);
        EXPECT_EQ(w.file_port(), 7433);
    }
}

TEST(PortChange, AFailedChangeLeavesTheFirewallAsItWas) {
    // No rule before (the install was told not to open the port): none after a failed
    // change. Rules netsh cannot show are left alone: only the new port's rule goes again.
    struct Case {
        std::string name;
        std::vector<std::string> rule_before;
        bool readable;
        std::vector<std::string> rule_after;
    };
    const Case cases[] = {
        {"no rule", {}, true, {}},
        {"two rules", {"7432", "7500"}, true, {"7432", "7500"}},
        {"a rule netsh cannot show", {"7432", "7500"}, false, {"7432", "7500"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.rule_ports = c.rule_before;
        w.show_fails = !c.readable;
        // The start on 7433 fails and so does the one after going back, so the rules must be
        // restored even when the server stays down.
        w.failing = {"sc start", "sc start"};
        auto result = change_port(*w.app, w.app->maintenance, 7433, kQuick);
        ASSERT_FALSE(result);
        // For two rules the list goes from 7432 and 7500 to 7433 and back to both. When netsh
        // cannot show them, a delete without a port would lose 7500 for good, so the way back
        // takes out 7433 alone.
        EXPECT_EQ(w.rule_ports, c.rule_after);
    }
}

TEST(PortChange, AFailedAddRunReportsTheRunnersText) {
    World w;
    w.tools.on("netsh.exe", [](const ToolCall& c) -> Result<ToolOutput> {
        if (c.args[2] == "add") {
            // A Result without output: netsh did not run, so there is no tool text and the
            // runner's own must open the error.
            return fail("could not run netsh.exe: No such file or directory (os error 2)");
        }
        return output("Ok.");
    });
    // The first scripted answer (the normal one) serves the delete; this one the add.
    auto result = change_port(*w.app, w.app->maintenance, 7433, kQuick);
    ASSERT_FALSE(result);
    EXPECT_TRUE(starts_with(result.error(),
                            "could not run netsh.exe: No such file or directory (os error 2)\n"))
        << result.error();
    // The rule is added before the settings are saved, so the file still holds the old port.
    EXPECT_EQ(w.file_port(), 7432);
}
