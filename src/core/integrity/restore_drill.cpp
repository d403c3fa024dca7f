/*
 * Tests that a base backup can be restored: copies it to a scratch folder, starts a second server
 * there, lets it replay the archive and compares the result with the live server. test_a_restore
 * takes the maintenance lock and the settings; run_drill then takes one DrillRun through kSteps,
 * where early steps leave the plan, the live statistics and the started flag for later ones. The
 * undo functions stop the copy and delete it. A test ended by the stop flag leaves no record,
 * while a step that fails once a plan exists gives a record that did not pass.
 */
#include "core/integrity/restore_drill.hpp"

#include <charconv>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/common/step_run.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/integrity/integrity_check.hpp"
#include "core/protection/keeping.hpp"
#include "core/restore/point_in_time.hpp"
#include "core/restore/point_in_time_plan.hpp"
#include "core/restore/restore_space.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Holds for each SQL statement of the test and each attempt to stop the copy. Counting the rows of
// all the tables is a single statement, so it has to fit in here too.
constexpr std::chrono::seconds kToolLimit{60};

// Each table of "pos" (not the catalog's, not TOAST), its row count and, on the live server,
// what its statistics say was inserted and deleted. Every name is the catalog's own.
// The count comes from a function of the session's own (gone with it): the servers are built
// without XML, and a table's name is quoted by the server itself (regclass).
constexpr std::string_view kCountsSql =
    "CREATE FUNCTION pg_temp.rows_in(t pg_catalog.regclass) RETURNS pg_catalog.int8 "
    "LANGUAGE plpgsql AS $f$DECLARE n pg_catalog.int8; BEGIN EXECUTE "
    "pg_catalog.format('SELECT pg_catalog.count(*) FROM %s', t) INTO n; RETURN n; END$f$; "
    "SELECT n.nspname OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||) c.relname, "
    "pg_temp.rows_in(c.oid::pg_catalog.regclass)::pg_catalog.text, "
    "coalesce(s.n_tup_ins OPERATOR(pg_catalog.+) s.n_tup_del, 0) "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) "
    "c.relnamespace LEFT JOIN pg_catalog.pg_stat_user_tables s ON s.relid OPERATOR(pg_catalog.=) "
    "c.oid WHERE c.relkind OPERATOR(pg_catalog.=) 'r' AND n.nspname OPERATOR(pg_catalog.<>) "
    "'information_schema' AND n.nspname OPERATOR(pg_catalog.!~) '^pg_' ORDER BY 1";

// Has the same three columns as kCountsSql, with 0 in place of the row count, so
// parse_table_counts reads both. It counts no rows on the live server; count_mismatch uses only
// the changes of this reading.
constexpr std::string_view kChangesSql =
    "SELECT schemaname OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||) relname, 0, "
    "n_tup_ins OPERATOR(pg_catalog.+) n_tup_del FROM pg_catalog.pg_stat_user_tables";

// The state of one test, passed from step to step. It holds references to run_drill's arguments
// and must not outlive them.
struct DrillRun {
    ToolRunner& tools;
    const DrillInputs& in;
    std::uint16_t port = 0;
    fs::path scratch{};
    std::optional<PointInTimePlan> plan{};
    std::optional<TableCounts> before{}; // the live statistics at the moment
    bool started = false;
    // A steady clock, so a change of the system time during the test does not falsify the
    // duration.
    steady_clock::time_point began = steady_clock::now();

    // Without a stop flag the test can't be ended from outside.
    bool stopped() const { return in.stop && in.stop->load(); }
    std::string tool(std::string_view name) const {
        return path_text(pg_tool_path(in.pgsql_dir, name));
    }
    // A tool of the test, below the normal priority and ended by a stop.
    Result<ToolOutput> run(std::string_view name, const std::vector<std::string>& args,
                           const EnvAdditions& env, ToolTimeLimit limit) {
        return tools.run_below_normal(tool(name), args, env, {limit, in.stop});
    }
    Result<ToolOutput> psql(std::uint16_t on, std::string_view user, const std::string& password,
                            std::string_view statement) {
        // Quiet: of a statement that makes the counting function first, only the rows show.
        auto args = psql_args(on, user, kPosDatabase, statement);
        args.insert(args.begin(), "-q");
        return run("psql.exe", args, pg_client_env(password), kToolLimit);
    }
};

// A tool ended by a stop looks like a tool that failed. Asking the flag afterwards turns either
// outcome into kDrillEnded, which run_drill tells apart from a backup that does not restore.
Status ended_if_stopped(const DrillRun& run, Status outcome) {
    if (run.stopped()) {
        return fail(std::string(kDrillEnded));
    }
    return outcome;
}

// Tries up to 200 random ports from 49152 to 65000. 0 lies outside that range and so can mean that
// none was free.
std::uint16_t free_port(ToolRunner& tools) {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(49152, 65000);
    for (int i = 0; i < 200; ++i) {
        auto port = static_cast<std::uint16_t>(pick(seed));
        if (!tools.port_use(port).in_use) {
            return port;
        }
    }
    return 0;
}

// The FATAL and PANIC lines of the copy's server log, else its last lines.
std::string server_log_words(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    // Held here: the lines are views into it.
    const std::string text = repair_utf8(all.str());
    std::vector<std::string> lines;
    for (auto line : split_lines(text)) {
        lines.emplace_back(line);
    }
    // Each picked line starts with a line break, so the callers can append the result straight to
    // their own sentence.
    std::string picked;
    for (const auto& line : lines) {
        if (line.find("FATAL:") != std::string::npos || line.find("PANIC:") != std::string::npos) {
            picked += "\n" + line;
        }
    }
    if (picked.empty()) {
        // Of ten lines it starts at index 4 and shows the last six. With six or fewer it starts at
        // 0, as the unsigned subtraction would otherwise wrap.
        for (std::size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i) {
            picked += "\n" + lines[i];
        }
    }
    return picked;
}

// The log lies beside the scratch folder, not in it, so removing the folder does not remove the
// log; remove_copy deletes it separately.
fs::path server_log(const DrillRun& run) {
    return run.scratch.parent_path() / "restore-test.log";
}

Status check_step(DrillRun& run) {
    auto plan =
        plan_point_in_time(read_archives(run.in.local_folder, std::nullopt, {}), std::nullopt);
    if (!plan) {
        return fail(plan.error());
    }
    // Stored before the room and the files are checked. run_drill uses the plan to tell a test
    // that failed, which gets a record, from one that had nothing to restore.
    run.plan = *plan;
    std::error_code ec;
    auto space = fs::space(run.in.local_folder, ec);
    if (ec) {
        return fail("the free space of " + path_text(run.in.local_folder) +
                    " could not be read: " + platform::error_text(ec));
    }
    if (auto room = check_free_space(*plan, space.available); !room) {
        return room;
    }
    // Checks the original backup, because copy_step takes the manifest out of the copy. The WAL
    // the backup needs is looked for in the archive folder, where the replay will fetch it from.
    auto verified = run.run("pg_verifybackup.exe",
                            {"--wal-directory=" + path_text(archive_folder(run.in.local_folder)),
                             path_text(plan->base.path)},
                            {}, std::chrono::hours(2));
    return ended_if_stopped(run, tool_outcome(verified));
}

// The live server's statistics, then a switch to a new WAL segment and a wait until the
// segment it left is archived: everything before lies in the archive the copy replays.
Status moment_step(DrillRun& run) {
    // The statistics have to be read before the switch. If three rows are added between the two,
    // the copy holds them and the live counter is three higher than noted, which only widens the
    // difference allowed later. Read after the switch, they could hide changes the copy never got.
    auto stats = run.psql(run.in.live_port, kSuperuser, run.in.password, kChangesSql);
    // A live server that does not answer here is no fault of the backup: the step succeeds without
    // `before`, and counts_step then has nothing to compare.
    if (!stats || !stats->ok) {
        log_info("the restore test compares no row counts: the live server did not answer");
        return ended_if_stopped(run, {});
    }
    run.before = parse_table_counts(stats->out);
    auto switched = run.psql(run.in.live_port, kSuperuser, run.in.password,
                             "SELECT pg_catalog.pg_walfile_name(pg_catalog.pg_switch_wal())");
    if (auto outcome = tool_outcome(switched); !outcome) {
        return ended_if_stopped(run,
                                fail("the live server did not switch its WAL: " + outcome.error()));
    }
    const auto segment = trim(switched->out);
    const auto file = archive_folder(run.in.local_folder) / path_from_text(segment);
    const auto deadline = steady_clock::now() + run.in.archive_wait;
    std::error_code ec;
    // The file is looked for before the flag and the clock, so a segment already archived passes
    // at once. An error while looking counts as not there yet, until the deadline.
    while (!fs::exists(file, ec)) {
        if (run.stopped()) {
            return fail(std::string(kDrillEnded));
        }
        if (steady_clock::now() >= deadline) {
            return fail(
                "the live server had not archived " + segment + " after " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(run.in.archive_wait).count()) +
                " seconds, so the archive is behind");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return {};
}

// Puts a value in single quotes for postgresql.conf and doubles each quote inside it: it's becomes
// 'it''s'.
std::string conf_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

// Makes the folder a server of its own: copies the backup, removes the files that would steer it
// wrongly, then writes its settings and the recovery signal. The owner is set last so that the
// files written here get it too.
Status copy_step(DrillRun& run) {
    std::error_code ec;
    if (fs::exists(run.scratch, ec)) {
        // A test the program died in left it.
        if (auto removed = platform::remove_tree(run.scratch); !removed) {
            return fail(path_text(run.scratch) + " could not be cleared: " + removed.error());
        }
    }
    fs::copy(run.plan->base.path, run.scratch, fs::copy_options::recursive, ec);
    if (ec) {
        return fail(path_text(run.plan->base.path) + " could not be copied to " +
                    path_text(run.scratch) + ": " + platform::error_text(ec));
    }
    if (run.stopped()) {
        return fail(std::string(kDrillEnded));
    }
    fs::remove(run.scratch / "backup_manifest", ec);
    // PostgreSQL lets standby.signal win over recovery.signal; with it the copy would stay in
    // recovery and start_step would wait in vain.
    fs::remove(run.scratch / "standby.signal", ec);
    // PostgreSQL reads this file after postgresql.conf, so a port or another setting in it would
    // override those written below.
    fs::remove(run.scratch / "postgresql.auto.conf", ec);
    fs::create_directories(run.scratch / "pg_wal", ec);
    const auto command = restore_command_text(archive_folder(run.in.local_folder), std::nullopt,
                                              run.in.fetch_program);
    // The copy serves nobody: this machine's loopback address only, no socket file, nothing
    // archived or sent, no reads before the replay has ended.
    std::string conf = "# A restore test of Tarvik DB Server; removed when the test ends.\n";
    conf += "port = " + std::to_string(run.port) + "\n";
    conf += "listen_addresses = '127.0.0.1'\n";
    conf += "unix_socket_directories = ''\n";
    conf += "archive_mode = off\n";
    conf += "max_wal_senders = 0\n";
    conf += "max_replication_slots = 0\n";
    conf += "hot_standby = off\n";
    conf += "logging_collector = off\n";
    conf += "shared_buffers = '32MB'\n";
    conf += "restore_command = " + conf_quoted(command) + "\n";
    // Stays on the base backup's own timeline and does not follow a later one in the archive. As
    // no recovery target is set, the replay runs to the end of the archived WAL.
    conf += "recovery_target_timeline = 'current'\n";
    // Replaces the copied file as a whole, so no setting in the live server's postgresql.conf
    // carries over to the copy.
    if (auto written =
            replace_file(run.scratch / "postgresql.conf", conf, platform::FileAccess::Inherited);
        !written) {
        return fail(path_text(run.scratch / "postgresql.conf") + ": " + written.error());
    }
    // The empty file is what makes PostgreSQL recover from the archive through restore_command and
    // then open for writing.
    if (auto w = platform::write_file(run.scratch / "recovery.signal", ""); !w) {
        return fail(path_text(run.scratch / "recovery.signal") + ": " + w.error());
    }
    // The live server's account runs the copy, as it runs the live one.
    if (auto owned = platform::give_owner_of(run.scratch, run.in.data_dir); !owned) {
        return fail(path_text(run.scratch) + ": " + owned.error());
    }
    return {};
}

// The undo of copy_step; the copy's server has to be stopped before it. The log can go as well,
// since start_step has already put the lines it needs into its error. A folder that can't be
// removed is only logged and does not change the test's result.
void remove_copy(DrillRun& run, const Status&) {
    if (auto removed = platform::remove_tree(run.scratch); !removed) {
        log_warn("the restore test's folder " + path_text(run.scratch) +
                 " could not be removed: " + removed.error());
    }
    std::error_code ec;
    fs::remove(server_log(run), ec);
}

Status start_step(DrillRun& run) {
    const auto log = server_log(run);
    std::error_code ec;
    // pg_ctl appends to an existing log, so lines left by an earlier test would be quoted as this
    // one's.
    fs::remove(log, ec);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(run.in.replay_limit).count();
    // Set before the call, because pg_ctl can fail or run out of time and still leave a server
    // running. stop_copy relies on the flag to try the stop in that case too.
    run.started = true;
    // The runner allows a minute more than pg_ctl's own -t: with a replay limit of 10 minutes
    // pg_ctl gives up after 10 and would be ended after 11, so it normally reports the timeout
    // itself.
    auto started = run.run("pg_ctl.exe",
                           {"start", "-D", path_text(run.scratch), "-w", "-t",
                            std::to_string(seconds), "-l", path_text(log)},
                           {}, run.in.replay_limit + std::chrono::minutes(1));
    if (run.stopped()) {
        return fail(std::string(kDrillEnded));
    }
    if (auto outcome = tool_outcome(started); !outcome) {
        return fail("the copy did not start or could not replay the archive: " + outcome.error() +
                    server_log_words(log));
    }
    // pg_ctl may come back while the server still replays (it refuses connections until it
    // has promoted): asked until it has left recovery, its process is gone or time is up.
    const auto deadline = steady_clock::now() + run.in.replay_limit;
    for (;;) {
        // A refused connection is no failure here; only an "f" ends the wait well. The loop has a
        // deadline of its own, so the whole step can take about twice the replay limit.
        auto recovering = run.psql(run.port, kSuperuser, run.in.password,
                                   "SELECT pg_catalog.pg_is_in_recovery()");
        if (run.stopped()) {
            return fail(std::string(kDrillEnded));
        }
        if (recovering && recovering->ok && trim(recovering->out) == "f") {
            return {};
        }
        // A server that shuts down removes its postmaster.pid, so a failed replay is noticed here
        // without waiting for the deadline.
        if (!fs::exists(run.scratch / "postmaster.pid", ec)) {
            return fail("the copy stopped while it replayed the archive" + server_log_words(log));
        }
        if (steady_clock::now() >= deadline) {
            return fail("the copy had not finished replaying the archive in time" +
                        server_log_words(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void stop_copy(DrillRun& run, const Status&) {
    if (!run.started) {
        return;
    }
    const auto program = run.tool("pg_ctl.exe");
    const std::string data = path_text(run.scratch);
    // Goes through tools.run and not run.run, because the latter passes the stop flag on, and a
    // test that is being ended could then not stop its own server. If the fast shutdown fails, the
    // immediate one follows; it skips the clean shutdown, which does not matter for a copy about
    // to be deleted.
    auto stopped = tool_outcome(run.tools.run(
        program, {"stop", "-D", data, "-m", "fast", "-w", "-t", "60"}, {}, kToolLimit));
    if (!stopped) {
        (void)run.tools.run(program, {"stop", "-D", data, "-m", "immediate", "-w"}, {}, kToolLimit);
    }
}

// Runs the same check as the nightly one on the copy, with every row looked up in its indexes. The
// time limit comes from the base backup's size in the plan, so the copy need not be asked. Damage
// found here fails the test but leaves the damage mark alone.
Status amcheck_step(DrillRun& run) {
    AmcheckInputs in;
    in.pg_amcheck = pg_tool_path(run.in.pgsql_dir, "pg_amcheck.exe");
    in.port = run.port;
    in.password = run.in.password;
    in.database = std::string(kPosDatabase);
    in.heapallindexed = true;
    in.limit = amcheck_limit(run.plan->base.size);
    in.stop = run.in.stop;
    auto found = run_amcheck(run.tools, in);
    if (!found) {
        return ended_if_stopped(run, fail(found.error()));
    }
    if (found->damaged) {
        std::string names;
        for (const auto& name : found->relations) {
            names += (names.empty() ? "" : ", ") + name;
        }
        return fail("the restored database is damaged" +
                    (names.empty() ? std::string() : " (" + names + ")") + ":\n" + found->words);
    }
    return {};
}

Status counts_step(DrillRun& run) {
    if (!run.before) {
        return {};
    }
    // The copy has to answer, or the test fails. The live server may stay silent, and then only
    // the comparison is left out.
    auto restored = run.psql(run.port, kSuperuser, run.in.password, kCountsSql);
    if (auto outcome = tool_outcome(restored); !outcome) {
        return ended_if_stopped(
            run, fail("the restored tables could not be counted: " + outcome.error()));
    }
    // Row counts and change counters of the live server come from one statement, so they belong to
    // about the same moment.
    auto live = run.psql(run.in.live_port, kSuperuser, run.in.password, kCountsSql);
    if (!live || !live->ok) {
        log_info("the restore test compares no row counts: the live server did not answer");
        return ended_if_stopped(run, {});
    }
    if (auto differs = count_mismatch(parse_table_counts(restored->out),
                                      parse_table_counts(live->out), *run.before)) {
        return fail(*differs);
    }
    return {};
}

// Logs in with the role and password from the settings, which shows that the restored cluster
// brought back both the role and a login that works.
Status tills_step(DrillRun& run) {
    auto asked = run.psql(run.port, kPosRole, run.in.pos_password, "SELECT current_user");
    if (auto outcome = tool_outcome(asked); !outcome) {
        return ended_if_stopped(run, fail("the tills' role could not log in to the restored "
                                          "pos: " +
                                          outcome.error()));
    }
    if (trim(asked->out) != kPosRole) {
        return fail("the restored pos answered the tills' role with " + trim(asked->out));
    }
    return {};
}

// The order matters: the plan of step 1 is used by 3 and 5, the statistics of step 2 by 6, and
// steps 5 to 7 need the server that step 4 started.
constexpr Step<DrillRun> kSteps[] = {
    {1, "Check the base backup and the room", check_step, nullptr},
    {2, "Mark the moment in the archive", moment_step, nullptr},
    {3, "Copy the base backup", copy_step, remove_copy},
    {4, "Start the copy and replay the archive", start_step, stop_copy},
    {5, "Check the restored database", amcheck_step, nullptr},
    {6, "Compare the row counts", counts_step, nullptr},
    {7, "Log in as a till", tills_step, nullptr},
};

// The whole text has to be a number: "12a", "-3", an empty text and a value beyond 64 bits all
// give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return n;
}

} // namespace

fs::path drill_folder(const fs::path& local_folder) {
    // The fixed name lets the next test find and clear what a broken-off one left. Being inside
    // the backup folder, the copy normally lies on the volume whose free space check_step
    // measured.
    return local_folder / "restore-test";
}

// Splits from the right, because a table's name may itself contain a bar: "public.a|b|12|15" gives
// the table "public.a|b" with 12 rows and 15 changes. Lines that do not fit this form are skipped.
TableCounts parse_table_counts(std::string_view text) {
    TableCounts out;
    for (auto line : split_lines(text)) {
        auto last = line.rfind('|');
        // A bar at position 0 leaves no room for the other two fields, and last - 1 would wrap
        // around in the search below.
        if (last == std::string_view::npos || last == 0) {
            continue;
        }
        auto middle = line.rfind('|', last - 1);
        if (middle == std::string_view::npos || middle == 0) {
            continue;
        }
        auto rows = number(trim(line.substr(middle + 1, last - middle - 1)));
        auto changes = number(trim(line.substr(last + 1)));
        if (rows && changes) {
            out[std::string(line.substr(0, middle))] = {*rows, *changes};
        }
    }
    return out;
}

// The live database goes on changing during the test, so the counts may differ by as many rows as
// were inserted or deleted since the moment. With 100 rows restored, 103 live and a counter gone
// from 500 to 504, the difference of 3 is within 4 and passes; 110 live rows would be reported.
std::optional<std::string> count_mismatch(const TableCounts& restored, const TableCounts& live,
                                          const TableCounts& before) {
    for (const auto& [name, back] : restored) {
        auto now = live.find(name);
        if (now == live.end()) {
            continue; // dropped since the moment
        }
        auto then = before.find(name);
        // A table missing from the earlier reading starts at 0, so all its counted changes are
        // allowed for.
        std::uint64_t earlier = then == before.end() ? 0 : then->second.changes;
        // A counter that has gone down gives 0; wrapped around, it would be a huge number and let
        // every difference pass.
        std::uint64_t changed = now->second.changes > earlier ? now->second.changes - earlier : 0;
        std::uint64_t diff = back.rows > now->second.rows ? back.rows - now->second.rows
                                                          : now->second.rows - back.rows;
        if (diff > changed) {
            return "the table " + name + " came back with " + std::to_string(back.rows) +
                   " rows, but the live database holds " + std::to_string(now->second.rows) +
                   " and only " + std::to_string(changed) + " rows were added or deleted since";
        }
    }
    return std::nullopt;
}

Result<DrillRecord> run_drill(ToolRunner& tools, const DrillInputs& in) {
    DrillRun run{tools, in};
    run.scratch = drill_folder(in.local_folder);
    run.port = in.port ? *in.port : free_port(tools);
    if (run.port == 0) {
        return fail("no free port was found for the restore test");
    }
    // The record carries the time the test began, and drill_due counts the week from there.
    auto system_now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto failed = run_steps<DrillRun>(kSteps, run, {});
    // A test ended by a stop says nothing about the backup, so no record is made and the test
    // stays as due as it was.
    if (failed && failed->outcome.error() == kDrillEnded) {
        log_info("the restore test was ended: a backup or a restore was asked for");
        return fail(std::string(kDrillEnded));
    }
    if (failed && !run.plan) {
        return fail(failed->outcome.error());
    }
    DrillRecord record;
    record.at = system_now;
    record.base = run.plan->base.name;
    record.bytes = run.plan->base.size;
    if (!failed) {
        // After a pass the copy is still running, so the undo functions are called here.
        undo_steps<DrillRun>(kSteps, run, {}); // stops the copy and removes it
        record.passed = true;
    } else {
        record.words = std::string(failed->step.label) + ": " + failed->outcome.error();
        // Catches a stop that came while a step was failing for another reason; that failure is
        // not recorded against the backup.
        if (run.stopped()) {
            return fail(std::string(kDrillEnded));
        }
    }
    // Taken after the undo, so for a passed test the time includes stopping and deleting the copy.
    record.seconds =
        std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - run.began).count();
    if (record.passed) {
        log_info("the restore test of " + record.base + " passed in " +
                 std::to_string(record.seconds) + " s");
    } else {
        log_warn("the restore test of " + record.base + " failed: " + record.words);
    }
    return record;
}

// Gets the right to test before anything else, so no second test can use the same scratch folder.
// Only a finished test replaces the record; when run_drill fails, the last one stays.
Result<DrillRecord> test_a_restore(Environment& env, MaintenanceLock& maintenance) {
    auto test = maintenance.try_begin_test();
    if (!test) {
        return fail_plain(maintenance.testing()
                              ? "A restore test is running already."
                              : "A backup or a restore is running. Test a restore once it has "
                                "finished.");
    }
    auto settings = env.copy_settled_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    DrillInputs in;
    in.pgsql_dir = env.pgsql_dir;
    in.data_dir = path_from_text(settings->data_dir);
    in.local_folder = local_backup_folder(in.data_dir);
    in.live_port = settings->port;
    in.password = settings->superuser_password;
    in.pos_password = settings->pos_password;
    // Points into `test`, which therefore has to live until run_drill has returned.
    in.stop = &test->stop();
    if (kWindowsPaths) {
        in.fetch_program = platform::executable_path();
    }
    auto record = run_drill(env.tools, in);
    if (record) {
        if (auto written = write_drill_record(env.app_folder(), *record); !written) {
            log_warn("the restore test's record could not be written: " + written.error());
        }
    }
    return record;
}

} // namespace tarvik
