// Plain answers to a server that does not start: the lock file and the process it names,
// the server's log, folders its account may not write, and what the status and the clear
// command make of them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#ifndef _WIN32
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/program/data_folder_alert.hpp"
#include "core/program/status.hpp"
#include "core/program/tray_look.hpp"
#include "core/server/start_problems.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

#ifndef _WIN32

// The process id stands on the first line, as in PostgreSQL's own postmaster.pid. The other lines
// are the same for each caller, so two such files differ only in the process they name.
std::string pid_file(std::uint64_t pid) {
    return std::to_string(pid) +
           "\n/data\n1734200000\n7432\n/var/run/postgresql\n*\n  1 2\nready   \n";
}

// A child process that calls itself `name` and waits to be ended.
struct NamedChild {
    pid_t pid = -1;
    explicit NamedChild(const char* name) {
        pid = ::fork();
        // The child must never leave this branch, or it would run the rest of the test a second
        // time beside its parent.
        if (pid == 0) {
            ::prctl(PR_SET_NAME, name, 0, 0, 0);
            // pause returns after a handled signal, so it is called again until the child is
            // killed.
            for (;;) {
                ::pause();
            }
        }
        // The name is set by the child: wait until the system shows it.
        for (int i = 0; i < 200; ++i) {
            // Up to 200 looks with 5 ms between them give the child about a second. If the name
            // has not appeared by then, the wait ends without an error and the test's own checks
            // decide.
            auto look = platform::look_at_process(static_cast<std::uint32_t>(pid));
            if (look.program == name) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // SIGKILL cannot be caught or ignored, so the child ends for certain. Waiting for it then
    // removes its process entry; a zombie would keep the id in use.
    ~NamedChild() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// A process id that no process has: a child that has ended and been waited for.
std::uint32_t ended_pid() {
    // The id is free only once waitpid has returned, because until then the ended child is a
    // zombie and still counts as a process. The child leaves by _exit so that it neither runs the
    // test program's exit handlers nor writes out its copied buffers.
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}
#endif

} // namespace

TEST(PortInUse, NamesThePortAndItsHolderWhereKnown) {
    platform::PortUse use;
    // A free port gives no text at all instead of an empty one, so the result itself tells whether
    // there is a problem.
    EXPECT_EQ(port_in_use_text(5432, use), std::nullopt);
    use.in_use = true;
    EXPECT_EQ(port_in_use_text(5432, use), "Port 5432 is already in use by another program. "
                                           "Choose another port, or stop that program first.");
    // The id may be known while the program is not. The brackets then hold the process alone, with
    // no gap where the name would stand.
    use.pid = 812;
    EXPECT_EQ(port_in_use_text(5432, use),
              "Port 5432 is already in use by another program (process 812). Choose another "
              "port, or stop that program first.");
    use.program = "postgres.exe";
    EXPECT_EQ(port_in_use_text(5432, use),
              "Port 5432 is already in use by another program (postgres.exe, process 812). "
              "Choose another port, or stop that program first.");
}

#ifndef _WIN32
TEST(LockFile, StaleOrLiveByTheProcessItNames) {
    TempDir dir;
    EXPECT_EQ(look_at_lock_file(dir.path()).kind, LockFileLook::Kind::None);
    // A first line that is no number names no process, so the file can be neither stale nor live
    // and counts as no lock file.
    write_text(dir / "postmaster.pid", "not a number\n");
    EXPECT_EQ(look_at_lock_file(dir.path()).kind, LockFileLook::Kind::None);

    // After a power cut the id belongs to another program, or to nobody.
    NamedChild other("till-sync");
    write_text(dir / "postmaster.pid", pid_file(static_cast<std::uint64_t>(other.pid)));
    auto stale = look_at_lock_file(dir.path());
    // The process does exist here. What makes the lock stale is that the process is not the
    // database server, so checking only whether the id is in use would give the wrong verdict.
    EXPECT_EQ(stale.kind, LockFileLook::Kind::Stale);
    EXPECT_TRUE(stale.process_exists);
    EXPECT_EQ(stale.program, "till-sync");
    EXPECT_EQ(lock_file_text(stale),
              "The server's lock file " + path_text(dir / "postmaster.pid") +
                  " was left behind when the server last stopped without shutting down (a "
                  "power cut or a crash). It names process " +
                  std::to_string(other.pid) +
                  ", which is now till-sync, not the database server. Clearing the leftover "
                  "lock file moves it aside and starts the server.");
    // The other way to be stale: the id belongs to nobody, so there is no program to name and the
    // sentence ends differently.
    auto gone = ended_pid();
    write_text(dir / "postmaster.pid", pid_file(gone));
    auto nobody = look_at_lock_file(dir.path());
    EXPECT_EQ(nobody.kind, LockFileLook::Kind::Stale);
    EXPECT_FALSE(nobody.process_exists);
    EXPECT_NE(lock_file_text(nobody).find("names process " + std::to_string(gone) +
                                          ", which no longer runs."),
              std::string::npos);

    // A server really running there is never called stale, and its file stays.
    NamedChild server("postgres");
    // This child is postgres in name only. Its lock file differs from the stale one in nothing but
    // the id, so the verdict rests on the name of the process behind that id.
    const std::string live = pid_file(static_cast<std::uint64_t>(server.pid));
    write_text(dir / "postmaster.pid", live);
    auto running = look_at_lock_file(dir.path());
    EXPECT_EQ(running.kind, LockFileLook::Kind::Live);
    // The call gets the folder and not the look taken above, so it has to judge the file itself
    // before it moves anything. Its refusal is the same sentence that lock_file_text gives for a
    // live lock.
    auto refused = set_aside_stale_lock_file(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), lock_file_text(running));
    EXPECT_EQ(read_file(dir / "postmaster.pid"), live);
    EXPECT_FALSE(fs::exists(dir / "postmaster.pid.stale"));

    // A stale one is moved aside, whole.
    write_text(dir / "postmaster.pid", pid_file(static_cast<std::uint64_t>(other.pid)));
    // The child named postgres is still running at this point, but the file names the other
    // process again, and only the named process counts.
    ASSERT_TRUE(set_aside_stale_lock_file(dir.path()));
    EXPECT_FALSE(fs::exists(dir / "postmaster.pid"));
    EXPECT_EQ(read_file(dir / "postmaster.pid.stale"),
              pid_file(static_cast<std::uint64_t>(other.pid)));
}

TEST(UnwritableFolders, NamesTheFoldersTheDataFoldersOwnerMayNotWrite) {
    // Root is needed both to give the files to another account and to ask what that account may
    // do.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "asking as another account needs root";
    }
    TempDir dir;
    fs::path data = dir / "pos-db";
    for (const char* sub : {"base", "log", "pg_wal"}) {
        fs::create_directories(data / sub);
    }
    write_text(data / "PG_VERSION", "15\n");
    for (const auto& p :
         {data, data / "base", data / "log", data / "pg_wal", data / "PG_VERSION"}) {
        // Everything goes to one account that is not root, because the answer wanted is the one
        // for the owner of the data folder.
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    // The temporary folder itself stays root's. Without the search permission for others the new
    // owner could not pass through it, and no folder below would be writable for that account.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    EXPECT_TRUE(unwritable_folders(data).empty());
    // The owner keeps reading and searching, so the missing write permission alone puts a folder
    // on the list. base stays as it was and must not appear there.
    fs::permissions(data / "log", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(data / "pg_wal", fs::perms::owner_read | fs::perms::owner_exec);
    // Root itself may write there; the answer is the owner's.
    EXPECT_EQ(unwritable_folders(data), (std::vector<fs::path>{data / "log", data / "pg_wal"}));
}
#endif

TEST(ServerLog, TheLastLinesOfTheNewestLogWrittenSinceTheStart) {
    TempDir dir;
    fs::path log = dir / "log";
    std::string text;
    for (int i = 1; i <= 15; ++i) {
        text += "2026-12-14 03:00:" + std::to_string(10 + i) + " UTC [77] LOG:  line " +
                std::to_string(i) + "\r\n";
    }
    write_text(log / "postgresql-2026-12-14.log", text + "\n\n");
    write_text(log / "postgresql-2026-12-13.log", "yesterday\n");
    // This file was written last and would be the newest, so its time is set back a day. The time
    // comes from file_clock because last_write_time takes no other clock.
    auto old = std::chrono::file_clock::now() - 24h;
    fs::last_write_time(log / "postgresql-2026-12-13.log", old);

    auto now = std::chrono::system_clock::now();
    auto tail = server_log_tail(dir.path(), now - 5s, 3);
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail[0], "2026-12-14 03:00:23 UTC [77] LOG:  line 13");
    EXPECT_EQ(tail[2], "2026-12-14 03:00:25 UTC [77] LOG:  line 15");
    // A log last written before the start says nothing about it.
    EXPECT_TRUE(server_log_tail(dir.path(), now + 1h).empty());
    // A folder that does not exist gives an empty result and no exception.
    EXPECT_TRUE(server_log_tail(dir / "nowhere", now - 5s).empty());

    // Only the last 16 KiB are read. A line cut by that window is left out; a line that
    // starts exactly where the window starts is whole and kept.
    const std::string filler(16384 - 6 - 6, 'x');
    // The two sixes taken off the filler are the lengths of "first\n" and "\nlast\n": 6 + 16372 +
    // 6 = 16384 bytes, exactly one window.
    const std::string window = "first\n" + filler + "\nlast\n";
    ASSERT_EQ(window.size(), 16384u);
    // The window starts at byte 20001, right behind a newline. Nothing inside the window shows
    // that "first" is whole; only the byte before it does.
    write_text(log / "postgresql-2026-12-14.log", std::string(20000, 'o') + "\n" + window);
    EXPECT_EQ(server_log_tail(dir.path(), now - 5s, 5),
              (std::vector<std::string>{"first", filler, "last"}));
    // The window holds the same bytes as before, but an X now stands in front of it. The line is
    // really "Xfirst", so the remainder "first" has to go, although it looks like a whole line.
    write_text(log / "postgresql-2026-12-14.log", std::string(20000, 'o') + "\nX" + window);
    EXPECT_EQ(server_log_tail(dir.path(), now - 5s, 5), (std::vector<std::string>{filler, "last"}));
}

namespace {

// The order of the members matters. They are built as declared, and app takes its paths from dir
// and keeps using tools, so both must come before it; answers scripted on tools later still reach
// app. data follows app, which is why the settings are put in by the constructor's body.
struct Installed {
    TempDir dir;
    ScriptedTools tools;
    App app{dir / "pgsql", dir / "Tarvik" / "dbserver.json", dir.path(), std::nullopt, tools};
    fs::path data = dir / "pos-db";
    Installed() {
        Settings s;
        s.port = 7432;
        s.data_dir = path_text(data);
        s.backup_dir = "/far";
        app.settings.replace(s);
        make_cluster_files(data);
    }
};

} // namespace

#ifndef _WIN32
TEST(StartProblems, TheStatusOfAStoppedServerTellsAndTheClearCommandMovesOnlyAStaleFile) {
    LogCapture log;
    Installed w;
    NamedChild other("till-sync");
    write_text(w.data / "postmaster.pid", pid_file(static_cast<std::uint64_t>(other.pid)));

    // Running: the lock file is the server's own and nothing is said.
    w.tools.on("sc.exe", output(kScRunning));
    // The file names till-sync and would be stale by itself. The running service outweighs that,
    // so neither the sentence nor the flag is set.
    auto running = status_snapshot(w.app);
    EXPECT_FALSE(running.start_problem);
    EXPECT_FALSE(running.stale_lock);
    // The command checks the service on its own and does not count on the page having hidden the
    // offer.
    auto refused = clear_stale_lock(w.app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The server is Running, not stopped: its lock file is left as it is.");
    EXPECT_TRUE(fs::exists(w.data / "postmaster.pid"));

    // Stopped with a leftover lock file: the page is told and offered the way out.
    ScriptedTools stopped;
    // A second app on the same folder, with a copy of the settings, gets tools of its own, so the
    // service can be scripted afresh as stopped.
    App app{w.dir / "pgsql", w.dir / "Tarvik" / "dbserver.json", w.dir.path(),
            w.app.copy_settings(), stopped};
    // The answers are used in this order: stopped while the status is read and the file is moved,
    // then starting and running, because clearing the lock goes on to start the server.
    script_sc_queries(stopped, {kScStopped, kScStopped, kScStartPending, kScRunning});
    auto status = status_snapshot(app);
    ASSERT_TRUE(status.start_problem);
    EXPECT_EQ(*status.start_problem, lock_file_text(look_at_lock_file(w.data)));
    EXPECT_TRUE(status.stale_lock);
    EXPECT_TRUE(status_json(status).find("stale_lock")->as_bool());

    auto cleared = clear_stale_lock(app);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(fs::exists(w.data / "postmaster.pid"));
    EXPECT_TRUE(fs::exists(w.data / "postmaster.pid.stale"));
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // Only the first line is pinned, since the start that follows may log more. It gives the path
    // the file had before the move and the process it named.
    EXPECT_EQ(lines[0], "[INFO] moved the leftover lock file aside: " +
                            path_text(w.data / "postmaster.pid") + " named till-sync, process " +
                            std::to_string(other.pid) + ", which is no database server");
}
#endif

TEST(StartProblems, AFailedStartCarriesThePlainAnswersAndTheServersLogIntoTheLog) {
    LogCapture log;
    Installed w;
    w.tools.port_taken = {true, 4242, "nginx"};
    // The service begins to start and falls back to stopped, which ends the wait with an error.
    // The busy port and the server's log are then added as explanations.
    script_sc_queries(w.tools, {kScStopped, kScStartPending, kScStopped});
    write_text(w.data / "log" / "postgresql.log",
               "2026-12-14 03:00:01 UTC [9] LOG:  starting PostgreSQL 15\n"
               "2026-12-14 03:00:01 UTC [9] FATAL:  could not create any TCP/IP sockets\n");
    auto r = start_installed_server(w.app);
    ASSERT_FALSE(r);
    // The order is fixed: the service's own reason, the port, then the log under its heading. The
    // text ends without a newline.
    EXPECT_EQ(r.error(), "the service stopped again while it was starting\n"
                         "Port 7432 is already in use by another program (nginx, process 4242). "
                         "Choose another port, or stop that program first.\n"
                         "The server's log says:\n"
                         "2026-12-14 03:00:01 UTC [9] LOG:  starting PostgreSQL 15\n"
                         "2026-12-14 03:00:01 UTC [9] FATAL:  could not create any TCP/IP sockets");
    auto lines = log.lines();
    // The error has five lines, and each becomes an entry with the same prefix, so a line found by
    // itself in the log still tells what failed.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[ERROR] the service did not start: the service stopped again while it "
                        "was starting");
    EXPECT_EQ(lines[4], "[ERROR] the service did not start: 2026-12-14 03:00:01 UTC [9] FATAL:  "
                        "could not create any TCP/IP sockets");
}

TEST(DataFolder, EachWayOfBeingGoneOrDamagedIsNamedOnceWithRestoreAsTheOneOffer) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*make)(const fs::path& data);
        DataFolderProblem problem;
        const char* words; // in the sentence
    };
    const Case cases[] = {
        {"gone", [](const fs::path&) {}, DataFolderProblem::Missing, "does not exist"},
        {"emptied", [](const fs::path& d) { fs::create_directories(d); }, DataFolderProblem::Empty,
         "is empty"},
        {"without PG_VERSION",
         [](const fs::path& d) {
             // The folder is made whole first and then loses one part, so that part is the only
             // thing wrong with it.
             make_cluster_files(d);
             fs::remove(d / "PG_VERSION");
         },
         DataFolderProblem::NoVersion, "PG_VERSION is missing"},
        {"without global",
         [](const fs::path& d) {
             make_cluster_files(d);
             fs::remove_all(d / "global");
         },
         DataFolderProblem::NoGlobal, "global is missing"},
        {"whole", [](const fs::path& d) { make_cluster_files(d); }, DataFolderProblem::None, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installed w;
        // The constructor has already made a whole folder. Removing it lets each case start from
        // nothing, and the first case has nothing left to do.
        fs::remove_all(w.data);
        c.make(w.data);
        EXPECT_EQ(look_at_data_folder(w.data), c.problem);
        // The service still says Running and the kept session still answers: the folder
        // under a running server was deleted.
        w.tools.on("sc.exe", output(kScRunning));
        w.tools.on("psql.exe", output("2\n"));
        w.tools.on(
            "pg_ctl.exe",
            output("", "pg_ctl: directory \"" + path_text(w.data) + "\" does not exist", false));
        // The second pass uses the same app, so whatever is remembered from the first has to give
        // the same picture.
        for (int pass = 0; pass < 2; ++pass) {
            auto s = status_snapshot(w.app);
            EXPECT_EQ(s.running, true);
            if (c.problem == DataFolderProblem::None) {
                EXPECT_EQ(s.data_problem, std::nullopt);
                // A healthy folder is written as null under its key, so a reader finds the key in
                // both states.
                EXPECT_EQ(status_json(s).find("data_problem")->dump(), "null");
                continue;
            }
            ASSERT_TRUE(s.data_problem);
            EXPECT_NE(s.data_problem->find(path_text(w.data)), std::string::npos)
                << *s.data_problem;
            EXPECT_NE(s.data_problem->find(c.words), std::string::npos) << *s.data_problem;
            EXPECT_NE(s.data_problem->find("Restore"), std::string::npos);
            // pg_ctl's own words go behind Details; it is asked once, not on every pass.
            EXPECT_EQ(s.data_problem_words,
                      "pg_ctl: directory \"" + path_text(w.data) + "\" does not exist");
            // One cause: neither "unreachable" nor "switch protection on" beside it.
            EXPECT_EQ(s.unreachable, std::nullopt);
            EXPECT_FALSE(s.protection_switch_on);
            EXPECT_TRUE(s.protection_problems.empty());
            EXPECT_EQ(tray_icon_form(s), "problem");
            EXPECT_NE(tray_status_line(s).find(s.data_problem_short), std::string::npos);
        }
        // Both passes together make one pg_ctl call when there is a problem and none when the
        // folder is whole.
        EXPECT_EQ(w.tools.count("pg_ctl.exe"), c.problem == DataFolderProblem::None ? 0u : 1u);
    }
}

TEST(DataFolder, NoProblemIsSeenWhileARestoreSwapsTheFolderOrInAFolderNotOursToRead) {
    Installed w;
    fs::remove_all(w.data);
    w.tools.on("sc.exe", output(kScStopped));
    auto run = w.app.maintenance.try_begin(RunKind::restore);
    // The folder is really gone, but while this run is held the status keeps quiet: a restore
    // takes the folder away for a moment on purpose.
    ASSERT_TRUE(run);
    EXPECT_EQ(status_snapshot(w.app).data_problem, std::nullopt);
    // Resetting the handle ends the run. The folder is still missing, and the next snapshot
    // reports it.
    run.reset();
    EXPECT_TRUE(status_snapshot(w.app).data_problem);
#ifndef _WIN32
    // Root may read the folder whatever its mode, so as root the check would prove nothing.
    if (geteuid() != 0) {
        make_cluster_files(w.data);
        fs::permissions(w.data, fs::perms::none);
        // The files inside are whole but out of reach. Not being allowed to look is not taken for
        // damage.
        EXPECT_EQ(look_at_data_folder(w.data), DataFolderProblem::None);
        // Access is given back so that the folder can be deleted when the test ends.
        fs::permissions(w.data, fs::perms::owner_all);
    }
#endif
}

TEST(DataFolder, AFailedStartNamesTheDataFolderFirst) {
    Installed w;
    fs::remove_all(w.data);
    script_sc_queries(w.tools, {kScStopped, kScStartPending, kScStopped});
    auto r = start_installed_server(w.app);
    ASSERT_FALSE(r);
    // The failure keeps this sentence alone as its plain answer, while the full error puts the
    // service's reason in front of it.
    auto sentence = data_folder_text(DataFolderProblem::Missing, w.data);
    EXPECT_EQ(r.failure().plain, sentence);
    EXPECT_EQ(r.error(), "the service stopped again while it was starting\n" + sentence);
}

TEST(DataFolder, TheOwnerIsToldOnceWhenTheFolderGoesAndOnceWhenItIsBack) {
    DataFolderAlert alert;
    ServerStatus s;
    s.installed = true;
    // The alert reports changes, not states, so a healthy first pass says nothing.
    EXPECT_FALSE(alert.update(s));
    s.data_problem = "The database files are gone (...)";
    s.data_problem_short = "the database files are gone";
    auto told = alert.update(s);
    ASSERT_TRUE(told);
    // The title is the short wording with a capital first letter; the long sentence goes into the
    // body.
    EXPECT_EQ(told->title, "The database files are gone");
    EXPECT_EQ(told->body, *s.data_problem);
    EXPECT_TRUE(told->problem);
    EXPECT_FALSE(alert.update(s)); // not again on every pass
    s.data_problem.reset();
    auto back = alert.update(s);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->problem);
    EXPECT_FALSE(alert.update(s));
}

// The disk died with this machine's backups: the card says how far the backup folder brings
// the shop back, the time alone when it is today's.
TEST(DataFolder, ALostDiskSaysHowFarTheBackupFolderBringsItBack) {
    LocalTime t;
    t.year = 2027;
    t.month = 1;
    t.day = 2;
    t.hour = 23;
    t.minute = 41;
    t.second = 4;
    // Weekday 6 comes out as Sat below, and 2 January 2027 is indeed a Saturday.
    t.weekday = 6;
    // The flag says whether the time is today's; if not, weekday and date go before it. The three
    // escaped bytes are the ellipsis in UTF-8, and the space behind them ends the last escape,
    // which would otherwise take in any hex digits that follow.
    EXPECT_EQ(lost_disk_text(t, true),
              "The database files are gone. Restore\xE2\x80\xA6 brings back every sale up to "
              "23:41:04 from the backup folder.");
    EXPECT_EQ(lost_disk_text(t, false),
              "The database files are gone. Restore\xE2\x80\xA6 brings back every sale up to "
              "Sat 02 Jan 2027 23:41:04 from the backup folder.");
}
