/*
 * Runs the restore of a dump against scripted psql and pg_restore, so that the exact calls, their
 * order and their environment can be compared without a server. The fixture holds an app on a
 * temporary folder and a report that writes down each step with its error. Some tests call
 * restore_database directly with ready inputs; others go through run_restore, which needs
 * install() first and adds the choice from the list, the typed confirmation and the maintenance
 * lock. The rest cover the listing of dumps, the names of kept databases and their removal.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/backup/backup.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/program/status.hpp"
#include "core/program/tray_look.hpp"
#include "core/restore/restore.hpp"
#include "helpers/far_folder.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using namespace std::chrono_literals;

namespace {

// Matches a part of an argument, not just a whole one, so a password embedded in a longer argument
// is found too.
bool has_arg(const ToolCall& call, const std::string& text) {
    for (const auto& a : call.args) {
        if (a.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The statements of a psql call ("-c" values), joined by "; ".
std::string statements(const ToolCall& call) {
    std::string out;
    // The bound i + 1 < size keeps a last "-c" without a value from reading past the end. A
    // pg_restore call has no "-c", so its text is empty and a search for SQL in it finds nothing.
    for (std::size_t i = 0; i + 1 < call.args.size(); ++i) {
        if (call.args[i] == "-c") {
            out += (out.empty() ? "" : "; ") + call.args[i + 1];
        }
    }
    return out;
}

// 2026-12-14 21:35:07 UTC, the moment that becomes pos_replaced_20261214_213507 in the names
// below.
const std::chrono::sys_seconds kWhen =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 21h + 35min + 7s;

// Members are initialised in the order they are declared: app, local and far are built from dir,
// and app from tools, so those two must stay above them.
struct Restore : ::testing::Test {
    TempDir dir;
    ScriptedTools tools;
    App app{dir / "pgsql", dir / "dbserver.json", dir.path(), std::nullopt, tools};
    fs::path local = dir / "backups";
    fs::path far = dir / "far";
    std::vector<std::pair<int, std::string>> steps; // step, error ("" = ok)

    // The function returned holds a pointer to the fixture and appends to the one steps vector. A
    // test that restores more than once must clear it before it counts steps.
    RestoreReport report() {
        return [this](int step, const Status& s) { steps.push_back({step, s ? "" : s.error()}); };
    }

    void install() {
        Settings s;
        s.port = 7432;
        s.data_dir = path_text(dir / "pos-db");
        // The space and the quotes show that the password travels unchanged; it must equal the one
        // in inputs(), as both stand for the same superuser.
        s.superuser_password = "s3cret 'pw'";
        install_far_folder(s, far);
        app.settings.replace(s);
        fs::create_directories(local);
    }

    // The dump named here is not written by this helper, as the scripted tools do not open it. The
    // data folder is left unset too, and the calls counted below begin with the making of the
    // database, with no question about sizes before it.
    RestoreInputs inputs() {
        RestoreInputs in;
        in.pgsql_dir = dir / "pgsql";
        in.password = "s3cret 'pw'";
        in.pos_password = "till pw";
        in.port = 7432;
        in.dump = local / "pos-20261201T020000Z.dump";
        in.when = kWhen;
        return in;
    }
};

TEST_F(Restore, OffersOnlyRealDumpsOfBothFoldersNewestFirst) {
    install();
    write_text(local / "pos-20261201T020000Z.dump", "PGDMP 1");
    write_text(local / "pos-20261203T020000Z.dump", "PGDMP 333");
    write_text(far / "pos-20261203T020000Z.dump", "PGDMP 333");
    write_text(far / "pos-20261202T020000Z.dump", "PGDMP 22");
    // Each name breaks one part of the pattern: an unfinished copy, a missing time, another file
    // altogether, a day 99 and capital letters. They are put in both folders, so neither listing
    // may be laxer than the other.
    for (const char* other : {"pos-20261204T020000Z.dump.part", "pos-2026.dump", "notes.txt",
                              "pos-20261299T020000Z.dump", "POS-20261205T020000Z.dump"}) {
        write_text(local / other, "x");
        write_text(far / other, "x");
    }
    fs::create_directories(local / "pos-20261206T020000Z.dump"); // a folder is no dump

    auto dumps = restorable_dumps(local, far);
    std::vector<std::string> seen;
    for (const auto& d : dumps) {
        seen.push_back((d.place == DumpPlace::Local ? "local " : "far ") + d.name + " " +
                       std::to_string(d.size));
    }
    // The sizes are the lengths of the texts written above, such as 9 for "PGDMP 333". A dump
    // present in both folders is listed twice, the local one before the far one.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "local pos-20261203T020000Z.dump 9", "far pos-20261203T020000Z.dump 9",
                        "far pos-20261202T020000Z.dump 8", "local pos-20261201T020000Z.dump 7"}));

    auto json = dump_choices_json(dumps);
    ASSERT_EQ(json.items().size(), 4u);
    const Json& first = json.items()[0];
    EXPECT_EQ(first.find("folder")->as_string(), "local");
    EXPECT_EQ(first.find("name")->as_string(), "pos-20261203T020000Z.dump");
    EXPECT_EQ(first.find("size")->as_uint(), 9u);
    // Local time to the second: "Thu 03 Dec 2026 03:00:00" in a zone an hour ahead of UTC.
    EXPECT_TRUE(
        std::regex_match(first.find("date")->as_string(),
                         std::regex(R"([A-Z][a-z]{2} \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d)")))
        << first.find("date")->as_string();

    EXPECT_FALSE(first.find("future")->as_bool());

    // No far folder chosen, or the same folder twice: the local dumps once.
    EXPECT_EQ(restorable_dumps(local, std::nullopt).size(), 2u);
    EXPECT_EQ(restorable_dumps(local, local).size(), 2u);

    // Dumps stamped after the listing (the clock was ahead, or a file planted in the far
    // folder) come last and are marked, never at the top.
    write_text(far / "pos-21000101T000000Z.dump", "x");
    write_text(local / "pos-20261215T000000Z.dump", "x");
    seen.clear();
    // With kWhen as the time of listing, 2026-12-15 00:00:00 lies 2 h 24 min 53 s ahead and counts
    // as future, just as the year 2100 does. Both come after the oldest ordinary dump.
    for (const auto& d : restorable_dumps(local, far, kWhen)) {
        seen.push_back(d.name + (d.future ? " future" : ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "pos-20261203T020000Z.dump", "pos-20261203T020000Z.dump",
                        "pos-20261202T020000Z.dump", "pos-20261201T020000Z.dump",
                        "pos-20261215T000000Z.dump future", "pos-21000101T000000Z.dump future"}));
    auto marked = dump_choices_json(restorable_dumps(local, far, kWhen));
    EXPECT_TRUE(marked.items().back().find("future")->as_bool());
}

// A choice is looked up by folder word and exact name among the dumps already listed, and the path
// comes from that list. What the page sends is therefore never turned into a path itself.
TEST_F(Restore, ThePagesChoiceMustBeOneOfTheListedDumps) {
    install();
    write_text(local / "pos-20261201T020000Z.dump", "PGDMP");
    write_text(dir / "pos-20261202T020000Z.dump", "PGDMP elsewhere");
    auto dumps = restorable_dumps(local, far);

    auto found = find_dump_choice(dumps, "local", "pos-20261201T020000Z.dump");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->path, local / "pos-20261201T020000Z.dump");

    // Several of these lead to files that do exist: "../pos-20261202T020000Z.dump" seen from the
    // local folder is the dump written above. The refusal must come from the list and not from a
    // file that is missing.
    const std::pair<const char*, std::string> refused[] = {
        {"far", "pos-20261201T020000Z.dump"}, // not in that folder
        {"local", "../pos-20261202T020000Z.dump"},
        {"local", path_text(dir / "pos-20261202T020000Z.dump")},
        {"local", path_text(local / "pos-20261201T020000Z.dump")},
        {"", "pos-20261201T020000Z.dump"},
        {"/tmp", "pos-20261201T020000Z.dump"},
        {"local", "pos-20261202T020000Z.dump"},
    };
    for (const auto& [folder, name] : refused) {
        EXPECT_FALSE(find_dump_choice(dumps, folder, name)) << folder << " " << name;
    }
}

TEST(RestoreNames, KeptDatabaseNamesCarryTheUtcTimeAndNothingElseCounts) {
    // The fraction of a second is cut off, not rounded: 07.999 stays 07. Reading the name back
    // thus gives kWhen to the second.
    EXPECT_EQ(kept_database_name(kWhen + 999ms), "pos_replaced_20261214_213507");
    EXPECT_EQ(kept_database_stamp("pos_replaced_20261214_213507"), kWhen);
    // Among these are a time with five digits and one with seven, a T in place of the underscore,
    // a month 13, a capital P and a letter among the digits. The last two are well-formed dates,
    // in the years 2300 and 1500, and are refused all the same.
    for (const char* name : {"pos", "postgres", "pos_restoring", "pos_replaced_",
                             "pos_replaced_20261214_21350", "pos_replaced_20261214_2135077",
                             "pos_replaced_20261214T213507", "pos_replaced_20261314_213507",
                             "Pos_replaced_20261214_213507", "pos_replaced_2026121a_213507",
                             "pos_replaced_23000101_000000", "pos_replaced_15000101_000000"}) {
        EXPECT_FALSE(kept_database_stamp(name)) << name;
    }
    EXPECT_EQ(sql_identifier("pos"), "\"pos\"");
    // A quote inside a quoted identifier is written twice, so the name cannot end the identifier
    // early.
    EXPECT_EQ(sql_identifier("a\"b"), "\"a\"\"b\"");
}

// The whole way when nothing fails is three calls: make pos_restoring, fill it, swap it in. The
// name pos is touched only by the last one.
TEST_F(Restore, RestoresIntoANewDatabaseAsTheTillsRoleThenSwapsItIn) {
    tools.on("psql.exe", output(""));
    tools.on("pg_restore.exe", output(""));
    auto kept = restore_database(tools, inputs(), report());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, "pos_replaced_20261214_213507");

    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].program, path_text(dir / "pgsql" / "bin" / "psql.exe"));
    // The DROP clears what an interrupted restore may have left under that name. The two
    // statements are separate "-c" values because PostgreSQL does not run CREATE DATABASE inside a
    // transaction block. template0 is the template that allows an encoding other than its own.
    EXPECT_EQ(statements(calls[0]),
              "DROP DATABASE IF EXISTS \"pos_restoring\" WITH (FORCE); "
              "CREATE DATABASE \"pos_restoring\" OWNER \"tarvik_pos\" TEMPLATE template0 "
              "ENCODING 'UTF8'");
    EXPECT_EQ(calls[1].program, path_text(dir / "pgsql" / "bin" / "pg_restore.exe"));
    // With -w the tool fails instead of waiting for a password nobody can type, and
    // --exit-on-error makes the first error fail the step, so a half-filled database is not
    // swapped in.
    EXPECT_EQ(calls[1].args,
              (std::vector<std::string>{"-h", "127.0.0.1", "-p", "7432", "-U", "tarvik_pos", "-w",
                                        "-d", "pos_restoring", "--exit-on-error", "-j",
                                        std::to_string(restore_jobs()),
                                        path_text(local / "pos-20261201T020000Z.dump")}));
    // pg_restore logs in as the tills' role with its password; the superuser's stays out.
    // Its sessions' commits do not wait for their flush; the swap's does.
    auto restore_env = pg_client_env("till pw");
    // The variable goes last because the vectors are compared in order.
    restore_env.emplace_back("PGOPTIONS", restore_session_options());
    EXPECT_EQ(calls[1].env, restore_env);
    // A database cannot be renamed while others are connected to it, so their sessions are ended
    // first, with up to 5000 ms for each; pg_backend_pid() spares the session that asks. Both
    // renames share one transaction: either pos is replaced, or it keeps its name and its data.
    EXPECT_EQ(statements(calls[2]),
              "BEGIN; SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
              "WHERE datname = 'pos' AND pid <> pg_backend_pid(); "
              "ALTER DATABASE \"pos\" RENAME TO \"pos_replaced_20261214_213507\"; "
              "ALTER DATABASE \"pos_restoring\" RENAME TO \"pos\"; COMMIT");
    for (const auto& call : {calls[0], calls[2]}) {
        EXPECT_EQ(call.env, pg_client_env("s3cret 'pw'"));
    }
    for (const auto& call : calls) {
        EXPECT_FALSE(has_arg(call, "s3cret")); // never on a command line
        EXPECT_FALSE(has_arg(call, "till pw"));
    }
    EXPECT_EQ(steps, (std::vector<std::pair<int, std::string>>{{1, ""}, {2, ""}, {3, ""}}));
}

// Step 1 fails at CREATE, step 2 in pg_restore and step 3 at the swap. In each case the error must
// carry the tool's words as well as the promise about pos.
TEST_F(Restore, AFailedStepDropsTheNewDatabaseAndLeavesPosAlone) {
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        // A fresh set of tools for each turn, because the calls are counted from the first one.
        ScriptedTools scripted;
        steps.clear();
        scripted.on("psql.exe", [&](const ToolCall& call) -> Result<ToolOutput> {
            auto sql = statements(call);
            bool create = sql.find("CREATE DATABASE") != std::string::npos;
            bool swap = sql.find("RENAME") != std::string::npos;
            if ((failing == 1 && create) || (failing == 3 && swap)) {
                return output("", "ERROR:  boom", false);
            }
            return output("");
        });
        scripted.on("pg_restore.exe",
                    failing == 2 ? output("", "pg_restore: error: could not read input file", false)
                                 : output(""));
        auto kept = restore_database(scripted, inputs(), report());
        ASSERT_FALSE(kept);
        EXPECT_NE(kept.error().find("The database pos was not changed."), std::string::npos)
            << kept.error();
        EXPECT_NE(kept.error().find(failing == 2 ? "could not read input file" : "boom"),
                  std::string::npos)
            << kept.error();
        EXPECT_EQ(kept.failure().plain, kept.error());

        auto calls = scripted.calls();
        // The steps up to the failing one, and one DROP to clean up: 2, 3 or 4 calls. A failed
        // swap with an error such as "boom" is therefore not tried again.
        EXPECT_EQ(calls.size(), static_cast<std::size_t>(failing + 1));
        EXPECT_EQ(statements(calls.back()),
                  "DROP DATABASE IF EXISTS \"pos_restoring\" WITH (FORCE)");
        // No rename of pos before the restore is complete, none after a failed swap.
        for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
            // The third call is left out of the check, as it is the swap itself when step 3 fails.
            // When step 2 fails the third call is the clean-up DROP, which the loop's bound
            // already leaves out.
            if (i + 1 != 3) {
                EXPECT_EQ(statements(calls[i]).find("RENAME"), std::string::npos);
            }
        }
        // The report ends with the failing step: the clean-up is not reported as a step of its
        // own.
        ASSERT_EQ(steps.size(), static_cast<std::size_t>(failing));
        EXPECT_FALSE(steps.back().second.empty());
    }
}

// The owner is shown the line that ends with the sentence: the tool's last words before it.
TEST_F(Restore, AToolsLongAnswerEndsWithTheSentenceThatPosWasNotChanged) {
    ScriptedTools scripted;
    // This answer is given to every psql call, so the clean-up DROP fails too. The error must
    // still be that of the first failure.
    scripted.on(
        "psql.exe",
        output("", "ERROR:  permission denied to create database\nDETAIL:  not owner\n", false));
    auto kept = restore_database(scripted, inputs(), report());
    ASSERT_FALSE(kept);
    EXPECT_TRUE(starts_with(kept.error(), "The new database could not be made: ERROR:  "))
        << kept.error();
    EXPECT_EQ(kept.failure().plain, "DETAIL:  not owner The database pos was not changed.");
}

TEST_F(Restore, TheSwapIsTriedAgainWhenATillLoggedInMeanwhile) {
    int swaps = 0;
    tools.on("psql.exe", [&](const ToolCall& call) -> Result<ToolOutput> {
        // The count goes up only for calls with a RENAME, since && stops before ++swaps for the
        // others. The first swap is refused and the second goes through, which makes 2.
        if (statements(call).find("RENAME") != std::string::npos && ++swaps == 1) {
            return output("", "ERROR:  database \"pos\" is being accessed by other users", false);
        }
        return output("");
    });
    tools.on("pg_restore.exe", output(""));
    auto kept = restore_database(tools, inputs(), report());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(swaps, 2);

    // Other errors, or a till that keeps coming back, end it.
    ScriptedTools stubborn;
    swaps = 0;
    stubborn.on("psql.exe", [&](const ToolCall& call) -> Result<ToolOutput> {
        if (statements(call).find("RENAME") != std::string::npos) {
            ++swaps;
            return output("", "ERROR:  database \"pos\" is being accessed by other users", false);
        }
        return output("");
    });
    stubborn.on("pg_restore.exe", output(""));
    EXPECT_FALSE(restore_database(stubborn, inputs(), report()));
    // Three tries in all, then the restore fails.
    EXPECT_EQ(swaps, 3);
}

TEST_F(Restore, ThePageMustConfirmAndPickAListedDump) {
    install();
    write_text(local / "pos-20261201T020000Z.dump", "PGDMP");
    // Folder, name, typed word and a part of the expected error. The first three rows name a
    // listed dump, so only the word can be wrong, and "POS" shows that case counts. The last two
    // have the right word, so only the choice can be wrong.
    const std::tuple<const char*, const char*, const char*, const char*> refused[] = {
        {"local", "pos-20261201T020000Z.dump", "", "Type the database's name"},
        {"local", "pos-20261201T020000Z.dump", "POS", "Type the database's name"},
        {"local", "pos-20261201T020000Z.dump", "pos_x", "Type the database's name"},
        {"local", "../backups/pos-20261201T020000Z.dump", "pos", "no longer there"},
        {"far", "pos-20261201T020000Z.dump", "pos", "no longer there"},
    };
    for (const auto& [folder, name, confirm, why] : refused) {
        auto r = run_restore(app, app.maintenance, folder, name, confirm, report());
        ASSERT_FALSE(r) << name;
        EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
    }
    // A refusal must come before the first tool runs, and must not leave the restore marked as
    // running, or the next one would be turned away.
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_FALSE(app.maintenance.running(RunKind::restore));

    // No settings means not installed. The choice and the word are right here, so the answer can
    // only come from that.
    app.settings.replace(std::nullopt);
    auto r =
        run_restore(app, app.maintenance, "local", "pos-20261201T020000Z.dump", "pos", report());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNotInstalled);
}

TEST_F(Restore, WaitsForARunningBackupAndABackupWaitsForARestore) {
    install();
    write_text(local / "pos-20261201T020000Z.dump", "PGDMP");
    tools.on("psql.exe", output(""));
    tools.on("pg_restore.exe", output(""));

    // A backup holds the way: the restore has run nothing until it has ended.
    std::optional<MaintenanceLock::Run> backup = app.maintenance.hold();
    // The restore needs a thread of its own, as it waits for the hold taken above. The spaces in "
    // pos " are accepted around the typed word.
    auto restore = std::async(std::launch::async, [&] {
        return run_restore(app, app.maintenance, "local", "pos-20261201T020000Z.dump", " pos ",
                           report());
    });
    // A restore is marked as running before it waits its turn, and this loop relies on that: it
    // ends while the hold is still in place.
    while (!app.maintenance.running(RunKind::restore)) {
        std::this_thread::yield();
    }
    // While it waits a second restore is refused, and the tray says a restore is running.
    auto second =
        run_restore(app, app.maintenance, "local", "pos-20261201T020000Z.dump", "pos", report());
    // EXPECT and not ASSERT until the hold is released. An early return would destroy the future
    // first, whose destructor waits for the restore, while the restore waits for a hold that is
    // destroyed only after it.
    EXPECT_FALSE(second);
    // The error is read only when there is one, because the test goes on after a failed EXPECT.
    EXPECT_EQ(second ? std::string() : second.error(), kRestoreRunning);
    ServerStatus status;
    status.installed = true;
    status.state = "Running";
    status.clients = 2;
    status.restoring = true;
    EXPECT_EQ(tray_status_line(status),
              "Running \u2014 port 7432 \u2014 2 connected \u2014 restoring a backup");
    // Still waiting after 100 ms, and with no call made: the lock comes before the first
    // statement, not just before the swap.
    EXPECT_EQ(restore.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(tools.calls().empty());
    backup.reset();
    auto kept = restore.get();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(tools.count("pg_restore.exe"), 1u);
    EXPECT_FALSE(app.maintenance.running(RunKind::restore));

    // A restore holds the way: the backup has not dumped until it has ended.
    std::promise<void> entered;
    // Two signals steer the second half: entered says that pg_restore has begun, and release lets
    // it end. Between them the restore is surely in its middle step.
    std::promise<void> release;
    auto released = release.get_future().share();
    ScriptedTools slow;
    App slow_app{dir / "pgsql", dir / "dbserver.json", dir.path(), app.copy_settings(), slow};
    slow.on("psql.exe", output(""));
    bool first = true; // later runs read the backup's new dump back
    slow.on("pg_restore.exe", [&](const ToolCall&) -> Result<ToolOutput> {
        // std::exchange gives true once only. A second set_value on the same promise would throw,
        // and the backup's own pg_restore must not be held up.
        if (std::exchange(first, false)) {
            entered.set_value();
            released.wait();
        }
        return output("");
    });
    slow.on("pg_dump.exe", [&](const ToolCall& call) -> Result<ToolOutput> {
        write_text(path_from_text(call.args.back()), "PGDMP new");
        return output("");
    });
    auto restoring = std::async(std::launch::async, [&] {
        return run_restore(slow_app, slow_app.maintenance, "local", "pos-20261201T020000Z.dump",
                           "pos", report());
    });
    entered.get_future().wait();
    auto backing_up =
        std::async(std::launch::async, [&] { return run_backup(slow_app.backup_needs()); });
    EXPECT_EQ(backing_up.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(slow.count("pg_dump.exe"), 0u);
    // This must come before the get() calls: the restore waits for the signal and the backup waits
    // for the restore, so neither could end without it.
    release.set_value();
    EXPECT_TRUE(restoring.get());
    EXPECT_TRUE(backing_up.get());
    EXPECT_EQ(slow.count("pg_dump.exe"), 1u);
}

TEST_F(Restore, OnlyAListedKeptDatabaseCanBeDropped) {
    install();
    tools.on("psql.exe", [&](const ToolCall& call) -> Result<ToolOutput> {
        if (statements(call).find("SELECT datname") != std::string::npos) {
            // The older name is given first and the lines have no size column. The list must still
            // come out newest first, and without the junk name.
            return output("pos_replaced_20261201_020000\npos_replaced_junk\n"
                          "pos_replaced_20261214_213507\n");
        }
        return output("");
    });
    auto kept = kept_databases(app);
    ASSERT_TRUE(kept) << kept.error();
    auto json = kept_databases_json(*kept);
    ASSERT_EQ(json.items().size(), 2u);
    EXPECT_EQ(json.items()[0].find("name")->as_string(), "pos_replaced_20261214_213507");
    EXPECT_EQ(json.items()[1].find("name")->as_string(), "pos_replaced_20261201_020000");

    // The name must equal a listed one as a whole. pos_replaced_20261202_020000 is well formed but
    // not on the server, and the last entry starts with a listed name and goes on with SQL.
    for (const char* name : {"pos", "postgres", "template1", "pos_restoring", "pos_replaced_junk",
                             "pos_replaced_20261202_020000",
                             "pos_replaced_20261201_020000\"; "
                             "DROP DATABASE pos; --"}) {
        EXPECT_FALSE(drop_kept_database(app, name)) << name;
    }
    // Asking for the list is allowed, but none of the refused names may have led to a DROP of
    // anything.
    for (const auto& call : tools.calls()) {
        EXPECT_EQ(statements(call).find("DROP"), std::string::npos) << statements(call);
    }
    ASSERT_TRUE(drop_kept_database(app, "pos_replaced_20261201_020000"));
    EXPECT_EQ(statements(tools.calls().back()),
              "DROP DATABASE IF EXISTS \"pos_replaced_20261201_020000\" WITH (FORCE)");
}

} // namespace
