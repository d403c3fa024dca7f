#include <gtest/gtest.h>

#include <future>

#include "base/text.hpp"
#include "common/fake_shell.hpp"
#include "common/test_support.hpp"
#include "core/bridge/bridge_message.hpp"
#include "core/bridge/commands.hpp"
#include "core/bridge/tray_menu.hpp"
#include "core/common/paths.hpp"
#include "core/install/install.hpp"
#include "core/program/clean_end.hpp"
#include "core/program/tray_look.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// The order of the members matters: they are built from top to bottom and destroyed from bottom to
// top. The App is given the folder and the tools, and the commands are given the App, the shell
// and the runtime, so what is used stands above its user. The run kept at the end goes first,
// while the lock it belongs to still exists.
struct Fixture {
    TempDir dir;
    ScriptedTools tools;
    // Starts without settings, so a fresh fixture behaves as before the install until install() is
    // called. The settings path lies in a subfolder that nothing has made yet.
    App app{dir / "pgsql", dir / "Tarvik" / "dbserver.json", dir.path(), std::nullopt, tools};
    FakeShell shell;
    TaskRuntime runtime{2};
    Commands commands{app, shell, runtime};
    // A run a test has begun by hand, ended when the fixture goes.
    std::optional<MaintenanceLock::Run> held;

    // Turns the callback style of handle() into a plain call: it blocks until the command has
    // answered. Use it only where the answer does not depend on something the test does later, or
    // the test hangs. The arguments must be valid JSON, since the parsed value is used right after
    // the check.
    Result<Json> call(const std::string& name, const std::string& args_json = "{}") {
        auto args = parse_json(args_json);
        EXPECT_TRUE(args) << args_json;
        // Shared, because the callback may run on a worker after handle() has returned, and
        // because a std::promise can only be moved while a callback may need to be copied. The
        // callback's own share keeps the promise alive until set_value() is through. A command
        // that answered twice would throw here.
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        auto future = promise->get_future();
        commands.handle(name, *args,
                        [promise](Result<Json> r) { promise->set_value(std::move(r)); });
        return future.get();
    }
    // Makes the App count as installed without running the install: settings with port 7432 and a
    // data folder, plus the cluster's files on disk. No tool is called, so tests can still expect
    // an empty list of calls afterwards.
    void install() {
        Settings s;
        s.port = 7432;
        s.data_dir = path_text(dir / "pos-db");
        app.settings.replace(s);
        make_cluster_files(dir / "pos-db");
    }
};

} // namespace

// The fixture is not installed, and change_port still answers with the argument's fault and not
// with "not installed yet": the arguments are checked before the state of the server.
TEST(Commands, TheBridgeRefusesBadArgumentsBeforeAnyWork) {
    Fixture f;
    struct Case {
        const char* command;
        const char* args;
        const char* message;
    };
    // The messages are looked for inside the error, so some cases give the full text and others
    // just its tail. Port 65536 is one past the range and -1 one below it; 0 passes this check and
    // is refused later by the command itself. A null is a wrong value, not a missing one. Names
    // are compared with their case, so "datadir" is an unexpected argument and "Status" an unknown
    // command.
    const Case cases[] = {
        {"change_port", "{}", "invalid arguments for change_port: missing argument `port`"},
        {"change_port", R"({"port": "7433"})", "`port` must be a whole number from 0 to 65535"},
        {"change_port", R"({"port": 65536})", "`port` must be a whole number from 0 to 65535"},
        {"change_port", R"({"port": -1})", "`port` must be a whole number from 0 to 65535"},
        {"change_port", R"({"port": 7433.5})", "`port` must be a whole number from 0 to 65535"},
        {"change_port", R"({"port": null})", "`port` must be a whole number from 0 to 65535"},
        {"change_port", R"({"port": 7433, "force": true})", "unexpected argument `force`"},
        {"run_install",
         R"({"port": 7432, "dataDir": "d", "backupDir": "b", "openFirewall": "yes"})",
         "`openFirewall` must be true or false"},
        {"run_install", R"({"port": 7432, "dataDir": "d", "backupDir": "b"})",
         "missing argument `openFirewall`"},
        {"run_install", R"({"port": 7432, "datadir": "d", "backupDir": "b", "openFirewall": true})",
         "unexpected argument `datadir`"},
        {"set_backup_dir", R"({"dir": 5})", "`dir` must be a string"},
        {"status", R"({"x": 1})", "invalid arguments for status: unexpected argument `x`"},
        {"status", "[]", "expected an object of named arguments"},
        {"Status", "{}", "unknown command: Status"},
    };
    for (const auto& c : cases) {
        auto r = f.call(c.command, c.args);
        ASSERT_FALSE(r) << c.command << " " << c.args;
        EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
    }
    // The cases share one fixture, so this one look at the end covers them together.
    EXPECT_TRUE(f.tools.calls().empty());
    EXPECT_TRUE(f.shell.events.empty());
}

// Three commands are refused from the missing settings alone, without a tool call. stop_server
// does not ask for settings: it goes to sc.exe and hands back what that says.
TEST(Commands, BeforeInstallOnlyStopTouchesTheService) {
    Fixture f;
    std::string dir_args = "{\"dir\": " + json_quote(path_text(f.dir / "far")) + "}";
    const std::pair<std::string, std::string> calls[] = {
        {"change_port", R"({"port": 7433})"}, {"start_server", "{}"}, {"set_backup_dir", dir_args}};
    for (const auto& [name, args] : calls) {
        auto r = f.call(name, args);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "the server is not installed yet") << name;
    }
    EXPECT_TRUE(f.tools.calls().empty());
    // Error 1060 is Windows' code for a service that does not exist. The query's answer lacks the
    // sentence after the code, so the expected error, which has it, can only come from the call
    // that is not a query. Its last line break is trimmed off in the reply.
    f.tools.on("sc.exe", [](const ToolCall& c) -> Result<ToolOutput> {
        if (c.args[0] == "query") {
            return output("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n", "", false);
        }
        return output("[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an "
                      "installed service.\n",
                      "", false);
    });
    auto r = f.call("stop_server");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as "
                         "an installed service.");
    EXPECT_EQ(f.tools.count("sc.exe"), 2u);
}

TEST(Commands, SetBackupDirTrimsPreparesSavesAndClearsTheError) {
    Fixture f;
    // Asked before install(), so this also shows that a blank folder is refused ahead of the check
    // for an installed server. The raw string holds a JSON escape, which the parser turns into a
    // real tab.
    auto blank = f.call("set_backup_dir", R"({"dir": "  \t "})");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Choose a folder for the backups.");

    f.install();
    // Puts an old error on record and hands the last failure back as it was, so that the check
    // further down can see the successful change clear it.
    f.app.backups.set_last("old trouble", f.app.backups.last_failure());
    fs::path far = f.dir / "far away" / "pos-backups";
    // The path has blanks before it and a blank and a line break after it, and neither of its two
    // folders exists yet. The command has to strip the ends, keep the space inside "far away" and
    // make both levels.
    auto r =
        f.call("set_backup_dir", "{\"dir\": " + json_quote("  " + path_text(far) + " \n") + "}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::is_directory(far));
    // A folder that is not a full path would be made under the working folder: refused.
    for (const char* relative : {"pos-backups", "./x"}) {
        auto refused = f.call("set_backup_dir", "{\"dir\": " + json_quote(relative) + "}");
        ASSERT_FALSE(refused) << relative;
        // rfind with position 0 asks whether the text starts with these words. The example path
        // that follows them differs between Windows and other systems, so it is left out here.
        EXPECT_EQ(refused.error().rfind("The backup folder must be a full path, such as ", 0), 0u)
            << refused.error();
        EXPECT_FALSE(fs::exists(relative));
    }
    EXPECT_FALSE(fs::exists(far / ".tarvik-write-test"));
    EXPECT_EQ(f.app.copy_settings()->backup_dir, path_text(far));
    EXPECT_FALSE(f.app.backups.last_error());
    // Read back from disk, because the check on copy_settings() sees only the memory. Both must
    // hold the trimmed path.
    auto saved = load_settings(f.app.settings_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->backup_dir, path_text(far));
}

// The log is compared as a whole, so an extra line from any step fails the test, and the order of
// the expected lines is the order of the calls below.
TEST(Commands, EveryActionAndHowItEndedIsInTheLogButReadsAreNot) {
    Fixture f;
    LogCapture log;
    EXPECT_FALSE(f.call("change_port", R"({"port": 7433})"));
    f.install();
    auto running = f.app.maintenance.try_begin(RunKind::backup);
    ASSERT_TRUE(running);
    EXPECT_FALSE(f.call("backup_now"));
    // The run has to end before stop_server is asked: under a backup that command is refused with
    // a sentence of its own and would not reach sc.exe.
    running.reset();
    fs::path far = f.dir / "far";
    EXPECT_TRUE(f.call("set_backup_dir", "{\"dir\": " + json_quote(path_text(far)) + "}"));
    // Three lines with an empty one in the middle: the log gets one warning for each line that has
    // text, so two warnings are expected, both with the command's name in front.
    f.tools.on("sc.exe",
               output("[SC] OpenService FAILED 1060:\n\nThe service does not exist.\n", "", false));
    EXPECT_FALSE(f.call("stop_server"));
    for (const char* read : {"status", "list_dumps", "list_kept_databases", "till_connection"}) {
        static_cast<void>(f.call(read)); // answered or refused, never logged
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[INFO] the page asked for change_port to 7433",
                               "[WARN] change_port failed: the server is not installed yet",
                               "[INFO] the page asked for backup_now",
                               "[WARN] backup_now failed: A backup is already running.",
                               "[INFO] the page asked for set_backup_dir: " + path_text(far),
                               "[INFO] set_backup_dir done",
                               "[INFO] the page asked for stop_server",
                               "[WARN] stop_server failed: [SC] OpenService FAILED 1060:",
                               "[WARN] stop_server failed: The service does not exist.",
                           }));
}

TEST(Commands, SetBackupDirKeepsTheFolderInMemoryWhenTheSaveFails) {
    Fixture f;
    f.install();
    // The settings file belongs in a folder of this name. With a plain file in its place the
    // folder cannot be made, so the save fails on any system and whatever the user's rights.
    write_text(f.dir / "Tarvik", "a file where the folder belongs");
    fs::path far = f.dir / "far";
    auto r = f.call("set_backup_dir", "{\"dir\": " + json_quote(path_text(far)) + "}");
    ASSERT_FALSE(r);
    // The error names the settings file and not the backup folder, since it is the save that
    // failed.
    EXPECT_EQ(r.error().rfind(path_text(f.app.settings_path) + ": ", 0), 0u) << r.error();
    // A failed reply does not mean that the old folder is still in use: the new one is already in
    // the settings in memory when the save is tried, and it stays there.
    EXPECT_EQ(f.app.copy_settings()->backup_dir, path_text(far));
}

TEST(Commands, BackupNowIsRefusedWhileABackupRuns) {
    Fixture f;
    f.install();
    // The returned run holds the lock for as long as it lives, which is why it is kept in a
    // variable.
    auto running = f.app.maintenance.try_begin(RunKind::backup);
    ASSERT_TRUE(running);
    auto r = f.call("backup_now");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "A backup is already running.");
    // Released first, so that the second refusal comes from the missing settings and not from the
    // lock.
    running.reset();
    // The cluster's files are still in place. The command goes by the settings, so taking them
    // away is enough to make the server count as not installed.
    f.app.settings.replace(std::nullopt);
    auto n = f.call("backup_now");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "the server is not installed yet");
}

TEST(Commands, StatusAndOpenFolderNeverWaitOnTheCallersThreadNorOnAPortChange) {
    Fixture f;
    auto s = f.call("status");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->find("installed")->as_bool(), false);
    EXPECT_TRUE(f.call("open_data_folder"));
    EXPECT_TRUE(f.shell.opened.empty()); // the default data folder does not exist

    // A port change is under way and sc is slow to answer: the caller gets its thread back
    // at once, and both commands answer from a worker without waiting for the change.
    f.install();
    fs::create_directories(f.dir / "pos-db");
    // A shared future, because the script below may be waited on by more than one run of sc.exe.
    // Once the promise is set, later runs pass straight through.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    f.tools.on("sc.exe", [released](const ToolCall&) -> Result<ToolOutput> {
        released.wait();
        return output(kScStopped);
    });
    // Holds the settings as a port change does, until unlock() below. Both commands have to answer
    // inside this span, or the test hangs.
    auto change = f.app.settings.begin_change();
    auto status = std::make_shared<std::promise<Result<Json>>>();
    auto answered = status->get_future();
    // Not through call(), which would wait for the answer. If the command did its work on this
    // thread, it would wait for a release that only this thread can give, and the test would never
    // get past this line.
    f.commands.handle("status", Json::object(),
                      [status](Result<Json> r) { status->set_value(std::move(r)); });
    // The timeout is the expected outcome: it shows that status is really waiting for sc.exe while
    // the next command is answered.
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(f.call("open_data_folder"));
    ASSERT_EQ(f.shell.opened.size(), 1u);
    EXPECT_EQ(f.shell.opened[0], f.dir / "pos-db");
    // Has to come before the get() below, which waits for an answer that cannot come while sc.exe
    // is held.
    release.set_value();
    auto r = answered.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("state")->as_string(), "Stopped");
    // The change is still held here, and status reports the port that is in the settings.
    EXPECT_EQ(r->find("port")->as_uint(), 7432u);
    change.unlock();

    EXPECT_TRUE(f.call("quit_tray"));
    EXPECT_EQ(f.shell.quit_codes, std::vector<int>{0});
}

TEST(Commands, InstallStepPayload) {
    // The number names a step, not its place in the run: step 7, the backup folder, comes first
    // when the install runs, ahead of step 0. The payload has the same three fields either way,
    // with an empty error on success.
    EXPECT_EQ(install_step_json(7, Status{}).dump(),
              R"({"label":"Prepare the backup folder","ok":true,"error":""})");
    EXPECT_EQ(install_step_json(0, fail("D:\\x: denied")).dump(),
              R"({"label":"Create the database folder","ok":false,"error":"D:\\x: denied"})");
}

TEST(Commands, InstallStepsAnswersTheLabelsInRunOrderBeforeAnyInstallUnlogged) {
    Fixture f;
    LogCapture log;
    for (bool firewall : {false, true}) {
        auto r =
            f.call("install_steps", firewall ? R"({"firewall": true})" : R"({"firewall": false})");
        ASSERT_TRUE(r) << r.error();
        const std::string last =
            firewall ? R"(,"Open the port in Windows Firewall"])" : R"(,"Start the service"])";
        // Only the first two labels and the last are fixed here. The firewall step is added at the
        // end, so the list grows from 8 to 9 and the earlier labels keep their places.
        EXPECT_EQ(
            r->dump().rfind(R"(["Prepare the backup folder","Create the database folder",)", 0), 0u)
            << r->dump();
        EXPECT_TRUE(ends_with(r->dump(), last)) << r->dump();
        EXPECT_EQ(r->items().size(), firewall ? 9u : 8u);
    }
    auto missing = f.call("install_steps");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing argument `firewall`"), std::string::npos);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(f.tools.calls().empty());
}

// The tray's Start is the page's: refused before the install, and a service that has gone
// is registered again before it starts.
TEST(Tray, StartIsThePagesStart) {
    // A small model of the Windows service. Queries answer "no such service" until pg_ctl.exe has
    // run, then stopped, and running once sc.exe has been told to start. The scripts hold a
    // pointer to the Run, so it must not be copied or moved; the loop below goes over pointers for
    // that reason.
    struct Run {
        Fixture f;
        bool registered = false;
        bool started = false;
        Run() {
            f.tools.on("sc.exe", [this](const ToolCall& c) -> Result<ToolOutput> {
                if (c.args[0] == "start") {
                    started = true;
                    return output("");
                }
                if (!registered) {
                    return output("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n", "",
                                  false);
                }
                return output(started ? kScRunning : kScStopped);
            });
            f.tools.on("pg_ctl.exe", [this](const ToolCall&) -> Result<ToolOutput> {
                registered = true;
                return output("");
            });
        }
        // Reduces a call to the program's file name and its first argument, such as "pg_ctl.exe
        // register". The two runs live in different temporary folders, so full paths would never
        // compare equal.
        std::vector<std::string> calls() const {
            std::vector<std::string> out;
            for (const auto& c : f.tools.calls()) {
                out.push_back(path_text(fs::path(c.program).filename()) + " " + c.args.at(0));
            }
            return out;
        }
    };

    Run before;
    LogCapture log;
    handle_tray_choice(before.f.app, before.f.shell, before.f.runtime, "start");
    // The tray's work is done away from this thread. Waiting for the event makes sure that it is
    // over before the calls and the log are read.
    EXPECT_EQ(before.f.shell.wait_for("server-changed", 1),
              std::vector<std::string>{"\"the server is not installed yet\""});
    EXPECT_TRUE(before.f.tools.calls().empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[WARN] the tray could not change the "
                                                    "service: the server is not installed yet"});

    Run page;
    Run tray;
    for (Run* r : {&page, &tray}) {
        r->f.install();
        write_text(r->f.dir / "pos-db" / "PG_VERSION", "16\n");
    }
    ASSERT_TRUE(page.f.call("start_server"));
    handle_tray_choice(tray.f.app, tray.f.shell, tray.f.runtime, "start");
    EXPECT_EQ(tray.f.shell.wait_for("server-changed", 1), std::vector<std::string>{"null"});
    EXPECT_TRUE(tray.registered && tray.started);
    // The same calls in the same order, not just the same outcome. The next two lines fix the
    // order itself: a look first, then the registration.
    EXPECT_EQ(tray.calls(), page.calls());
    EXPECT_EQ(tray.calls().front(), "sc.exe query");
    EXPECT_EQ(tray.calls().at(1), "pg_ctl.exe register");
    EXPECT_EQ(log.lines().back(), "[INFO] the tray started the server");
}

TEST(Tray, ChoicesDoTheirWork) {
    Fixture f;
    f.install();
    f.tools.on("sc.exe", output(kScRunning));
    handle_tray_choice(f.app, f.shell, f.runtime, "start");
    auto changed = f.shell.wait_for("server-changed", 1);
    ASSERT_EQ(changed.size(), 1u);
    // The event carries JSON: null means that the change worked, and anything else is the failure.
    EXPECT_EQ(changed[0], "null");
    // Already running: the look for a missing service, then the start's query.
    EXPECT_EQ(f.tools.count("sc.exe"), 2u);

    // The service is seen as running but refuses whatever is not a query, so Stop ends in the
    // service manager's own words.
    f.tools.on("sc.exe", [](const ToolCall& c) -> Result<ToolOutput> {
        if (c.args[0] == "query") {
            return output(kScRunning);
        }
        return output("[SC] OpenService FAILED 1060:", "", false);
    });
    LogCapture log;
    handle_tray_choice(f.app, f.shell, f.runtime, "stop");
    // The number counts events since the fixture began, so each step here waits for one more than
    // the last and reads the newest entry.
    changed = f.shell.wait_for("server-changed", 2);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[1], "\"[SC] OpenService FAILED 1060:\"");
    EXPECT_EQ(log.lines().back(),
              "[WARN] the tray could not change the service: [SC] OpenService FAILED 1060:");

    // Under a running backup the tray's Stop is refused with the page's sentence.
    {
        // The run lives in this block alone, so the choices after it are made with the lock free.
        auto running = f.app.maintenance.try_begin(RunKind::backup);
        ASSERT_TRUE(running);
        handle_tray_choice(f.app, f.shell, f.runtime, "stop");
        changed = f.shell.wait_for("server-changed", 3);
        ASSERT_EQ(changed.size(), 3u);
        const std::string sentence = "A backup is running. Stop the server once it has finished.";
        // A refusal in the program's own words is sent as an object with "error" and "plain"; the
        // tool's words above came as a bare string.
        EXPECT_EQ(changed[2], "{\"error\":\"" + sentence + "\",\"plain\":\"" + sentence + "\"}");
    }

    handle_tray_choice(f.app, f.shell, f.runtime, "port");
    EXPECT_EQ(f.shell.shown, 1);
    EXPECT_EQ(f.shell.wait_for("focus-port", 1), std::vector<std::string>{"null"});
    handle_tray_choice(f.app, f.shell, f.runtime, "line");
    handle_tray_choice(f.app, f.shell, f.runtime, "show");
    // Two choices were made and the count went from 1 to 2, so just one of them brought the window
    // up.
    EXPECT_EQ(f.shell.shown, 2);
    // Quit asks first in the window; only the page's Quit ends the program, cleanly.
    fs::create_directories(f.app.app_folder());
    // Puts the running marker in place, which tells asking from quitting: it still stands after
    // the tray's Quit, and it is gone once quit_tray has ended the program.
    ASSERT_FALSE(mark_start(f.app.app_folder(), std::chrono::system_clock::now()));
    handle_tray_choice(f.app, f.shell, f.runtime, "quit");
    EXPECT_EQ(f.shell.shown, 3);
    EXPECT_EQ(f.shell.wait_for("ask-quit", 1), std::vector<std::string>{"null"});
    EXPECT_TRUE(f.shell.quit_codes.empty());
    EXPECT_TRUE(fs::exists(running_marker_path(f.app.app_folder())));
    ASSERT_TRUE(f.call("quit_tray"));
    EXPECT_EQ(f.shell.quit_codes, std::vector<int>{0});
    EXPECT_FALSE(fs::exists(running_marker_path(f.app.app_folder())));
}

// The owner's sentence of a failure travels in the reply as "plain": the line of the words
// that says what happened and what to do, also when it is not the first (a start's answers
// come after the service manager's words) or when a step's label goes before it. A tool's
// own words carry none.
TEST(Commands, AFailureOfTheProgramsOwnCarriesItsSentence) {
    // Arguments and expected sentences are functions of the fixture, because some hold paths in
    // its temporary folder, known only once it exists. A null setup means that nothing is
    // prepared.
    struct Case {
        const char* what;
        std::function<void(Fixture&)> setup;
        std::string command;
        std::function<std::string(Fixture&)> args;
        std::function<std::string(Fixture&)> plain; // empty: none
    };
    auto none = [](Fixture&) { return std::string("{}"); };
    auto is = [](std::string text) { return [text](Fixture&) { return text; }; };
    auto nothing = [](Fixture&) { return std::string(); };
    auto installed = [](Fixture& f) { f.install(); };
    auto port_taken = [](Fixture& f) {
        f.install();
        f.tools.port_taken = {true, 4242, std::string("nginx")};
    };
    auto install_args = [](Fixture& f) {
        return "{\"port\": 7432, \"dataDir\": " + json_quote(path_text(f.dir / "data")) +
               ", \"backupDir\": " + json_quote(path_text(f.dir / "far")) +
               ", \"openFirewall\": false}";
    };
    // A failure of pg_dump that the program puts in its own words. The later case with "connection
    // refused" fails in the same tool but gets no sentence, so the text of the error decides.
    const std::string lock_wait =
        "pg_dump: error: query failed: ERROR:  canceling statement due to lock timeout\n";
    const Case cases[] = {
        {"a blank backup folder", nullptr, "set_backup_dir", is(R"({"dir": " "})"),
         is("Choose a folder for the backups.")},
        {"a folder that is no full path", nullptr, "set_backup_dir", is(R"({"dir": "x"})"),
         is(std::string("The backup folder must be a full path, such as ") +
            (kWindowsPaths ? "\\\\server\\share\\pos-backups" : "/mnt/pos-backups") +
            ": \"x\" is not one.")},
        {"port 0", installed, "change_port", is(R"({"port": 0})"),
         is("Choose a port from 1 to 65535.")},
        {"a port in use", port_taken, "change_port", is(R"({"port": 7433})"),
         is("Port 7433 is already in use by another program (nginx, process 4242). Choose "
            "another port, or stop that program first.")},
        {"a second backup",
         [](Fixture& f) {
             f.install();
             // Kept in the fixture, since a local run would end with this function and free the
             // lock before the command is called. The ASSERT leaves only this function, not the
             // test.
             f.held = f.app.maintenance.try_begin(RunKind::backup);
             ASSERT_TRUE(f.held);
         },
         "backup_now", none, is("A backup is already running.")},
        {"a stop under a backup",
         [](Fixture& f) {
             f.install();
             f.held = f.app.maintenance.try_begin(RunKind::backup);
             ASSERT_TRUE(f.held);
         },
         "stop_server", none, is("A backup is running. Stop the server once it has finished.")},
        {"a port change under a restore",
         [](Fixture& f) {
             f.install();
             f.held = f.app.maintenance.try_begin(RunKind::restore);
             ASSERT_TRUE(f.held);
         },
         "change_port", is(R"({"port": 7433})"),
         is("A restore is running. Change the port once it has finished.")},
        {"a till's lock stops the dump",
         [&lock_wait](Fixture& f) {
             f.install();
             f.tools.on("pg_dump.exe", output("", lock_wait, false));
             f.tools.on("pg_restore.exe", output(""));
         },
         "backup_now", none,
         is("A till kept a table locked for more than 60 seconds, so the backup could not read "
            "it; nothing was kept. The next backup tries again.")},
        {"a start on a taken port, after the service manager's words",
         [](Fixture& f) {
             f.install();
             fs::create_directories(f.dir / "pos-db");
             f.tools.port_taken = {true, 4242, std::string("nginx")};
             // The query has to say Stopped for the start to be tried. The start then fails with
             // 1053, and the reply holds these words first and the sentence about the taken port
             // after them.
             f.tools.on("sc.exe", [](const ToolCall& c) -> Result<ToolOutput> {
                 if (c.args[0] == "query") {
                     return output(kScStopped);
                 }
                 return output("[SC] StartService FAILED 1053:\n", "", false);
             });
         },
         "start_server", none,
         is("Port 7432 is already in use by another program (nginx, process 4242). Choose "
            "another port, or stop that program first.")},
        {"a lock file under a running server",
         [](Fixture& f) {
             f.install();
             f.tools.on("sc.exe", output(kScRunning));
         },
         "clear_stale_lock", none,
         is("The server is Running, not stopped: its lock file is left as it is.")},
        {"port 0 for the install", nullptr, "run_install",
         is(R"({"port": 0, "dataDir": "/d", "backupDir": "/b", "openFirewall": false})"),
         is("Choose a port from 1 to 65535.")},
        {"a data folder with files", [](Fixture& f) { write_text(f.dir / "data" / "x", "x"); },
         "run_install", install_args,
         [](Fixture& f) {
             return path_text(f.dir / "data") +
                    " is not empty. Pick an empty folder, or a new one.";
         }},
        {"an install step's sentence after its label",
         [](Fixture& f) { write_text(f.dir / "data" / "PG_VERSION", "16\n"); }, "run_install",
         install_args,
         [](Fixture& f) {
             // A folder with PG_VERSION in it counts as a database and gets this sentence; the
             // case before it, with a file "x", gets the one for a folder that is not empty.
             return path_text(f.dir / "data") +
                    " already holds a database. Pick an empty folder, or uninstall first.";
         }},
        {"a backup gone from the list", installed, "restore_dump",
         is(R"({"folder": "local", "name": "pos-20250101T020000Z.dump", "confirm": "pos"})"),
         is("That backup is no longer there. Open the list again and pick another.")},
        {"a database no restore replaced", installed, "drop_kept_database",
         is(R"({"name": "pos"})"), is("Only a database a restore replaced can be removed here.")},
        {"a folder no restore kept", installed, "remove_kept_folder", is(R"({"name": "x"})"),
         is("Only a data folder a restore kept aside can be removed here, and x is not one (any "
            "more).")},
        {"a moment that is none", installed, "restore_moment",
         is(R"({"moment": "soon", "confirm": "pos"})"),
         is("Choose a date and a time, or the latest moment.")},
        // The tool's own words, and sentences the page puts in its own words.
        {"the service manager refuses",
         [](Fixture& f) {
             f.tools.on("sc.exe",
                        output("[SC] OpenService FAILED 5:\n\nAccess is denied.\n", "", false));
         },
         "stop_server", none, nothing},
        {"pg_dump's own failure",
         [](Fixture& f) {
             f.install();
             f.tools.on("pg_dump.exe", output("", "pg_dump: error: connection refused\n", false));
         },
         "backup_now", none, nothing},
        {"not installed", nullptr, "start_server", none, nothing},
        {"no confirmation", installed, "restore_dump",
         is(R"({"folder": "local", "name": "x", "confirm": "yes"})"), nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so that held locks, tool scripts and the taken port do not
        // reach the next one.
        Fixture f;
        if (c.setup) {
            c.setup(f);
        }
        auto r = f.call(c.command, c.args(f));
        ASSERT_FALSE(r);
        // Goes through the text of the reply, so the check sees the field as the page would
        // receive it.
        auto reply = parse_json(bridge_reply(7, r));
        ASSERT_TRUE(reply);
        const Json* plain = reply->find("plain");
        std::string expected = c.plain(f);
        // For a tool's own words the field must be absent, not merely empty.
        if (expected.empty()) {
            EXPECT_EQ(plain, nullptr) << r.error();
            continue;
        }
        ASSERT_NE(plain, nullptr) << r.error();
        EXPECT_EQ(plain->as_string(), expected) << r.error();
        // The sentence is one of the lines of the words, perhaps after a step's label.
        bool found = false;
        // A line must match as a whole, alone (step -1) or after one of the nine labels, steps 0
        // to 8. With step 0 it would read "Create the database folder: " and then the sentence. An
        // install step added later needs a higher bound here.
        for (auto line : split_lines(r.error())) {
            for (int step = -1; step < 9; ++step) {
                std::string label = step < 0 ? "" : std::string(install_step_label(step)) + ": ";
                found = found || std::string(line) == label + expected;
            }
        }
        EXPECT_TRUE(found) << r.error();
    }
}

// Everything that starts, stops, reconfigures or restarts the server waits for no backup or
// restore: it is refused with a sentence saying what runs, and touches nothing. Quit, from
// the page and from the tray, is refused during a restore.
TEST(Commands, WhatChangesTheServerIsRefusedWhileARestoreRuns) {
    Fixture f;
    f.install();
    fs::create_directories(f.dir / "pos-db");
    f.held = f.app.maintenance.try_begin(RunKind::restore);
    ASSERT_TRUE(f.held);
    // The second text is the start of the advice: "Quit" gives "A restore is running. Quit once it
    // has finished."
    const std::pair<const char*, const char*> cases[] = {
        {"start_server", "Start the server"},
        {"stop_server", "Stop the server"},
        {"clear_stale_lock", "Clear the leftover lock file"},
        {"switch_protection_on", "Switch protection on"},
        {"quit_tray", "Quit"},
    };
    for (const auto& [command, what] : cases) {
        auto r = f.call(command);
        ASSERT_FALSE(r) << command;
        EXPECT_EQ(r.failure().plain,
                  "A restore is running. " + std::string(what) + " once it has finished.");
    }
    EXPECT_TRUE(f.tools.calls().empty());
    EXPECT_TRUE(f.shell.quit_codes.empty());
    handle_tray_choice(f.app, f.shell, f.runtime, "start");
    // Waits for the tray's answer before the list of calls is checked, or a late tool call could
    // be missed.
    EXPECT_EQ(f.shell.wait_for("server-changed", 1).size(), 1u);
    handle_tray_choice(f.app, f.shell, f.runtime, "quit");
    EXPECT_TRUE(f.shell.quit_codes.empty());
    EXPECT_TRUE(f.tools.calls().empty());

    // The same command is accepted once the run has ended, so the refusal above came from the
    // restore alone.
    f.held.reset();
    ASSERT_TRUE(f.call("quit_tray"));
    EXPECT_EQ(f.shell.quit_codes, std::vector<int>{0});
}
