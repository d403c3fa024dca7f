/*
 * Runs whole backups in temporary folders with scripted psql, pg_dump and pg_restore, and checks
 * the files, the log and the recorded state they leave. A dump is written under a ".part" name,
 * fed to pg_restore as it grows, listed once more and then renamed; it is also copied to the far
 * folder, and old dumps are pruned in both. Tests that go through run_backup take their settings
 * from the fixture and see the last error and failure it records. Tests that need a chosen time
 * call take_dump with their own BackupInputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/text.hpp"
#include "common/contexts.hpp"
#include "common/test_support.hpp"
#include "core/backup/backup.hpp"
#include "core/common/paths.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/folders/backup_folders.hpp"
#include "platform/platform.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// Finds the output path in the arguments of a call, so that a scripted pg_dump writes exactly
// where the backup told it to. Without a "-f" the result is an empty path.
fs::path dump_target(const ToolCall& call) {
    // Stops one short of the end because "-f" needs a value after it. Adding to i, and not
    // subtracting from size(), keeps an empty list from wrapping round.
    for (std::size_t i = 0; i + 1 < call.args.size(); ++i) {
        if (call.args[i] == "-f") {
            return path_from_text(call.args[i + 1]);
        }
    }
    return {};
}

// A pg_dump that writes `content` to the file after "-f" and exits with 0.
ScriptedTools::Answer dump_writing(std::string content) {
    // The content is captured by value because the answer is stored and called long after
    // dump_writing has returned.
    return [content](const ToolCall& call) -> Result<ToolOutput> {
        write_text(dump_target(call), content);
        return output("");
    };
}

// A dump name from day n of January 2020. The two-digit day makes the names sort by age, and they
// are all older than a dump a test takes now, so old_dump(1) is the first to be pruned.
std::string old_dump(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "pos-202001%02dT020000Z.dump", n);
    return buf;
}

// Holds the temporary folder, the scripted tools and the context. The folder and the tools are
// declared before app because app is built from them and must be destroyed first.
struct Backup : ::testing::Test {
    TempDir dir;
    ScriptedTools tools;
    test::BackupContext app{dir / "pgsql", dir / "dbserver.json", dir.path(), std::nullopt, tools};
    fs::path local = dir / "backups";
    fs::path far = dir / "far";
    // A moment an hour back, so that a failure time left alone can be told from one that a run has
    // just recorded.
    std::chrono::steady_clock::time_point earlier = std::chrono::steady_clock::now() - 1h;

    // Every dump passes its read-back, fed to pg_restore while pg_dump writes, and its final
    // listing; what the read-back was given is kept for the test.
    std::string read_back;
    Backup() {
        // pg_restore is called in two ways: "-l" asks for the listing, and anything else is the
        // read-back, whose input is the last one the tools were fed.
        tools.on("pg_restore.exe", [this](const ToolCall& call) -> Result<ToolOutput> {
            if (call.args.front() != "-l") {
                read_back = tools.fed_inputs().back();
            }
            return output("");
        });
    }

    // Until this is called the context has no settings and counts as not installed. An empty
    // far_folder means that no far copy was set up.
    void install(std::string far_folder) {
        Settings s;
        s.port = 7432;
        s.data_dir = path_text(dir / "pos-db");
        // The space and the quotes would show up any place where the password is altered on its
        // way into the environment.
        s.superuser_password = "s3cret 'pw'";
        s.backup_dir = std::move(far_folder);
        s.keep = 14;
        app.settings.replace(s);
    }
    // Plants what an earlier run would have left, so that a test can tell a record left alone from
    // one cleared or replaced.
    void set_recorded(std::optional<std::string> error,
                      std::optional<std::chrono::steady_clock::time_point> failure) {
        app.backups.set_last(std::move(error), failure);
    }
};

TEST(BackupNames, DumpNameIsTheUtcSecondOfTheRun) {
    using namespace std::chrono;
    // The 999 milliseconds are cut off, not rounded up: the name still says 02:00:00.
    auto when = sys_days{year{2025} / 6 / 3} + 2h + 0min + 0s + 999ms;
    EXPECT_EQ(dump_file_name(when), "pos-20250603T020000Z.dump");
    EXPECT_EQ(dump_file_name(sys_days{year{2031} / 12 / 31} + 23h + 59min + 59s),
              "pos-20311231T235959Z.dump");
}

TEST_F(Backup, RunsPgDumpWithItsExactArgumentsIntoAPartFile) {
    install("");
    std::vector<std::string> seen_before;
    // 100 MB: the steps may take 15 minutes and two more.
    tools.on("psql.exe", output("104857600\n"));
    tools.on("pg_dump.exe", [&](const ToolCall& call) -> Result<ToolOutput> {
        // Looks at the folder before the part file exists, so anything left behind by the
        // preparation would be seen.
        seen_before = folder_names(local);
        write_text(dump_target(call), "PGDMP data");
        return output("");
    });
    ASSERT_TRUE(run_backup(app.needs()));

    auto calls = tools.calls();
    // In order: the size query that sets the limits, the dump, the read-back and the listing. The
    // read-back is fed while pg_dump writes, yet it is recorded after it.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].program, path_text(dir / "pgsql" / "bin" / "psql.exe"));
    EXPECT_NE(calls[0].args.back().find("pg_database_size('pos')"), std::string::npos);
    EXPECT_EQ(calls[0].env, pg_client_env("s3cret 'pw'"));
    auto dump_call = calls[1];
    EXPECT_EQ(dump_call.program, path_text(dir / "pgsql" / "bin" / "pg_dump.exe"));
    auto dumps = list_dumps(local);
    ASSERT_EQ(dumps.size(), 1u);
    // The part file carries the final name with ".part" added, so its path can be worked out from
    // the finished dump.
    fs::path part = dumps[0];
    part += ".part";
    EXPECT_EQ(dump_call.args,
              (std::vector<std::string>{"-h", "127.0.0.1", "-p", "7432", "-U", "postgres", "-d",
                                        "pos", "-w", "-Fc", "--lock-wait-timeout=60000", "-f",
                                        path_text(part)}));
    EXPECT_EQ(dump_call.env, pg_client_env("s3cret 'pw'"));
    EXPECT_EQ(dump_call.time_limit, ToolTimeLimit(std::chrono::minutes(17)));
    EXPECT_TRUE(seen_before.empty()); // the folder was made, the write test cleaned away
    // One name is left, so the part file was renamed and not copied.
    EXPECT_EQ(folder_names(local), (std::vector<std::string>{path_text(dumps[0].filename())}));
    EXPECT_EQ(read_file(dumps[0]), "PGDMP data");

    // The read-back: the whole archive through pg_restore's input into the null device, then
    // the final table of contents of the part file, before the rename.
    EXPECT_EQ(calls[2].program, path_text(dir / "pgsql" / "bin" / "pg_restore.exe"));
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"-f", platform::null_device()}));
    EXPECT_EQ(read_back, "PGDMP data");
    EXPECT_EQ(calls[3].program, path_text(dir / "pgsql" / "bin" / "pg_restore.exe"));
    EXPECT_EQ(calls[3].args, (std::vector<std::string>{"-l", path_text(part)}));
    // The listing runs under the same limit as the dump.
    EXPECT_EQ(calls[3].time_limit, ToolTimeLimit(std::chrono::minutes(17)));
    // The name of the last dump that passed its checks is noted in a file outside the backups
    // folder, where it cannot be mistaken for a dump.
    EXPECT_EQ(read_file(dir / "last-checked-dump"), path_text(dumps[0].filename()) + "\n");
}

// pg_dump succeeds in each case and the check fails. The run must then fail as a whole and leave
// the older dump, and the note that it was the last one checked, as they were.
TEST_F(Backup, ADumpThatDoesNotReadBackIsAFailedRunAndNeverADump) {
    install(path_text(far));
    write_text(local / old_dump(1), "an older dump");
    write_text(dir / "last-checked-dump", old_dump(1) + "\n");
    struct Case {
        const char* what;
        ScriptedTools::Answer pg_restore;
        std::string error;
    };
    const Case cases[] = {
        {"pg_restore finds the archive damaged",
         [](const ToolCall&) -> Result<ToolOutput> {
             return output("", "pg_restore: error: could not read from input file: end of file\n",
                           false);
         },
         "the new dump did not read back in full, so it was not kept: pg_restore: error: could "
         "not read from input file: end of file"},
        {"pg_restore cannot be started",
         [](const ToolCall& call) -> Result<ToolOutput> {
             return fail("could not run " + call.program + ": No such file or directory");
         },
         "the new dump could not be checked, so it was not kept: could not run " +
             path_text(dir / "pgsql" / "bin" / "pg_restore.exe") + ": No such file or directory"},
        {"the rows read back, the final table of contents does not",
         [](const ToolCall& call) -> Result<ToolOutput> {
             // The read-back starts with "-f", so it passes here and just the listing fails. This
             // shows that the second check can reject a dump on its own.
             if (call.args.front() == "-l") {
                 return output("", "pg_restore: error: unexpected end of file\n", false);
             }
             return output("");
         },
         "the new dump did not read back in full, so it was not kept: pg_restore: error: "
         "unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's tools already pass every pg_restore call, so each case gets fresh tools
        // with its own answer.
        ScriptedTools checks;
        checks.on("pg_dump.exe", dump_writing("PGDMP cut short"));
        checks.on("pg_restore.exe", c.pg_restore);
        // Works on the same folders and settings, but starts with an empty record, so the error
        // seen below belongs to this case.
        test::BackupContext checked_app{dir / "pgsql", dir / "dbserver.json", dir.path(),
                                        app.copy_settings(), checks};
        auto result = run_backup(checked_app.needs());

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(checked_app.backups.last_error(), c.error);
        EXPECT_TRUE(checked_app.backups.last_failure());
        EXPECT_EQ(folder_names(local), (std::vector<std::string>{old_dump(1)}));
        // The far copy ran beside the check, but nothing of it stays.
        EXPECT_EQ(folder_names(far), std::vector<std::string>{});
        // Still the older name: a dump that failed its check must not be noted as checked.
        EXPECT_EQ(read_file(dir / "last-checked-dump"), old_dump(1) + "\n");
    }
}

// The first run is held inside pg_dump while a second is tried. The second must return at once,
// since the first is let go afterwards, and a run that queued would hang the test.
TEST_F(Backup, ASecondRunIsRefusedAtOnceAndRecordsNothing) {
    install("");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    tools.on("pg_dump.exe", [&](const ToolCall& call) -> Result<ToolOutput> {
        entered.set_value();
        released.wait();
        write_text(dump_target(call), "PGDMP");
        return output("");
    });
    // Planted before the first run starts, so that any write by the refused run would show.
    set_recorded("earlier problem", earlier);

    Status first;
    std::thread runner([&] { first = run_backup(app.needs()); });
    // Once pg_dump has been entered the first run surely counts as running.
    entered.get_future().wait();
    auto second = run_backup(app.needs());
    EXPECT_FALSE(second);
    EXPECT_EQ(second.error(), "A backup is already running.");
    EXPECT_EQ(app.backups.last_error(), "earlier problem");
    EXPECT_EQ(app.backups.last_failure(), earlier);
    release.set_value();
    // The result is written by the other thread, so it may be read after the join and not before.
    runner.join();

    EXPECT_TRUE(first) << first.error();
    EXPECT_EQ(tools.count("pg_dump.exe"), 1u);
    // With no far folder a good run still leaves this message for the page, in place of the
    // earlier problem, while the failure time is cleared.
    EXPECT_EQ(app.backups.last_error(), std::string(kNoBackupFolderMessage));
    EXPECT_FALSE(app.backups.last_failure());
    EXPECT_FALSE(app.maintenance.running(RunKind::backup));
}

TEST_F(Backup, NotInstalledRecordsNothingAndFreesTheGuard) {
    set_recorded("earlier problem", earlier);
    auto result = run_backup(app.needs());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the server is not installed yet");
    EXPECT_EQ(app.backups.last_error(), "earlier problem");
    EXPECT_EQ(app.backups.last_failure(), earlier);
    EXPECT_FALSE(app.maintenance.running(RunKind::backup));
    // The missing settings are noticed before any tool is started.
    EXPECT_EQ(tools.calls().size(), 0u);

    // The same context can now run a backup, which it would refuse if the first attempt had left
    // its guard set.
    install("");
    tools.on("pg_dump.exe", dump_writing("PGDMP"));
    EXPECT_TRUE(run_backup(app.needs()));
}

// The local dump succeeds in every row, so run_backup reports success each time; what changes is
// the error shown on the page, which speaks for the far copy alone.
TEST_F(Backup, TheFarCopyDecidesWhatThePageSees) {
    // A plain file in the place of a parent folder stops anything from existing beneath it.
    write_text(dir / "blocked", "a file where the share should be");
    // The same folder as the local one with a doubled and a trailing slash, so comparing the two
    // texts as they stand would take them for different folders.
    std::string local_spelled_otherwise = path_text(dir.path()) + "//backups/";
    if constexpr (kWindowsPaths) {
        // Windows paths ignore case, so there the spelling differs in its letters as well.
        local_spelled_otherwise = to_lower_unicode(path_text(dir.path())) + "/BACKUPS/";
    }
    struct Case {
        std::string far_folder;
        std::optional<std::string> error; // a prefix of last_backup_error
        bool copied;
    };
    const Case cases[] = {
        {"", std::string(kNoBackupFolderMessage), false},
        {local_spelled_otherwise, std::string(kSameFolderMessage), false},
        // A far folder that is not there (a file stands where its parent should be).
        {path_text(dir / "blocked" / "far"),
         "The backup folder " + path_text(dir / "blocked" / "far") + " is not there: ", false},
        {path_text(far), std::nullopt, true},
    };
    tools.on("pg_dump.exe", dump_writing("PGDMP bytes"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.far_folder);
        LogCapture log;
        // Both folders start afresh in each row, so that a dump or a copy from the row before
        // cannot be counted.
        fs::remove_all(local);
        fs::remove_all(far);
        // An unfinished far copy from an earlier run that died goes before the copy.
        write_text(far / (old_dump(1) + ".part"), "trunc");
        install(c.far_folder);
        set_recorded("earlier problem", earlier);

        auto ran = run_backup(app.needs());
        ASSERT_TRUE(ran) << ran.error();

        auto dumps = list_dumps(local);
        ASSERT_EQ(dumps.size(), 1u);
        if (c.error) {
            ASSERT_TRUE(app.backups.last_error());
            // rfind with position 0 looks at the start alone, which makes this a test for a
            // prefix. The end of some messages comes from the system and differs between
            // platforms.
            EXPECT_EQ(app.backups.last_error()->rfind(*c.error, 0), 0u)
                << *app.backups.last_error();
        } else {
            // The message is evaluated just when the check fails, and then the optional does hold
            // a value.
            EXPECT_FALSE(app.backups.last_error()) << *app.backups.last_error();
        }
        EXPECT_FALSE(app.backups.last_failure()); // a far problem never holds the schedule back
        if (c.copied) {
            auto name = path_text(dumps[0].filename());
            EXPECT_EQ(folder_names(far), (std::vector<std::string>{name}));
            EXPECT_EQ(read_file(far / name), "PGDMP bytes");
        } else {
            // No row without a copy points at this folder, so the leftover planted in it must
            // still be there.
            EXPECT_EQ(folder_names(far), (std::vector<std::string>{old_dump(1) + ".part"}));
        }
        std::vector<std::string> expected_log;
        if (c.copied) {
            expected_log.push_back("[INFO] removed a dump that was never finished: " +
                                   path_text(far / (old_dump(1) + ".part")));
        } else if (!c.far_folder.empty()) {
            // A far folder that is the same as the local one is logged as a failed copy too. With
            // no far folder set there was nothing to try, and nothing is logged.
            expected_log.push_back("[WARN] the far copy failed: " + *app.backups.last_error());
        }
        expected_log.push_back("[INFO] backup taken: " + path_text(dumps[0]));
        EXPECT_EQ(log.lines(), expected_log);
    }
}

// The scripted pg_restore passes whatever it is given, so each failure here comes from pg_dump's
// side. An exit with success is not enough: the file must exist and must not be empty.
TEST_F(Backup, AFailedPgDumpLeavesNoPartNoDumpAndRecordsTheFailure) {
    install(path_text(far));
    write_text(local / old_dump(1), "an older dump");
    struct Case {
        const char* what;
        ScriptedTools::Answer pg_dump;
        std::string error;
    };
    const Case cases[] = {
        {"pg_dump says why",
         [](const ToolCall& call) -> Result<ToolOutput> {
             // Half a file is on disk when the failure comes, so the cleaning up has something to
             // remove.
             write_text(dump_target(call), "PGDMP half");
             return output("",
                           "pg_dump: error: connection to server at \"127.0.0.1\", port "
                           "7432 failed: Connection refused\n",
                           false);
         },
         "pg_dump: error: connection to server at \"127.0.0.1\", port 7432 failed: Connection "
         "refused"},
        {"pg_dump cannot be started",
         [](const ToolCall& call) -> Result<ToolOutput> {
             return fail("could not run " + call.program + ": No such file or directory");
         },
         "could not run " + path_text(dir / "pgsql" / "bin" / "pg_dump.exe") +
             ": No such file or directory"},
        {"an empty dump",
         [](const ToolCall& call) -> Result<ToolOutput> {
             write_text(dump_target(call), "");
             return output("");
         },
         "pg_dump reported success but wrote an empty dump; nothing was kept"},
        {"no dump at all", [](const ToolCall&) -> Result<ToolOutput> { return output(""); },
         "pg_dump reported success but left no dump: "},
    };
    for (const auto& c : cases) { // answered in this order, one per run
        tools.on("pg_dump.exe", c.pg_dump);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, or an error left by the case before could pass for this one's.
        set_recorded(std::nullopt, std::nullopt);
        auto before = std::chrono::steady_clock::now();

        auto result = run_backup(app.needs());

        ASSERT_FALSE(result);
        // Compared by its start because the last case ends with words from the system.
        EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
        EXPECT_EQ(app.backups.last_error(), result.error());
        ASSERT_TRUE(app.backups.last_failure());
        EXPECT_GE(*app.backups.last_failure(), before);
        EXPECT_EQ(folder_names(local), (std::vector<std::string>{old_dump(1)}));
        // The far folder is not even created when the dump itself fails.
        EXPECT_FALSE(fs::exists(far));
    }
}

TEST_F(Backup, AnUnfinishedDumpFromAnEarlierRunGoesFirst) {
    LogCapture log;
    install("");
    auto leftover = local / (old_dump(2) + ".part");
    write_text(leftover, "half a dump");
    // Ends in ".part" but is not named like a dump, so it belongs to someone else and must stay.
    write_text(local / "notes.part", "foreign");
    bool gone_before_dump = false;
    tools.on("pg_dump.exe", [&](const ToolCall& call) -> Result<ToolOutput> {
        // Checked while pg_dump is being answered; a look after the run could not tell whether the
        // file went before the dump or after it. Clearing first frees its space for the new dump.
        gone_before_dump = !fs::exists(leftover);
        write_text(dump_target(call), "PGDMP");
        return output("");
    });
    ASSERT_TRUE(run_backup(app.needs()));
    EXPECT_TRUE(gone_before_dump);
    EXPECT_TRUE(fs::exists(local / "notes.part"));
    EXPECT_EQ(log.lines().at(0),
              "[INFO] removed a dump that was never finished: " + path_text(leftover));
}

// The number to keep includes the new dump. With 14 kept and 14 old ones present, the run makes a
// fifteenth and old_dump(1) goes from both folders.
TEST_F(Backup, KeepsTheSameNumberInBothFoldersAndNeverPrunesTheNewDump) {
    install(path_text(far));
    for (int n = 1; n <= 14; ++n) {
        write_text(local / old_dump(n), "old");
        write_text(far / old_dump(n), "old");
    }
    // The answers are used in the order given, one for each run, so the content tells which run
    // made a file.
    tools.on("pg_dump.exe", dump_writing("PGDMP new"));
    tools.on("pg_dump.exe", dump_writing("PGDMP newest"));
    ASSERT_TRUE(run_backup(app.needs()));
    for (const auto& folder : {local, far}) {
        auto dumps = list_dumps(folder);
        ASSERT_EQ(dumps.size(), 14u) << folder;
        // The list runs from the oldest name to the newest, so the front shows what was pruned and
        // the back is the new dump.
        EXPECT_EQ(dumps.front().filename(), old_dump(2)) << folder;
        EXPECT_EQ(read_file(dumps.back()), "PGDMP new") << folder;
    }

    // After the clock was put back, older dumps carry later names; the new one still stays.
    {
        auto s = *app.copy_settings();
        // With 2 to keep, pruning by name alone would hold on to the two dumps from the future and
        // delete the one just made.
        s.keep = 2;
        app.settings.replace(s);
    }
    for (const auto& folder : {local, far}) {
        write_text(folder / "pos-21990101T000000Z.dump", "from the future");
        write_text(folder / "pos-21990102T000000Z.dump", "from the future");
    }
    ASSERT_TRUE(run_backup(app.needs()));
    for (const auto& folder : {local, far}) {
        // The dumps from the future go first, then the oldest: the new one and the newest
        // real one before it stay.
        auto dumps = list_dumps(folder);
        ASSERT_EQ(dumps.size(), 2u) << folder;
        EXPECT_EQ(read_file(dumps[1]), "PGDMP newest") << folder;
        // Two runs within one second share a name and the second replaces the first, so this may
        // be the dump of the first run or an old one. The test therefore rules out just the dumps
        // from the future.
        EXPECT_NE(read_file(dumps[0]), "from the future") << folder;
    }
}

TEST_F(Backup, ForeignAndFutureNamesInBothFoldersOverSeveralRuns) {
    // Files a person left (dump-like names among them) and a dump stamped in the future, in
    // both folders: five nightly runs later the foreign files are untouched, the future one
    // went first, and the three newest real dumps are kept.
    const std::vector<std::string> foreign = {"notes.txt", "pos-1.dump", "pos-before-update.dump"};
    for (const auto& folder : {local, far}) {
        for (const auto& name : foreign) {
            write_text(folder / name, "mine");
        }
        write_text(folder / "pos-21990101T000000Z.dump", "from the future");
    }
    tools.on("pg_dump.exe", dump_writing("PGDMP"));
    // Dump names carry whole seconds, so the fraction is dropped here.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<std::string> made;
    for (int night = 0; night < 5; ++night) {
        // take_dump is called directly because each night needs its own time, which run_backup
        // would take from the clock.
        BackupInputs in;
        in.pg_dump = dir / "pgsql" / "bin" / "pg_dump.exe";
        in.pg_restore = dir / "pgsql" / "bin" / "pg_restore.exe";
        in.pg_restore = dir / "pgsql" / "bin" / "pg_restore.exe";
        in.local_folder = local;
        in.far_folder = far;
        in.keep = 3;
        // Night 0 lies 96 hours back and night 4 is now, so the dumps are made from the oldest to
        // the newest, a day apart.
        in.when = now - std::chrono::hours(24 * (4 - night));
        auto outcome = take_dump(tools, in);
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_TRUE(outcome->far_copy);
        made.push_back(path_text(outcome->dump.filename()));
    }
    std::vector<std::string> expected = foreign;
    // Three are kept, so of the five nights the last three remain beside the foreign files.
    expected.insert(expected.end(), made.end() - 3, made.end());
    // The folder's names are compared in sorted order, so the expected list is sorted too.
    std::sort(expected.begin(), expected.end());
    for (const auto& folder : {local, far}) {
        EXPECT_EQ(folder_names(folder), expected) << folder;
    }
}

#ifndef _WIN32
TEST_F(Backup, ADumpInPlaceCountsAndIsCopiedWhenItsFolderCannotBeFlushed) {
    // Flushing a folder opens it for reading; a folder its writer may add to but not read
    // takes the rename and refuses the flush. Root reads every folder, so root runs the
    // backup as "nobody".
    LogCapture log;
    fs::create_directories(local);
    fs::create_directories(far);
    // Write and search rights without read: files can be added and renamed in the folder, but the
    // folder itself cannot be opened for reading.
    fs::permissions(local, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                               fs::perms::group_exec | fs::perms::others_write |
                               fs::perms::others_exec);
    // The child may run as another user, which must be able to write here and reach both folders
    // through their parent.
    fs::permissions(far, fs::perms::all);
    fs::permissions(dir.path(), fs::perms::all);
    tools.on("pg_dump.exe", dump_writing("PGDMP"));
    BackupInputs in;
    in.pg_dump = dir / "pgsql" / "bin" / "pg_dump.exe";
    in.pg_restore = dir / "pgsql" / "bin" / "pg_restore.exe";
    in.local_folder = local;
    in.far_folder = far;
    in.when = std::chrono::system_clock::now();
    // Giving up root cannot be undone, so it is done in a child process and the rest of the tests
    // keep their rights.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        // The child answers through its exit code: 0 when the dump and its far copy were made, 1
        // when either is missing, 2 when it could not change user. Leaving by _exit skips
        // destructors, so the child does not delete the folder its parent still reads.
        auto outcome = take_dump(tools, in);
        ::_exit(outcome && outcome->far_copy ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << log.text();
    const std::string name = dump_file_name(in.when);
    // Opening a file by a known name needs just the search right on its folder, so this works
    // although the folder cannot be listed.
    EXPECT_EQ(read_file(local / name), "PGDMP");
    EXPECT_EQ(read_file(far / name), "PGDMP");
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The failed flush is a warning and not an error: the rename has already put the dump in
    // place, and the run goes on to its copy.
    EXPECT_TRUE(starts_with(lines[0], "[WARN] " + path_text(local / name) +
                                          " is in place, but its folder could not be flushed: "))
        << lines[0];
    EXPECT_EQ(lines.back(), "[INFO] backup taken: " + path_text(local / name));
}
#endif

// Both runs use the same time and so the same name. The second must replace the first in both
// folders and not fail on a file that is already there.
TEST_F(Backup, RunsWithinOneSecondReplaceTheDumpInBothFolders) {
    fs::create_directories(far);
    BackupInputs in;
    in.pg_dump = dir / "pgsql" / "bin" / "pg_dump.exe";
    in.pg_restore = dir / "pgsql" / "bin" / "pg_restore.exe";
    in.local_folder = local;
    in.far_folder = far;
    in.when = std::chrono::system_clock::now();
    tools.on("pg_dump.exe", dump_writing("first"));
    tools.on("pg_dump.exe", dump_writing("second"));
    ASSERT_TRUE(take_dump(tools, in));
    auto outcome = take_dump(tools, in);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(outcome->dump), "second");
    ASSERT_TRUE(outcome->far_copy);
    EXPECT_EQ(read_file(*outcome->far_copy), "second");
    // One dump, so the second run added no file beside the first.
    EXPECT_EQ(list_dumps(local).size(), 1u);
    EXPECT_EQ(folder_names(far), (std::vector<std::string>{path_text(outcome->dump.filename())}));
}

TEST_F(Backup, ALocalFolderThatCannotBePreparedStopsBeforePgDump) {
    install("");
    write_text(local, "a file where the backups folder should be");
    auto result = run_backup(app.needs());
    ASSERT_FALSE(result);
    // The error begins with the folder's path; the reason after it comes from the system.
    EXPECT_EQ(result.error().rfind(path_text(local) + ": ", 0), 0u) << result.error();
    // Not even the size query has run, so the folder is prepared before any tool is called.
    EXPECT_EQ(tools.calls().size(), 0u);
    // Unlike a problem with the far folder, one with the local folder does record a failure time.
    EXPECT_TRUE(app.backups.last_failure());
}

} // namespace
