/*
 * Checks how a database service registered on one program folder is moved to another, with
 * scripted answers in place of the real service manager. FakeManager answers sc.exe from the
 * command and state it holds, and MoveFixture lays out the folders, the settings and the
 * postmaster.pid that a pass works from. A test sets that state, runs one or more passes and then
 * compares the sc.exe verbs sent, the mark on disk and the notice or problem text. The mark
 * carries an owed restart from a pass to restart_moved_service, so the pass has to come first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "common/contexts.hpp"
#include "common/test_support.hpp"
#include "core/common/paths.hpp"
#include "core/server/service_move.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// Quoted and bare arguments both parse. A command without -D or -o leaves those fields empty,
// while a blank command gives nullopt, so a caller can tell a bare program from no command at all.
TEST(ServiceMove, ReadsTheCommandPgCtlRegisterWrites) {
    struct Case {
        const char* command;
        std::optional<ServiceCommand> want;
    };
    const Case cases[] = {
        {R"("C:\Program Files\Tarvik DB Server\pgsql\bin\pg_ctl.exe" runservice -N "TarvikPosDb" -D "C:\ProgramData\Tarvik\pos-db" -w)",
         ServiceCommand{path_from_text(R"(C:\Program Files\Tarvik DB Server\pgsql\bin\pg_ctl.exe)"),
                        R"(C:\ProgramData\Tarvik\pos-db)", ""}},
        // A data folder at a drive's top ends in a backslash, which is no escape here.
        {R"("D:\T\pgsql\bin\pg_ctl.exe" runservice -N "TarvikPosDb" -D "E:\" -w -o "-p 5433")",
         ServiceCommand{path_from_text(R"(D:\T\pgsql\bin\pg_ctl.exe)"), R"(E:\)", "-p 5433"}},
        {R"(C:\T\pgsql\bin\pg_ctl.exe runservice -N TarvikPosDb -D C:\data -w)",
         ServiceCommand{path_from_text(R"(C:\T\pgsql\bin\pg_ctl.exe)"), R"(C:\data)", ""}},
        {R"("C:\T\pg_ctl.exe")", ServiceCommand{path_from_text(R"(C:\T\pg_ctl.exe)"), "", ""}},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_service_command(c.command), c.want) << c.command;
    }
    // The wanted line stands among others of the same name and value shape, and its value holds
    // colons of its own (C:\P), so only the first colon can part the two.
    const std::string qc = "[SC] QueryServiceConfig SUCCESS\r\n\r\nSERVICE_NAME: TarvikPosDb\r\n"
                           "        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
                           "        START_TYPE         : 2   AUTO_START\r\n"
                           "        BINARY_PATH_NAME   : \"C:\\P\\pgsql\\bin\\pg_ctl.exe\" "
                           "runservice -N \"TarvikPosDb\" -D \"C:\\d b\" -w\r\n"
                           "        DISPLAY_NAME       : TarvikPosDb\r\n";
    auto parsed = parse_sc_qc(qc);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->program, path_from_text("C:\\P\\pgsql\\bin\\pg_ctl.exe"));
    EXPECT_EQ(parsed->data_dir, "C:\\d b");
    EXPECT_FALSE(parse_sc_qc("[SC] OpenService FAILED 1060:\n"));

    // Written back the way it was read, on the new folder.
    ServiceCommand as{"", "C:\\d b", "-p 5433"};
    // The program in `as` is empty because the new path comes from the folder argument. The data
    // folder and the options each hold a space, so they come back whole only if the written line
    // quotes them.
    auto line = service_command_line(path_from_text("C:\\New"), as);
    auto again = parse_service_command(line);
    ASSERT_TRUE(again) << line;
    EXPECT_EQ(again->program, pg_tool_path(path_from_text("C:\\New"), "pg_ctl.exe"));
    EXPECT_EQ(again->data_dir, as.data_dir);
    EXPECT_EQ(again->options, as.options);
    // The three fields compared above say nothing of the verb or the service name, so those are
    // looked for in the text itself.
    EXPECT_NE(line.find(" runservice -N \"TarvikPosDb\" "), std::string::npos) << line;
}

// sc.exe as the service manager answers it: qc shows `registered`, query the state, which
// stop and start change; config takes the new command, unless it is to fail.
struct FakeManager {
    // The full command line, as qc prints it. A config that succeeds replaces it, so a later qc
    // shows the new folder.
    std::string registered;
    // Holds the whole text that query returns, not a single word; a test may change it before a
    // pass.
    std::string state = kScRunning;
    bool config_fails = false;

    // The handler keeps `this`, so the manager must stay at its address for as long as `tools` may
    // run sc.exe.
    void serve(ScriptedTools& tools) {
        tools.on("sc.exe", [this](const ToolCall& call) -> Result<ToolOutput> {
            const std::string& verb = call.args.at(0);
            if (verb == "qc") {
                return output("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: TarvikPosDb\n"
                              "        BINARY_PATH_NAME   : " +
                              registered + "\n");
            }
            if (verb == "query") {
                return output(state);
            }
            if (verb == "config") {
                if (config_fails) {
                    // The false marks the run as failed. `registered` keeps the old command, as it
                    // would after a real refusal.
                    return output("[SC] ChangeServiceConfig FAILED 5:\n\nAccess is denied.\n", "",
                                  false);
                }
                // The arguments are config, the service name, binPath= and then the command line,
                // which makes it index 3.
                registered = call.args.at(3);
                return output("[SC] ChangeServiceConfig SUCCESS\n");
            }
            // Whatever verb is left counts as a start unless it is stop. The state changes at
            // once, with no pending reading in between.
            state = verb == "stop" ? kScStopped : kScRunning;
            return output("");
        });
    }
};

// Members are built in the order they are declared, and the paths are made from `dir`, so `dir`
// must stay ahead of them. The callbacks given to `move` and `tools` point back into the fixture,
// so it is used where it was built and not copied.
struct MoveFixture {
    TempDir dir;
    ScriptedTools tools;
    FakeManager manager;
    fs::path old_pgsql = dir / "old" / "pgsql";
    fs::path new_pgsql = dir / "new" / "pgsql";
    fs::path data = dir / "pos-db";
    fs::path app = dir / "app";
    std::unique_ptr<test::BackupContext> env;
    // The answer of the folder check. Left alone it lets the move go on; a test assigns fail(...)
    // to have the folder refused.
    Status protected_folder;
    // The folders the check was asked about, so a test can see that it was the new one, in
    // normalized form.
    std::vector<fs::path> checked;
    ServiceMove move{[this](const fs::path& pgsql) {
        checked.push_back(pgsql);
        return protected_folder;
    }};

    // `old_there` decides whether the old pg_ctl.exe exists, and with that whether a running
    // server can wait for the backup hour. With `serve` false sc.exe has no answer yet, and the
    // test must script one before its first pass.
    explicit MoveFixture(bool old_there = true, bool serve = true) {
        fs::create_directories(new_pgsql / "bin");
        write_text(new_pgsql / "bin" / "pg_ctl.exe", "");
        if (old_there) {
            fs::create_directories(old_pgsql / "bin");
            write_text(old_pgsql / "bin" / "pg_ctl.exe", "");
        }
        server_started_at(1700000000);
        Settings settings;
        settings.port = 7432;
        settings.data_dir = path_text(data);
        // Shows up as 03:00 in the notice.
        settings.backup_hour = 3;
        fs::create_directories(app);
        env = std::make_unique<test::BackupContext>(new_pgsql, app / "dbserver.json", dir.path(),
                                                    settings, tools);
        manager.registered = registered_on(old_pgsql);
        if (serve) {
            manager.serve(tools);
        }
    }
    // Compared with the binPath= argument of a pass as a whole string, so quotes, spaces and the
    // order of the options have to match what the move writes.
    std::string registered_on(const fs::path& pgsql) const {
        return "\"" + path_text(pg_tool_path(pgsql, "pg_ctl.exe")) +
               "\" runservice -N \"TarvikPosDb\" -D \"" + path_text(data) + "\" -w";
    }
    // The start stamp is the third line. Writing the file again with another stamp stands for a
    // restarted server; the process id stays 4242, so the stamp is the one thing that differs.
    void server_started_at(long stamp) {
        write_text(data / "postmaster.pid",
                   "4242\n" + path_text(data) + "\n" + std::to_string(stamp) + "\n7432\n");
    }
    // Leaves query out, so the expected lists do not depend on how often the state is read.
    std::vector<std::string> sc_verbs() const {
        std::vector<std::string> verbs;
        for (const auto& call : tools.calls()) {
            if (call.program == "sc.exe" && call.args.at(0) != "query") {
                verbs.push_back(call.args.at(0));
            }
        }
        return verbs;
    }
    // The mark is a file and not a field of `move`, which is why restart_moved_service can work
    // without being handed the ServiceMove.
    bool marked() const { return fs::exists(service_move_mark_path(app)); }
    // `state` is the caller's word and is not taken from manager.state, so the two can differ.
    // With the old binaries gone, a pass told Running still sends no stop when sc.exe says
    // stopped.
    void pass(ServiceState state = ServiceState::Running) {
        move.pass(*env, env->maintenance, state);
    }
};

using Verbs = std::vector<std::string>;

TEST(ServiceMove, AServiceOnThisFolderIsLeftAlone) {
    MoveFixture f;
    f.manager.registered = f.registered_on(f.new_pgsql);
    f.pass();
    // The ServiceMove remembers its look, so this pass sends no qc. look_again() below clears that
    // memory.
    f.pass();
    EXPECT_EQ(f.sc_verbs(), Verbs{"qc"}) << "one look at the first pass";
    EXPECT_FALSE(f.move.notice(*f.env));
    EXPECT_FALSE(f.marked());

    // Found again after it had gone: looked at again.
    f.move.look_again();
    f.pass();
    EXPECT_EQ(f.sc_verbs(), (Verbs{"qc", "qc"}));
}

TEST(ServiceMove, ARunningServiceOnOldBinariesIsRegisteredAgainAndRestartedAtTheBackupHour) {
    MoveFixture f;
    f.pass();
    ASSERT_EQ(f.sc_verbs(), (Verbs{"qc", "config"}));
    // back() is the config call only because the pass runs no tool after it.
    const auto config = f.tools.calls().back();
    // sc.exe takes an option such as binPath= and its value as two arguments, with the equals sign
    // on the first. The list is compared whole, so joining them would fail here.
    EXPECT_EQ(config.args, (std::vector<std::string>{
                               "config", "TarvikPosDb", "binPath=", f.registered_on(f.new_pgsql),
                               "start=", "auto", "obj=", "LocalSystem", "password=", ""}));
    EXPECT_EQ(f.checked, std::vector<fs::path>{normalize_tool_folder(f.new_pgsql)});
    EXPECT_TRUE(f.marked()) << "the running server still runs the old binaries";
    auto notice = f.move.notice(*f.env);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("until it restarts at the backup hour (03:00), or when you press Stop "
                           "and then Start"),
              std::string::npos)
        << *notice;
    EXPECT_NE(notice->find(path_text(f.old_pgsql)), std::string::npos) << *notice;

    // Passes go on without another look, and without a restart.
    f.pass();
    EXPECT_EQ(f.sc_verbs(), (Verbs{"qc", "config"}));

    // The backup hour restarts it on the new binaries.
    ASSERT_TRUE(restart_moved_service(*f.env, f.env->maintenance));
    EXPECT_EQ(f.sc_verbs(), (Verbs{"qc", "config", "stop", "start"}));
    EXPECT_FALSE(f.marked());
    // No pass ran since the restart: the same ServiceMove words its notice anew once the mark is
    // gone.
    EXPECT_EQ(f.move.notice(*f.env),
              "This program was moved or updated: the database service now runs from its folder " +
                  path_text(normalize_tool_folder(f.new_pgsql)) + ".");
    // Nothing left to restart the next night.
    ASSERT_TRUE(restart_moved_service(*f.env, f.env->maintenance));
    // Without a mark the call succeeds and sends nothing, so the count stays at qc, config, stop
    // and start.
    EXPECT_EQ(f.sc_verbs().size(), 4u);
}

// With no old pg_ctl.exe left, the pass does not put the restart off. A stop is sent only when the
// service runs, which gives four verbs from running and three from stopped; both end with a
// running server.
TEST(ServiceMove, GoneOldBinariesRestartTheServerAtOnce) {
    for (const char* before : {kScRunning, kScStopped}) {
        MoveFixture f(false);
        f.manager.state = before;
        f.pass();
        if (std::string(before) == kScRunning) {
            EXPECT_EQ(f.sc_verbs(), (Verbs{"qc", "config", "stop", "start"})) << before;
        } else {
            EXPECT_EQ(f.sc_verbs(), (Verbs{"qc", "config", "start"})) << before;
        }
        EXPECT_EQ(f.manager.state, kScRunning);
        EXPECT_FALSE(f.marked());
        auto notice = f.move.notice(*f.env);
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find("and the server was restarted on it."), std::string::npos)
            << *notice;
    }
}

TEST(ServiceMove, AStoppedServiceWithItsOldBinariesIsOnlyRegisteredAgain) {
    MoveFixture f;
    f.manager.state = kScStopped;
    // The caller and sc.exe agree on stopped here, so config is all that is sent.
    f.pass(ServiceState::Stopped);
    EXPECT_EQ(f.sc_verbs(), (Verbs{"qc", "config"}));
    EXPECT_EQ(f.manager.state, kScStopped) << "a stopped server stays stopped";
    EXPECT_FALSE(f.marked()) << "its next start runs the new binaries";
}

TEST(ServiceMove, ABackupOrRestoreUnderWayIsWaitedFor) {
    for (RunKind kind : {RunKind::backup, RunKind::restore}) {
        MoveFixture f(false);
        {
            // `run` holds the lock until the inner block ends. The old binaries are gone in this
            // fixture, so a pass that ignored the lock would restart the server and show up in the
            // verbs.
            auto run = f.env->maintenance.try_begin(kind, MaintenanceLock::Wait::not_at_all);
            ASSERT_TRUE(run);
            f.pass();
            f.pass();
            EXPECT_TRUE(f.sc_verbs().empty()) << "nothing is asked while the run goes on";
            EXPECT_EQ(f.manager.state, kScRunning);
        }
        f.pass();
        EXPECT_EQ(f.sc_verbs(), (Verbs{"qc", "config", "stop", "start"}));
    }
    // A run that takes the lock after the look began is waited for too: the restart at the
    // backup hour holds off while a backup runs.
    MoveFixture f;
    f.pass();
    {
        auto run = f.env->maintenance.try_begin(RunKind::backup, MaintenanceLock::Wait::not_at_all);
        ASSERT_TRUE(run);
        auto restarted = restart_moved_service(*f.env, f.env->maintenance);
        ASSERT_FALSE(restarted);
        // rfind with position 0 matches at the start only, so the message must begin with the
        // reason.
        EXPECT_EQ(restarted.error().rfind("A backup is running. ", 0), 0u) << restarted.error();
    }
    // The refused call leaves the mark in place, so the restart is still owed.
    EXPECT_TRUE(f.marked());
    EXPECT_EQ(f.sc_verbs(), (Verbs{"qc", "config"}));
}

// The mark belongs to one server start. When the stamp goes from 1700000000 to 1700000500, the
// server has already started from the new command, so the mark is dropped and no stop or start is
// sent. In `f` a pass finds this out, in `g` restart_moved_service does.
TEST(ServiceMove, AServerRestartedAnotherWayNeedsNoRestartAtTheBackupHour) {
    MoveFixture f;
    f.pass();
    ASSERT_TRUE(f.marked());
    f.server_started_at(1700000500); // Stop and Start, or a reboot
    f.pass();
    EXPECT_FALSE(f.marked());
    ASSERT_TRUE(restart_moved_service(*f.env, f.env->maintenance));
    EXPECT_EQ(f.sc_verbs(), (Verbs{"qc", "config"}));

    // The same when the stamp is read at the backup hour first.
    MoveFixture g;
    g.pass();
    g.server_started_at(1700000500);
    ASSERT_TRUE(restart_moved_service(*g.env, g.env->maintenance));
    EXPECT_EQ(g.sc_verbs(), (Verbs{"qc", "config"}));
    EXPECT_FALSE(g.marked());
}

TEST(ServiceMove, AFolderOthersMayChangeOrARefusedConfigLeavesTheServiceWhereItWas) {
    MoveFixture f(false);
    // The folder check comes after qc and before config, so qc is the only verb. Nothing is
    // stopped or started either, although the old binaries are gone.
    f.protected_folder = fail("C:\\Users\\kassa\\Downloads\\t can be changed by Users.");
    f.pass();
    EXPECT_EQ(f.sc_verbs(), Verbs{"qc"});
    EXPECT_FALSE(f.marked());
    EXPECT_FALSE(f.move.notice(*f.env));
    EXPECT_EQ(f.move.problem(), "The database service still runs from " + path_text(f.old_pgsql) +
                                    ": it was not moved to this program's folder. C:\\Users\\kassa"
                                    "\\Downloads\\t can be changed by Users.");

    MoveFixture g;
    g.manager.config_fails = true;
    g.pass();
    EXPECT_EQ(g.sc_verbs(), (Verbs{"qc", "config"}));
    EXPECT_FALSE(g.marked());
    EXPECT_FALSE(g.move.notice(*g.env));
    auto problem = g.move.problem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("Access is denied."), std::string::npos) << *problem;
    g.pass();
    EXPECT_EQ(g.sc_verbs().size(), 2u) << "not tried again at every pass";
}

TEST(ServiceMove, AServiceOfAnotherDataFolderIsLeftAloneAndUnreadableLettersAreNotTrusted) {
    MoveFixture f(false);
    // The command parses well, but its -D is not the data folder of the settings, so the pass ends
    // after qc.
    f.manager.registered = "\"" + path_text(pg_tool_path(f.old_pgsql, "pg_ctl.exe")) +
                           "\" runservice -N \"TarvikPosDb\" -D \"" + path_text(f.dir / "other") +
                           "\" -w";
    f.pass();
    EXPECT_EQ(f.sc_verbs(), Verbs{"qc"});
    auto problem = f.move.problem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("runs the data folder " + path_text(f.dir / "other")),
              std::string::npos)
        << *problem;

    // sc's code page turned a letter into U+FFFD: the old program may well be there, so the
    // server waits for the backup hour; the data folder is the settings' own.
    MoveFixture g(false);
    const std::string unreadable = "\xEF\xBF\xBD";
    // No program exists at this path, which would otherwise mean a restart at once; the replaced
    // letter makes that finding unreliable, so a mark is left instead.
    g.manager.registered = "\"" + path_text(g.dir.path()) + "/Kasse S" + unreadable +
                           "d/pgsql/bin/pg_ctl.exe" + "\" runservice -N \"TarvikPosDb\" -D \"" +
                           path_text(g.data) + unreadable + "\" -w";
    g.pass();
    EXPECT_EQ(g.sc_verbs(), (Verbs{"qc", "config"}));
    // Compared whole, so the replaced letter must not have been carried over into the new -D.
    EXPECT_EQ(g.manager.registered, g.registered_on(g.new_pgsql));
    EXPECT_TRUE(g.marked());
}

TEST(ServiceMove, NoServiceOrAnUnreadableAnswerChangesNothing) {
    // Three shapes of useless answer: a failed run with text on its error output, a failed run
    // with text on its normal output, and a run that succeeds but names no command.
    for (auto answer : {output("", "[SC] OpenService FAILED 1060:\n", false),
                        output("usage: sc <command>\n", "", false), output("gibberish\n")}) {
        MoveFixture f(true, false);
        // One fixed answer serves whatever verb is sent, so a config would be recorded in the
        // verbs too.
        f.tools.on("sc.exe", answer);
        f.pass();
        EXPECT_EQ(f.sc_verbs(), Verbs{"qc"});
        EXPECT_FALSE(f.marked());
        EXPECT_FALSE(f.move.problem());
    }
}

} // namespace
