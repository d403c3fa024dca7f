/*
 * Runs the database install against scripted tools and real temporary folders, so the order of
 * steps, the exact command lines and what is left on disk can all be checked. The InstallSteps
 * tests drive the bare steps: each outcome goes to a report callback, and a failure undoes this
 * run's work, last first. The Install tests go through run_install, which adds the checks made
 * before the first step, the guard against two installs at once and the saving of the settings.
 * Tools, Folders and InstallWorld are the shared fixtures; a test names the call that should fail
 * and then compares the recorded calls, events and folders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/common/paths.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/common/settings.hpp"
#include "core/install/install.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service_files.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// In run order. Step numbers count from 0, so "Stop the database" is step 4 and the firewall step,
// which is added only on request, is step 8.
const std::vector<std::string> kEightLabels = {
    "Prepare the backup folder",        "Create the database folder", "Start the database once",
    "Create the role and the database", "Stop the database",          "Write the settings files",
    "Install the Windows service",      "Start the service",
};

// Gives the rest of the first argument that starts with the prefix, or an empty string when there
// is none: "--pwfile=/x/pw" with prefix "--pwfile=" gives "/x/pw".
std::string arg_after(const ToolCall& call, const std::string& prefix) {
    for (const auto& a : call.args) {
        if (starts_with(a, prefix)) {
            return a.substr(prefix.size());
        }
    }
    return {};
}

// Drops the folder, so a tool started by its full path and one started by its bare name compare
// alike.
std::string tool_name(const ToolCall& call) {
    return path_text(path_from_text(call.program).filename());
}

// Scripted PostgreSQL and Windows tools that all succeed, except the one named by
// `failing`: "initdb", "pg_ctl start", "pg_ctl stop", "pg_ctl register", "psql 1" (the
// first psql run), "sc start", "netsh add".
struct Tools {
    ScriptedTools tools;
    // Read at each call, so a test may set or clear it after construction. Empty means that every
    // tool succeeds.
    std::string failing;
    // The pretended state of the Windows service: sc query reports it, and the other sc verbs
    // change it.
    std::shared_ptr<bool> running = std::make_shared<bool>(false);
    // Counts from 1 to form the names "psql 1", "psql 2" that `failing` is compared with.
    int psql_runs = 0;
    // Runs inside the initdb call (the password file exists only then).
    std::function<void(const ToolCall&)> during_initdb;
    // What each psql run was given to read with -f, read while it runs.
    std::vector<std::string> psql_scripts;
    // icacls /restore: the folder given and the saved list it was handed.
    std::vector<std::pair<std::string, std::string>> restored;

    // The handlers keep a pointer to this object, so it has to stay where it was built for as long
    // as its tools are used.
    Tools() {
        // A failure here is a tool that ran and reported an error, not one that could not be
        // started. Tests expect its "... went wrong" text word for word in the step's outcome.
        auto answer = [this](std::string what) -> Result<ToolOutput> {
            if (what == failing) {
                return output("", what + " went wrong", false);
            }
            return output("");
        };
        // The hook runs before the answer, so an initdb that is told to fail can still leave files
        // behind for the undo to deal with.
        tools.on("initdb.exe", [this, answer](const ToolCall& c) {
            if (during_initdb) {
                during_initdb(c);
            }
            return answer("initdb");
        });
        tools.on("pg_ctl.exe", [answer](const ToolCall& c) {
            // pg_ctl takes "register" as its first argument but "start" and "stop" as its last, so
            // the verb is looked for in both places.
            return answer("pg_ctl " + (c.args[0] == "register" ? c.args[0] : c.args.back()));
        });
        tools.on("psql.exe", [this, answer](const ToolCall& c) {
            // The script is read during the call because it need not exist afterwards. Stopping
            // one short of the end keeps a trailing "-f" from reading past the arguments.
            for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
                if (c.args[i] == "-f") {
                    psql_scripts.push_back(read_file(path_from_text(c.args[i + 1])));
                }
            }
            return answer("psql " + std::to_string(++psql_runs));
        });
        tools.on("sc.exe", [this, answer](const ToolCall& c) -> Result<ToolOutput> {
            // Queries are answered from `running` and cannot be made to fail.
            if (c.args[0] == "query") {
                return output(
                    std::string("SERVICE_NAME: TarvikPosDb\n        STATE              : ") +
                    (*running ? "4  RUNNING\n" : "1  STOPPED\n"));
            }
            auto r = answer("sc " + c.args[0]);
            // A verb that fails leaves the state alone. Any other verb than start, "failure"
            // included, sets it to stopped, which is harmless only because the install calls start
            // after it.
            if (r && r->ok) {
                *running = c.args[0] == "start";
            }
            return r;
        });
        tools.on("netsh.exe", [answer](const ToolCall& c) -> Result<ToolOutput> {
            // No rule exists beforehand, so an undo of the firewall step has nothing to put back
            // and just deletes.
            if (c.args[2] == "show") {
                return netsh_shown_rules({});
            }
            return answer("netsh " + c.args[2]);
        });
        // A saved access list is a file the restore is given back.
        tools.on("icacls.exe", [this](const ToolCall& c) {
            // The saved file names the folder it was made for, so a restore can be shown to have
            // received that very list and not another.
            if (c.args[1] == "/save") {
                write_text(path_from_text(c.args[2]), "saved list of " + c.args[0]);
            } else if (c.args[1] == "/restore") {
                restored.emplace_back(c.args[0], read_file(path_from_text(c.args[2])));
            }
            return output("");
        });
    }
};

using Events = std::vector<std::pair<int, Status>>;

// Keeps a reference to the list, which must outlive the run. The failing step is recorded too, as
// the last entry.
InstallReport recorder(Events& events) {
    return [&events](int step, const Status& outcome) { events.emplace_back(step, outcome); };
}

// A request whose folders all lie in one temporary folder. Neither the data folder nor "far"
// exists yet, so an install has to make them, and a failed one has to remove them.
struct Folders {
    TempDir dir;
    InstallRequest request(bool firewall = false) const {
        InstallRequest r;
        r.pgsql_dir = dir / "pgsql";
        r.data_dir = path_text(dir / "data");
        r.backup_dir = path_text(dir / "far" / "backups");
        r.port = 7432;
        r.open_firewall = firewall;
        return r;
    }
};

// Anchored at both ends, so a longer text that merely contains 32 hex digits does not match.
const std::regex kPasswordForm("^[0-9a-f]{32}$");

} // namespace

TEST(InstallSteps, RunInOrderAndRunTheToolsWithTheSuperuserPasswordNeverTrusting) {
    for (bool firewall : {false, true}) {
        SCOPED_TRACE(firewall ? "with firewall" : "without firewall");
        Folders f;
        Tools t;
        Events events;
        // Long and distinctive, so finding it in an argument can only mean that the password
        // leaked there.
        const std::string password = "00112233445566778899aabbccddeeff";
        auto request = f.request(firewall);
        // The apostrophe has to be doubled inside an SQL literal; unescaped, it would end the
        // literal early and break the statement.
        request.pos_password = "it's mine";
        ASSERT_TRUE(run_install_steps(t.tools, request, password, recorder(events)));

        std::vector<std::string> labels;
        for (const auto& [step, outcome] : events) {
            labels.emplace_back(install_step_label(step));
            EXPECT_TRUE(outcome.ok());
            EXPECT_EQ(outcome.error(), "");
        }
        auto expected = kEightLabels;
        if (firewall) {
            expected.push_back("Open the port in Windows Firewall");
        }
        EXPECT_EQ(labels, expected);

        std::vector<ToolCall> pg;
        // Picks out the calls to PostgreSQL's own programs by their folder. They must come from
        // the chosen pgsql folder's bin, not from whatever else the machine has installed.
        for (const auto& c : t.tools.calls()) {
            if (c.program.find("pgsql") != std::string::npos) {
                pg.push_back(c);
                EXPECT_EQ(path_from_text(c.program).parent_path(), f.dir / "pgsql" / "bin");
            }
        }
        ASSERT_EQ(pg.size(), 5u); // initdb, start, psql, stop, register
        const std::string data = request.data_dir;
        // The file's path differs from run to run, so it is taken from the call and put back into
        // the expected arguments.
        const std::string pwfile = arg_after(pg[0], "--pwfile=");
        EXPECT_FALSE(pwfile.empty());
        // scram-sha-256 makes the new cluster ask for a password from its first start; initdb's
        // own default would let local connections in without one.
        EXPECT_EQ(pg[0].args,
                  (std::vector<std::string>{"-D", data, "-U", "postgres", "-A", "scram-sha-256",
                                            "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C"}));
        // During setup the server listens on the loopback address alone, so other machines cannot
        // reach it before the settings files are written.
        EXPECT_EQ(pg[1].args,
                  (std::vector<std::string>{"-D", data, "-w", "-t", "60", "-o",
                                            "-p 7432 -c listen_addresses=127.0.0.1", "start"}));
        // The role and the database come from a script file: neither password is on the
        // command line, and the superuser's is initdb's alone.
        ASSERT_EQ(t.psql_scripts.size(), 1u);
        // The first statement keeps a failed CREATE ROLE, password and all, out of the server's
        // log. The expected text also shows the apostrophe doubled.
        EXPECT_EQ(t.psql_scripts[0], "SET log_min_error_statement = panic;\n"
                                     "CREATE ROLE tarvik_pos LOGIN PASSWORD 'it''s mine';\n"
                                     "CREATE DATABASE pos OWNER tarvik_pos ENCODING 'UTF8';\n");
        // Command lines can be read by other processes on the machine, so neither password may
        // appear in any of these calls.
        for (const auto& call : pg) {
            for (const auto& arg : call.args) {
                EXPECT_EQ(arg.find(password), std::string::npos) << arg;
                EXPECT_EQ(arg.find("it's mine"), std::string::npos) << arg;
            }
        }
        // psql gets the superuser's password through its environment instead.
        EXPECT_EQ(pg[2].env, pg_client_env(password));
        EXPECT_EQ(pg[3].args,
                  (std::vector<std::string>{"-D", data, "-w", "-t", "60", "-m", "fast", "stop"}));
        EXPECT_EQ(pg[4].args[0], "register");
        EXPECT_TRUE(*t.running);
        // The newline is part of the search, so a port that only begins with 7432 would not pass.
        EXPECT_NE(read_file(f.dir / "data" / "postgresql.conf").find("port = 7432\n"),
                  std::string::npos);
        EXPECT_TRUE(fs::is_directory(f.dir / "far" / "backups"));
        EXPECT_EQ(t.tools.count("netsh.exe"), firewall ? 3u : 0u); // show, delete, add
    }
}

namespace {

// "pg_ctl stop", "sc start", "netsh add", ... for the calls from `first` on (no sc queries).
std::vector<std::string> actions(const std::vector<ToolCall>& calls, std::size_t first) {
    // Shortens recorded calls to readable names, beginning at index `first`. With 0 it covers the
    // whole run; with the count taken at a failure it gives only what the undo ran.
    std::vector<std::string> out;
    for (std::size_t i = first; i < calls.size(); ++i) {
        const auto& c = calls[i];
        auto name = tool_name(c);
        if (name == "pg_ctl.exe") {
            // Both registration verbs come first in pg_ctl's arguments, while start and stop come
            // last.
            bool named_first = c.args[0] == "register" || c.args[0] == "unregister";
            out.push_back("pg_ctl " + (named_first ? c.args[0] : c.args.back()));
        } else if (name == "sc.exe" && c.args[0] != "query") {
            out.push_back("sc " + c.args[0]);
        } else if (name == "netsh.exe") {
            out.push_back("netsh " + c.args[2]);
        } else if (name != "sc.exe") {
            out.push_back(name);
        }
    }
    return out;
}

} // namespace

// Makes each step from initdb on fail in turn. The undo list shows what had been done by then:
// after "sc start" fails only the registration is left to take back, while after "netsh add" the
// rule, the running service and the registration go in that order.
TEST(InstallSteps, AFailureStopsTheStepsAndTakesBackWhatThisRunMadeLastFirst) {
    struct Case {
        std::string failing;
        std::size_t events;            // the last one fails
        std::string failing_tool;      // the last tool the steps ran; empty: not a tool step
        std::vector<std::string> undo; // the tools run after the failure, in order
    };
    // The counts include the failing step: initdb belongs to the second step, so two events
    // arrive. From "postgresql.conf" on, the server has already been stopped, so the undo no
    // longer calls pg_ctl stop.
    const Case cases[] = {
        {"initdb", 2, "initdb.exe", {}},
        // A start that failed is asked to stop all the same (it may have got far enough).
        {"pg_ctl start", 3, "pg_ctl.exe", {"pg_ctl stop"}},
        {"psql 1", 4, "psql.exe", {"pg_ctl stop"}},
        {"pg_ctl stop", 5, "pg_ctl.exe", {"pg_ctl stop"}},
        {"postgresql.conf", 6, "", {}},
        {"pg_ctl register", 7, "pg_ctl.exe", {}},
        {"sc start", 8, "sc.exe", {"pg_ctl unregister"}},
        // The rule's delete went through before the add failed: the rules go back to how
        // they were (none).
        {"netsh add", 9, "netsh.exe", {"netsh delete", "sc stop", "pg_ctl unregister"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        Folders f;
        Tools t;
        t.failing = c.failing;
        // Stands for somebody's own file, which the undo must not sweep away with the folders it
        // removes.
        write_text(f.dir / "there before", "stays");
        // A folder in the place of postgresql.conf makes writing that file fail, which gives a
        // failure that comes from no tool.
        if (c.failing == "postgresql.conf") {
            t.during_initdb = [&f](const ToolCall&) {
                fs::create_directories(f.dir / "data" / "postgresql.conf");
            };
        } else {
            t.during_initdb = [&f](const ToolCall&) { make_cluster_files(f.dir / "data"); };
        }
        Events events;
        // Overwritten at each report, so it ends as the number of calls made when the failing step
        // reported. Calls from that index on belong to the undo.
        std::size_t calls_at_failure = 0;
        auto report = [&](int step, const Status& outcome) {
            events.emplace_back(step, outcome);
            calls_at_failure = t.tools.calls().size();
        };
        auto result = run_install_steps(t.tools, f.request(true), "pw", report);
        ASSERT_FALSE(result);
        ASSERT_EQ(events.size(), c.events);
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_TRUE(events[i].second.ok());
        }
        const auto& [step, outcome] = events.back();
        ASSERT_FALSE(outcome.ok());
        std::string message = std::string(install_step_label(step)) + ": " + outcome.error();
        // `failing` stays set during the undo, so its own stop fails as well. That second failure
        // is added to the message, and the folders are removed all the same.
        if (c.failing == "pg_ctl stop") {
            // The server would not stop, and does not stop for the undo either: said so.
            EXPECT_EQ(result.error(), message +
                                          "\nThe failed install could not take everything "
                                          "back:\nstopping the database: pg_ctl stop went wrong");
        } else {
            EXPECT_EQ(result.error(), message);
        }
        if (c.failing_tool.empty()) {
            auto conf = path_text(config_file_path(f.dir / "data", "postgresql.conf"));
            EXPECT_TRUE(starts_with(outcome.error(), conf + ": ")) << outcome.error();
        } else {
            EXPECT_EQ(outcome.error(), c.failing + " went wrong");
            // The call just before the undo began is the one that failed.
            EXPECT_EQ(tool_name(t.tools.calls()[calls_at_failure - 1]), c.failing_tool);
        }
        EXPECT_EQ(actions(t.tools.calls(), calls_at_failure), c.undo);
        // The folders this run made are gone again; what was there before stays.
        EXPECT_FALSE(*t.running);
        // An exact list: the data folder, the local backups and the far folder must all be gone,
        // with nothing else lost.
        EXPECT_EQ(folder_names(f.dir.path()), (std::vector<std::string>{"there before"}));
    }
}

// The restart settings are an extra: sc may refuse them and the install still has to succeed and
// end with a running service.
TEST(InstallSteps, TheServiceRestartsAfterAFailureAndSCsRefusalOfThatFailsNothing) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "sc failure refused" : "sc failure taken");
        Folders f;
        Tools t;
        if (refused) {
            t.failing = "sc failure";
        }
        ASSERT_TRUE(run_install_steps(t.tools, f.request(false), "pw", [](int, const Status&) {}));
        auto done = actions(t.tools.calls(), 0);
        // Compares everything from the registration on, which fixes the order: the service must
        // exist before restarts can be set, and they are set before it first starts.
        auto registered = std::find(done.begin(), done.end(), "pg_ctl register");
        ASSERT_NE(registered, done.end());
        EXPECT_EQ(std::vector<std::string>(registered, done.end()),
                  (std::vector<std::string>{"pg_ctl register", "sc failure", "sc start"}));
        for (const auto& c : t.tools.calls()) {
            if (tool_name(c) == "sc.exe" && c.args[0] == "failure") {
                // sc takes "reset=" and its value as separate arguments. The failure count resets
                // after 86400 seconds, one day, and the restarts wait 10, 30 and 60 seconds, given
                // in milliseconds.
                EXPECT_EQ(c.args, (std::vector<std::string>{"failure", "TarvikPosDb",
                                                            "reset=", "86400", "actions=",
                                                            "restart/10000/restart/30000/"
                                                            "restart/60000"}));
            }
        }
        EXPECT_TRUE(*t.running);
    }
}

TEST(InstallSteps, ADataFolderFoundEmptyIsLeftEmptyAndOnlyItGetsTheAccessGrant) {
    const char* old_user = std::getenv("USERNAME");
    // Copied before the variable is changed, because the pointer from getenv may no longer be
    // valid after that.
    const std::optional<std::string> saved_user =
        old_user ? std::optional<std::string>(old_user) : std::nullopt;
    // A fixed name makes the run independent of the account the tests run under, and of systems
    // that do not set USERNAME.
    set_env("USERNAME", "till-admin");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare; // given the data folder
        bool granted;
        std::vector<std::string> left; // in the data folder after the failed install
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, true, {}},
        {"empty", [](const fs::path& d) { fs::create_directories(d); }, true, {}},
        {"not empty",
         [](const fs::path& d) { write_text(d / "notes.txt", "mine"); },
         false,
         {"notes.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders f;
        Tools t;
        // Failing this late means that both grants have been made, so the undo has access lists to
        // deal with.
        t.failing = "sc start";
        const fs::path data = f.dir / "data";
        c.prepare(data);
        if (c.name == "not empty") {
            t.failing = "initdb"; // initdb refuses a folder that holds anything
        } else {
            // Leaves a file in the data folder, so an emptied folder afterwards proves that the
            // undo cleared it.
            t.during_initdb = [&data](const ToolCall&) { write_text(data / "PG_VERSION", "15\n"); };
        }
        // The report callback may be null; the steps run the same without it.
        ASSERT_FALSE(run_install_steps(t.tools, f.request(), "pw", nullptr));
        std::vector<std::string> icacls;
        for (const auto& call : t.tools.calls()) {
            if (tool_name(call) == "icacls.exe") {
                icacls.push_back(call.args[1]);
            }
        }
        // A folder found empty gets its own access list back; a made one goes as a whole.
        // The second grant is the archive folder's, which the install made and removes.
        const std::vector<std::string> expected_icacls =
            !c.granted          ? std::vector<std::string>{}
            : c.name == "empty" ? std::vector<std::string>{"/save", "/grant", "/grant", "/restore"}
                                : std::vector<std::string>{"/grant", "/grant"};
        // The save has to come before the first grant, or the restore would bring back the list
        // already changed. A folder that held files gets no icacls call at all.
        EXPECT_EQ(icacls, expected_icacls);
        if (c.name == "empty") {
            // icacls restores by entry name below the folder it is given, so the restore names the
            // parent, while the list was saved for the data folder itself.
            EXPECT_EQ(t.restored,
                      (std::vector<std::pair<std::string, std::string>>{
                          {path_text(f.dir.path()), "saved list of " + path_text(data)}}));
        }
        if (c.name == "missing") {
            // A folder the install made disappears, whereas one that was there stays, with just
            // the files it had.
            EXPECT_FALSE(fs::exists(data));
        } else {
            EXPECT_EQ(folder_names(data), c.left);
        }
    }
    // The environment belongs to the whole process, so later tests must find it as it was,
    // including the case where the variable was not set.
    if (saved_user) {
        set_env("USERNAME", *saved_user);
    } else {
        unset_env("USERNAME");
    }
}

TEST(InstallSteps, AnUnwritableBackupFolderStopsBeforeTheDataFolderIsTouched) {
    Folders f;
    Tools t;
    // With a file named "far", the folder "far/backups" cannot be created, whatever rights the
    // test has.
    write_text(f.dir / "far", "a file where the folder's parent should be");
    Events events;
    auto result = run_install_steps(t.tools, f.request(), "pw", recorder(events));
    ASSERT_FALSE(result);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(install_step_label(events[0].first), "Prepare the backup folder");
    EXPECT_FALSE(events[0].second.ok());
    EXPECT_TRUE(starts_with(events[0].second.error(), f.request().backup_dir + ": "));
    EXPECT_EQ(result.error(), "Prepare the backup folder: " + events[0].second.error());
    EXPECT_FALSE(fs::exists(f.dir / "data"));
    // The backup folder is tried first because that costs nothing to undo: no tool has run and no
    // data folder exists.
    EXPECT_TRUE(t.tools.calls().empty());
}

TEST(InstallSteps, TheDatabaseFolderIsRefusedWhenItHoldsAClusterOrCannotBeMade) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;           // given the data folder
        std::function<std::string(const std::string&)> message; // given the data folder text
        // False when the message ends in the system's own words, which differ between platforms.
        // Then only the start is compared, plus the fact that something follows it.
        bool exact;
    };
    // Anything named PG_VERSION counts as a cluster, even a folder. In the last case the parent is
    // a file, so the data folder cannot be created.
    const Case cases[] = {
        {"holds PG_VERSION", [](const fs::path& d) { write_text(d / "PG_VERSION", "15\n"); },
         [](const std::string& d) {
             return d + " already holds a database. Pick an empty folder, or uninstall first.";
         },
         true},
        {"PG_VERSION is a folder",
         [](const fs::path& d) { fs::create_directories(d / "PG_VERSION"); },
         [](const std::string& d) {
             return d + " already holds a database. Pick an empty folder, or uninstall first.";
         },
         true},
        {"parent is a file", [](const fs::path& d) { write_text(d.parent_path(), "x"); },
         [](const std::string& d) { return d + ": "; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders f;
        Tools t;
        auto request = f.request();
        request.data_dir = path_text(f.dir / "parent" / "pos-db");
        c.prepare(f.dir / "parent" / "pos-db");
        Events events;
        auto result = run_install_steps(t.tools, request, "pw", recorder(events));
        // Preparing the backup folder succeeds first, so the refusal is the second event.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[0].second.ok());
        ASSERT_FALSE(events[1].second.ok());
        const std::string expected = c.message(request.data_dir);
        if (c.exact) {
            EXPECT_EQ(events[1].second.error(), expected);
        } else {
            EXPECT_TRUE(starts_with(events[1].second.error(), expected))
                << events[1].second.error();
            EXPECT_GT(events[1].second.error().size(), expected.size());
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Create the database folder: " + events[1].second.error());
        // The refusal must come from the install's own check, before initdb is started on that
        // folder.
        EXPECT_EQ(t.tools.count("initdb.exe"), 0u);
    }
}

TEST(InstallSteps, ThePasswordFileExistsOnlyWhileInitdbRunsAndIsTheOwnersAlone) {
    for (bool initdb_fails : {false, true}) {
        SCOPED_TRACE(initdb_fails ? "initdb fails" : "initdb succeeds");
        Folders f;
        Tools t;
        // Either way the run ends early: once with initdb failing, once just after it succeeded.
        // The password file has to be gone in both.
        t.failing = initdb_fails ? "initdb" : "pg_ctl start";
        fs::path pwfile;
        std::string content;
        fs::perms perms{};
        // Everything about the file is noted inside the call, the one moment at which it can be
        // looked at.
        t.during_initdb = [&](const ToolCall& c) {
            pwfile = path_from_text(arg_after(c, "--pwfile="));
            content = read_file(pwfile);
            perms = fs::status(pwfile).permissions();
        };
        (void)run_install_steps(t.tools, f.request(), "0123456789abcdef0123456789abcdef", nullptr);
        ASSERT_FALSE(pwfile.empty());
        EXPECT_EQ(content, "0123456789abcdef0123456789abcdef\n");
        // Windows does not express access through these permission bits, so they are compared
        // elsewhere only.
        if (!kWindowsPaths) {
            EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_FALSE(fs::exists(pwfile));
        // The file sits in a folder of its own, which must not be left behind either.
        EXPECT_FALSE(fs::exists(pwfile.parent_path()));
    }
}

TEST(InstallSteps, TheLabelsInRunOrderForEitherFirewallChoiceAreTheOnesTheRunReports) {
    for (bool firewall : {false, true}) {
        SCOPED_TRACE(firewall ? "with firewall" : "without firewall");
        auto expected = kEightLabels;
        if (firewall) {
            expected.push_back("Open the port in Windows Firewall");
        }
        auto labels = install_step_labels(firewall);
        // These labels are available before a run, so a caller can list the steps ahead. They must
        // match, in number and order, what the run then reports.
        EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.end()), expected);

        Folders f;
        Tools t;
        Events events;
        ASSERT_TRUE(run_install_steps(t.tools, f.request(firewall), "pw", recorder(events)));
        std::vector<std::string_view> reported;
        for (const auto& event : events) {
            reported.push_back(install_step_label(event.first));
        }
        EXPECT_EQ(reported, labels);
    }
}

TEST(InstallSteps, AFailedInstallTakesAwayTheFoldersItMadeAboveTheDataFolderToo) {
    // The local backups and their archive sit beside the data folder, in the folder made for it.
    Folders f;
    Tools t;
    t.failing = "sc start";
    auto request = f.request();
    // "new" does not exist, so the install has to create two levels and take both away again.
    request.data_dir = path_text(f.dir / "new" / "pos-db");
    t.during_initdb = [&](const ToolCall&) {
        write_text(path_from_text(request.data_dir) / "PG_VERSION", "15\n");
    };
    bool archive_made = false;
    auto report = [&](int step, const Status&) {
        // Step 4 is the database's stop, by which time the local backups folder should exist.
        // Without this check the empty folder at the end would prove nothing about it.
        archive_made = archive_made || (step == 4 && fs::is_directory(f.dir / "new" / "backups"));
    };
    ASSERT_FALSE(run_install_steps(t.tools, request, "pw", report));
    EXPECT_TRUE(archive_made);
    EXPECT_EQ(folder_names(f.dir.path()), std::vector<std::string>{});
}

TEST(InstallSteps, UnknownStepNumbersHaveNoLabelAndFail) {
    Folders f;
    Tools t;
    // Valid numbers run from 0 to 8, so 9 is the first one past the end.
    EXPECT_EQ(install_step_label(9), "");
    EXPECT_EQ(install_step_label(-1), "");
    EXPECT_FALSE(run_install_step(t.tools, 9, f.request(), "pw"));
    EXPECT_TRUE(t.tools.calls().empty());
}

TEST(SuperuserPassword, IsThirtyTwoLowerCaseHexDigitsAndNewEachTime) {
    auto a = make_superuser_password();
    auto b = make_superuser_password();
    EXPECT_TRUE(std::regex_match(a, kPasswordForm)) << a;
    EXPECT_TRUE(std::regex_match(b, kPasswordForm)) << b;
    // With 128 random bits an accidental repeat is out of the question, so equal values would mean
    // a fixed password.
    EXPECT_NE(a, b);
}

namespace {

// A whole environment for run_install. `app` is declared after the folders and tools it is built
// with, so it is destroyed before them.
struct InstallWorld {
    Folders f;
    Tools t;
    fs::path settings_path;
    std::unique_ptr<Environment> app;
    Events events;

    // Without an argument the settings file lies in this world's own temporary folder; a test that
    // wants saving to fail passes another path.
    explicit InstallWorld(fs::path settings = {}) {
        settings_path = settings.empty() ? f.dir / "Tarvik" / "dbserver.json" : settings;
        app = std::make_unique<Environment>(f.dir / "pgsql", settings_path, f.dir.path(),
                                            std::nullopt, t.tools);
    }
    Status install(bool firewall = false, std::uint16_t port = 7432) {
        auto r = f.request();
        return run_install(*app, port, r.data_dir, r.backup_dir, firewall, recorder(events));
    }
};

} // namespace

TEST(Install, SavesTheSettingsFillsTheSlotAndLogsTheInfoLine) {
    LogCapture log;
    InstallWorld w;
    std::string pwfile_content;
    // run_install makes the superuser's password itself, so the file handed to initdb is the place
    // to catch it for comparing with the saved one.
    w.t.during_initdb = [&](const ToolCall& c) {
        pwfile_content = read_file(path_from_text(arg_after(c, "--pwfile=")));
    };
    ASSERT_TRUE(w.install(true));
    EXPECT_EQ(w.events.size(), 9u);

    auto saved = load_settings(w.settings_path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->port, 7432);
    EXPECT_EQ(saved->data_dir, w.f.request().data_dir);
    EXPECT_EQ(saved->backup_dir, w.f.request().backup_dir);
    // The hour, the number kept and the POS password are not passed to run_install, so these
    // checks pin the values a new install starts with.
    EXPECT_EQ(saved->backup_hour, 3);
    EXPECT_EQ(saved->keep, 14u);
    EXPECT_EQ(saved->pos_password, "HARBOR_TIL_DUSK_7319");
    EXPECT_TRUE(std::regex_match(saved->superuser_password, kPasswordForm));
    // The password initdb and psql were given is the one saved.
    EXPECT_EQ(pwfile_content, saved->superuser_password + "\n");
    for (const auto& c : w.t.tools.calls()) {
        if (tool_name(c) == "psql.exe") {
            EXPECT_EQ(c.env, pg_client_env(saved->superuser_password));
        }
    }
    // The settings held in memory must equal the file's, so the program can go on without a
    // restart.
    auto held = w.app->copy_settings();
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, *saved);

    const std::string info = "[INFO] installed on port 7432 at " + w.f.request().data_dir;
    // The log must hold exactly this one line, so nothing else about the install, such as a
    // password, is written there.
    EXPECT_EQ(log.lines(), std::vector<std::string>{info});

    // A second install gets a password of its own.
    InstallWorld other;
    ASSERT_TRUE(other.install());
    EXPECT_NE(other.app->copy_settings()->superuser_password, held->superuser_password);
}

TEST(Install, ASettingsFileThatCannotBeSavedFailsAfterEveryStepSucceeded) {
    TempDir outside;
    // A file in the place of the settings folder lets every step succeed and only the final save
    // fail.
    write_text(outside / "Tarvik", "a file where the folder should be");
    InstallWorld w(outside / "Tarvik" / "dbserver.json");
    auto result = w.install();
    ASSERT_FALSE(result);
    ASSERT_EQ(w.events.size(), 8u);
    for (const auto& [step, outcome] : w.events) {
        EXPECT_TRUE(outcome.ok()) << install_step_label(step);
    }
    const std::string prefix = path_text(w.settings_path) + ": ";
    EXPECT_TRUE(starts_with(result.error(), prefix)) << result.error();
    EXPECT_GT(result.error().size(), prefix.size());
    // Settings that could not be saved must not be held in memory either, or the program would
    // count as installed until its next start.
    EXPECT_FALSE(w.app->copy_settings());
    // Not installed, so nothing of the install may stand in the way of the next try.
    EXPECT_FALSE(*w.t.running);
    // The undo also covers a failure after the last step: the service is stopped first and its
    // registration is the last thing taken back.
    EXPECT_EQ(w.t.tools.calls().back().args[0], "unregister");
    EXPECT_FALSE(fs::exists(w.f.dir / "data"));
}

TEST(Install, RefusesPortZeroAndASecondInstallBeforeAnyStep) {
    InstallWorld w;
    auto zero = w.install(false, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "Choose a port from 1 to 65535.");
    EXPECT_TRUE(w.events.empty());
    EXPECT_TRUE(w.t.tools.calls().empty());

    // A second install started while the first one runs (here: from inside its initdb).
    InstallWorld second;
    // Empty until the inner install has been tried, so the test can tell an attempt that never
    // happened from one that was refused.
    std::optional<Status> nested;
    w.t.during_initdb = [&](const ToolCall&) {
        if (!nested) {
            // `second` has its own environment and tools, so its refusal shows that the guard
            // holds across environments and not just within one.
            nested = second.install();
        }
    };
    ASSERT_TRUE(w.install());
    ASSERT_TRUE(nested);
    ASSERT_FALSE(*nested);
    EXPECT_EQ(nested->error(), "An install is already running. Wait until it has finished.");
    EXPECT_TRUE(second.events.empty());
    EXPECT_TRUE(second.t.tools.calls().empty());
    // Once the first has ended, an install runs again.
    EXPECT_TRUE(second.install());
}

TEST(Install, APortAnotherProgramHoldsIsRefusedBeforeAnythingIsTouched) {
    InstallWorld w;
    // Makes the fake tools report that process 4242 holds the port. The lookup is not counted
    // among the recorded calls, so the empty call list below still holds.
    w.t.tools.port_taken = {true, 4242, "nginx"};
    auto taken = w.install(false, 7432);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Port 7432 is already in use by another program (nginx, process "
                             "4242). Choose another port, or stop that program first.");
    EXPECT_TRUE(w.events.empty());
    EXPECT_TRUE(w.t.tools.calls().empty());
    EXPECT_FALSE(fs::exists(path_from_text(w.f.request().data_dir)));
    EXPECT_FALSE(fs::exists(path_from_text(w.f.request().backup_dir)));
    EXPECT_FALSE(w.app->copy_settings());
}

TEST(Install, RefusesFoldersThatAreNotFullPathsBeforeAnyStep) {
    InstallWorld w;
    const std::string data = w.f.request().data_dir;
    const std::string backup = w.f.request().backup_dir;
    const std::string data_example = kWindowsPaths ? "D:\\pos-db" : "/srv/pos-db";
    const std::string backup_example =
        kWindowsPaths ? "\\\\server\\share\\pos-backups" : "/mnt/pos-backups";
    struct Case {
        std::string data, backup, error;
    };
    // Paths are not trimmed: a leading space makes a full path relative and is refused as such. An
    // empty data folder gets the same message, while a blank backup folder gets its own.
    const std::vector<Case> cases = {
        {"pos-db", backup,
         "The data folder must be a full path, such as " + data_example +
             ": \"pos-db\" is not one."},
        {" " + data, backup,
         "The data folder must be a full path, such as " + data_example + ": \" " + data +
             "\" is not one."},
        {"", backup,
         "The data folder must be a full path, such as " + data_example + ": \"\" is not one."},
        {data, "pos-backups",
         "The backup folder must be a full path, such as " + backup_example +
             ": \"pos-backups\" is not one."},
        {data, " " + backup,
         "The backup folder must be a full path, such as " + backup_example + ": \" " + backup +
             "\" is not one."},
        {data, "  ", "Choose a folder for the backups."},
    };
    for (const auto& c : cases) {
        // Calls run_install directly because InstallWorld's own install can use only the standard
        // folders.
        auto r = run_install(*w.app, 7432, c.data, c.backup, true, recorder(w.events));
        ASSERT_FALSE(r) << c.data << " | " << c.backup;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(w.events.empty());
    EXPECT_TRUE(w.t.tools.calls().empty());
    // A relative path that slipped through would have been created in the current directory.
    EXPECT_FALSE(fs::exists("pos-db"));
    EXPECT_FALSE(fs::exists("pos-backups"));
}

TEST(Install, RefusesADataFolderThatHoldsFilesBeforeAnyStep) {
    InstallWorld w;
    const std::string data = w.f.request().data_dir;
    const fs::path data_path = path_from_text(data);
    write_text(data_path / "notes.txt", "mine");
    auto full = w.install();
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), data + " is not empty. Pick an empty folder, or a new one.");
    EXPECT_TRUE(w.events.empty());
    EXPECT_TRUE(w.t.tools.calls().empty());
    // The check comes before the first step, so even the backup folder, which the steps prepare
    // first, has not been made.
    EXPECT_FALSE(fs::exists(path_from_text(w.f.request().backup_dir)));
    EXPECT_EQ(folder_names(data_path), std::vector<std::string>{"notes.txt"});
    EXPECT_FALSE(w.app->copy_settings());
}

TEST(Install, AFailedInstallSavesNothingAndReleasesTheGuard) {
    InstallWorld w;
    w.t.failing = "pg_ctl start";
    auto result = w.install();
    ASSERT_FALSE(result);
    EXPECT_TRUE(starts_with(result.error(), "Start the database once: "));
    // No settings file may be left, or the next start would take the failed install for a finished
    // one.
    EXPECT_FALSE(fs::exists(w.settings_path));
    EXPECT_FALSE(w.app->copy_settings());
    w.t.failing.clear();
    InstallWorld again;
    // Would be refused as already running if the failed install had kept the guard.
    EXPECT_TRUE(again.install());
}

#ifndef _WIN32
// The service runs pg_ctl with the system's full rights: an install whose program folder or
// pgsql folder someone else may change is refused before it touches anything.
TEST(Install, RefusesAPgsqlFolderOthersMayChangeBeforeAnyStep) {
    InstallWorld w;
    const fs::path pgsql = w.f.dir / "pgsql";
    fs::create_directories(pgsql / "bin");
    fs::create_directories(pgsql / "lib");
    write_text(pgsql / "bin" / "pg_ctl.exe", "#!/bin/sh\n");
    // Takes write access from group and others first, as the umask may have granted it to the new
    // folders.
    for (const auto& p : {w.f.dir.path(), pgsql, pgsql / "bin", pgsql / "lib"}) {
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    // Shows that the closed folders are accepted, so each refusal below can come only from the one
    // place that was opened.
    ASSERT_TRUE(refuse_replaceable_service_files(pgsql));

    struct Case {
        fs::path loosened;
        fs::perms added;
        std::string who;
    };
    const Case cases[] = {
        {w.f.dir.path(), fs::perms::others_write, "every account"}, // the program's folder
        {pgsql, fs::perms::others_write, "every account"},
        {pgsql / "bin", fs::perms::others_write, "every account"}, // a DLL planted beside
        {pgsql / "lib", fs::perms::others_write, "every account"},
        {pgsql / "bin" / "pg_ctl.exe", fs::perms::others_write, "every account"},
    };
    for (const auto& c : cases) {
        fs::permissions(c.loosened, c.added, fs::perm_options::add);
        auto refused = w.install();
        // Closed again before the checks, so each case starts from the same state.
        fs::permissions(c.loosened, c.added, fs::perm_options::remove);
        ASSERT_FALSE(refused) << path_text(c.loosened);
        // The message names the exact folder or file that was open, not just the pgsql folder, so
        // the user knows which one to close.
        EXPECT_TRUE(starts_with(refused.error(), path_text(c.loosened) + " can be changed by " +
                                                     c.who + ", not only by administrators."))
            << refused.error();
        EXPECT_NE(refused.error().find("start the program from there"), std::string::npos);
    }
    EXPECT_TRUE(w.events.empty());
    EXPECT_TRUE(w.t.tools.calls().empty()) << "a tool ran before the refusal";
    EXPECT_FALSE(fs::exists(w.f.dir / "data"));

    // A folder another account owns (root may hand it over; others cannot).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(pgsql.c_str(), 65534, 65534), 0);
        auto refused = refuse_replaceable_service_files(pgsql);
        // Handed back before the checks, since the install at the end needs the folder to be
        // accepted again.
        ASSERT_EQ(::chown(pgsql.c_str(), 0, 0), 0);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(starts_with(refused.error(), path_text(pgsql) + " can be changed by "))
            << refused.error();
    }
    ASSERT_TRUE(w.install()) << "the install goes on once the folders are closed again";
}
#endif
