// A restore never touches "pos" until the restored copy is complete:
//  - The dump is restored into a database of its own, made from template0 and owned by the
//    tills' role, as the install makes "pos". pg_restore logs in as the tills' role itself
//    (never as the superuser with a role set, which an entry of the archive could reset) and
//    stops at the first error: every object keeps the owner the dump names, so the tills keep
//    their rights, and a dump that would give anything to another role (or that holds
//    objects only the superuser may make) fails instead of widening what the tills can reach.
//  - Only then are the tills disconnected and the two databases renamed in one transaction:
//    renaming a database locks it against new logins, and either both renames happen or
//    neither does. A till that logged in again in the moment between the two is disconnected
//    on a second try.
//  - On any failure the new database is dropped and "pos" is left as it was.
//  - The dump to restore is looked up in the program's own listing by folder and file name;
//    database names are made by the program and always quoted.

#include "core/restore/restore.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "core/backup/backup.hpp"
#include "core/common/database_names.hpp"
#include "core/common/log.hpp"
#include "core/common/paths.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/common/step_run.hpp"
#include "core/common/tool_runner.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/backup_limits.hpp"
#include "core/restore/restore_space.hpp"
#include "core/server/till_role.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeptPrefix = "pos_replaced_";
constexpr int kSwapTries = 3;

std::string local_text(std::chrono::sys_seconds stamp) {
    auto local = platform::to_local_time(std::chrono::system_clock::time_point(stamp));
    return local ? format_local_time_seconds(*local) : std::string();
}

std::string place_word(DumpPlace place) {
    return place == DumpPlace::Local ? "local" : "far";
}

void add_dumps(std::vector<DumpChoice>& out, const fs::path& folder, DumpPlace place) {
    for (const auto& dump :
         list_dumps(folder, place == DumpPlace::Far ? kFarDumpNamesRead
                                                    : std::numeric_limits<std::size_t>::max())) {
        auto name = path_text(dump.filename());
        auto stamp = dump_stamp(name);
        std::error_code ec;
        auto size = fs::file_size(dump, ec);
        if (!stamp || ec) {
            continue;
        }
        out.push_back({place, name, *stamp, size, dump});
    }
}

// psql as the superuser in the "postgres" database, one statement after another in one
// session, stopping at the first error.
Result<ToolOutput> superuser_psql(ToolRunner& tools, const RestoreInputs& in,
                                  const std::vector<std::string>& statements) {
    auto args = psql_args(in.port, kSuperuser, kMaintenanceDatabase, statements.front());
    for (std::size_t i = 1; i < statements.size(); ++i) {
        args.push_back("-c");
        args.push_back(statements[i]);
    }
    return tools.run(path_text(pg_tool_path(in.pgsql_dir, "psql.exe")), args,
                     pg_client_env(in.password));
}

std::string drop_statement(std::string_view database) {
    return "DROP DATABASE IF EXISTS " + sql_identifier(database) + " WITH (FORCE)";
}

void drop_new_database(ToolRunner& tools, const RestoreInputs& in) {
    auto dropped = tool_outcome(superuser_psql(tools, in, {drop_statement(kRestoringDatabase)}));
    if (!dropped) {
        log_warn("the unfinished restore's database " + std::string(kRestoringDatabase) +
                 " could not be dropped: " + dropped.error());
    }
}

Status make_new_database(ToolRunner& tools, const RestoreInputs& in) {
    // A database left by a restore that never finished goes first.
    auto make = [&] {
        return tool_outcome(
            superuser_psql(tools, in,
                           {drop_statement(kRestoringDatabase),
                            "CREATE DATABASE " + sql_identifier(kRestoringDatabase) + " OWNER " +
                                sql_identifier(kPosRole) + " TEMPLATE template0 ENCODING 'UTF8'"}));
    };
    auto made = make();
    if (made || made.error().find("role \"" + std::string(kPosRole) + "\" does not exist") ==
                    std::string::npos) {
        return made;
    }
    // The tills' role has gone: it is made again with the settings' password, which the
    // restore logs in with.
    auto role =
        make_till_role_if_missing(tools, in.pgsql_dir, in.port, in.password, in.pos_password);
    if (!role) {
        return fail("the tills' role " + std::string(kPosRole) +
                    " is missing and could not be made again: " + role.error());
    }
    log_info("the tills' role " + std::string(kPosRole) +
             " was missing; it was made again with the password from the settings");
    return make();
}

// Room for the restored copy where the server keeps its data.
Status check_space(ToolRunner& tools, const RestoreInputs& in) {
    if (in.data_dir.empty()) {
        return {};
    }
    std::error_code space_ec;
    std::error_code size_ec;
    auto space = fs::space(in.data_dir, space_ec);
    auto dump_bytes = fs::file_size(in.dump, size_ec);
    if (space_ec || size_ec) {
        log_warn("the free space for the restore could not be read: " +
                 platform::error_text(space_ec ? space_ec : size_ec));
        return {};
    }
    auto pos_bytes =
        pos_database_size(tools, pg_tool_path(in.pgsql_dir, "psql.exe"), in.port, in.password);
    return check_restore_space(restore_space_needed(pos_bytes, dump_bytes), space.available,
                               in.data_dir);
}

Status restore_dump(ToolRunner& tools, const RestoreInputs& in) {
    std::vector<std::string> args =
        local_login_args(in.port, kPosRole, {},
                         {"-d", std::string(kRestoringDatabase), "--exit-on-error",
                          // Tables and indexes in parallel; each job is a session
                          // of its own (no --single-transaction, which -j refuses).
                          "-j", std::to_string(std::max(1, in.jobs)), path_text(in.dump)});
    auto env = pg_client_env(in.pos_password);
    env.emplace_back("PGOPTIONS", restore_session_options());
    auto run = tools.run(path_text(pg_tool_path(in.pgsql_dir, "pg_restore.exe")), args, env);
    auto outcome = tool_outcome(run);
    if (!outcome) {
        return fail("pg_restore could not restore " + path_text(in.dump.filename()) + ": " +
                    outcome.error());
    }
    return {};
}

Status swap_in(ToolRunner& tools, const RestoreInputs& in, std::string& kept) {
    std::vector<std::string> statements = {
        "BEGIN",
        "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE datname = " +
            sql_literal(kPosDatabase) + " AND pid <> pg_backend_pid()",
        "ALTER DATABASE " + sql_identifier(kPosDatabase) + " RENAME TO " + sql_identifier(kept),
        "ALTER DATABASE " + sql_identifier(kRestoringDatabase) + " RENAME TO " +
            sql_identifier(kPosDatabase),
        "COMMIT",
    };
    Status outcome;
    for (int attempt = 1; attempt <= kSwapTries; ++attempt) {
        outcome = tool_outcome(superuser_psql(tools, in, statements));
        if (outcome || outcome.error().find("being accessed by other users") == std::string::npos) {
            break;
        }
        log_warn("a till logged in again while pos was being replaced; trying again");
    }
    if (!outcome && outcome.error().find("database \"" + std::string(kPosDatabase) +
                                         "\" does not exist") != std::string::npos) {
        // pos has gone (dropped by a till program, say): the restored copy takes its name.
        kept.clear();
        outcome =
            tool_outcome(superuser_psql(tools, in,
                                        {"ALTER DATABASE " + sql_identifier(kRestoringDatabase) +
                                         " RENAME TO " + sql_identifier(kPosDatabase)}));
    }
    return outcome;
}

// One restore of a dump: what it was given, and the name the replaced pos is kept under
// (none once pos was found gone).
struct RestoreRun {
    ToolRunner& tools;
    const RestoreInputs& in;
    std::string kept;
};

Status make_step(RestoreRun& run) {
    return make_new_database(run.tools, run.in);
}

// The new database goes whatever step failed; pos is never touched before the swap, which
// renames both or neither.
void drop_step(RestoreRun& run, const Status&) {
    drop_new_database(run.tools, run.in);
}

Status restore_step(RestoreRun& run) {
    return restore_dump(run.tools, run.in);
}

Status swap_step(RestoreRun& run) {
    return swap_in(run.tools, run.in, run.kept);
}

constexpr Step<RestoreRun> kSteps[] = {
    {1, "Make a new database", make_step, drop_step, "The new database could not be made: "},
    {2, "Restore the backup into it", restore_step},
    {3, "Disconnect the tills and put it in place of pos", swap_step, nullptr,
     "The restored database could not be put in place: "},
};
static_assert(std::size(kSteps) == kRestoreSteps);

// What psql needs to reach the server as the superuser, from the program's settings.
RestoreInputs superuser_inputs(const Environment& env, const Settings& settings) {
    RestoreInputs in;
    in.pgsql_dir = env.pgsql_dir;
    in.password = settings.superuser_password;
    in.port = settings.port;
    return in;
}

} // namespace

std::vector<DumpChoice> restorable_dumps(const fs::path& local_folder,
                                         const std::optional<fs::path>& far_folder,
                                         std::chrono::system_clock::time_point now) {
    std::vector<DumpChoice> out;
    add_dumps(out, local_folder, DumpPlace::Local);
    if (far_folder && !same_folder(local_folder, *far_folder)) {
        add_dumps(out, *far_folder, DumpPlace::Far);
    }
    auto listed_at = std::chrono::floor<std::chrono::seconds>(now);
    for (auto& d : out) {
        d.future = d.stamp > listed_at;
    }
    std::stable_sort(out.begin(), out.end(), [](const DumpChoice& a, const DumpChoice& b) {
        if (a.future != b.future) {
            return !a.future;
        }
        // The real ones newest first; those ahead of the clock nearest first.
        return a.future ? a.stamp < b.stamp : a.stamp > b.stamp;
    });
    return out;
}

Json dump_choices_json(const std::vector<DumpChoice>& dumps) {
    Json list = Json::array();
    for (const auto& d : dumps) {
        list.push(Json::object({{"folder", place_word(d.place)},
                                {"name", d.name},
                                {"date", local_text(d.stamp)},
                                {"size", Json(static_cast<std::uint64_t>(d.size))},
                                {"future", d.future}}));
    }
    return list;
}

Result<DumpChoice> find_dump_choice(const std::vector<DumpChoice>& dumps, std::string_view folder,
                                    std::string_view name) {
    for (const auto& d : dumps) {
        if (place_word(d.place) == folder && d.name == name) {
            return d;
        }
    }
    return fail_plain("That backup is no longer there. Open the list again and pick another.");
}

std::string kept_database_name(std::chrono::system_clock::time_point when) {
    // The dump name carries the same stamp: "pos-YYYYMMDDTHHMMSSZ.dump".
    std::string dump = dump_file_name(when);
    return std::string(kKeptPrefix) + dump.substr(4, 8) + "_" + dump.substr(13, 6);
}

std::optional<std::chrono::sys_seconds> kept_database_stamp(std::string_view name) {
    if (!starts_with(name, kKeptPrefix) || name.size() != kKeptPrefix.size() + 15 ||
        name[kKeptPrefix.size() + 8] != '_') {
        return std::nullopt;
    }
    auto rest = name.substr(kKeptPrefix.size());
    return dump_stamp("pos-" + std::string(rest.substr(0, 8)) + "T" + std::string(rest.substr(9)) +
                      "Z.dump");
}

std::string sql_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

int restore_jobs() {
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::string restore_session_options() {
    // A crash during the restore loses at most the last unflushed commits of a database that
    // is dropped and made again by the next restore anyway; the swap's commit is a normal one,
    // and the WAL is flushed in order, so once it returns the restored data are on the disk.
    return "-c synchronous_commit=off -c maintenance_work_mem=256MB";
}

std::string_view restore_step_label(int step) {
    return step_label<RestoreRun>(kSteps, step, "?");
}

Result<std::string> restore_database(ToolRunner& tools, const RestoreInputs& inputs,
                                     const RestoreReport& report) {
    RestoreRun run{tools, inputs, kept_database_name(inputs.when)};
    // The words, and after them the sentence that pos was not changed. The owner is shown the
    // line that ends with it: the sentence of the program's own that comes before it, if any
    // (the free space), or a tool's last words.
    auto unchanged = [](const std::string& words) {
        std::string text = words + " The database pos was not changed.";
        std::string shown = text.substr(text.rfind('\n') + 1);
        return Failure{std::move(text), std::move(shown)};
    };

    // Before anything is made: a failure is the first step's, with nothing to take back.
    if (auto room = check_space(tools, inputs); !room) {
        report(1, room);
        return unchanged(room.error());
    }
    if (auto failed = run_steps<RestoreRun>(kSteps, run, report)) {
        return unchanged(std::string(failed->step.failure_lead) + failed->outcome.error());
    }
    log_info("restored " + path_text(inputs.dump) +
             (run.kept.empty() ? "; there was no database pos to keep"
                               : "; the database it replaced is kept as " + run.kept));
    return run.kept;
}

Result<std::string> run_restore(Environment& env, MaintenanceLock& maintenance,
                                std::string_view folder, std::string_view name,
                                std::string_view confirm, const RestoreReport& report) {
    if (trim(confirm) != kPosDatabase) {
        return fail("Type the database's name, pos, to confirm the restore.");
    }
    // Marked at once, so a second restore is refused; its turn comes once the choice is known
    // to be on offer.
    auto run = maintenance.try_begin(RunKind::restore, MaintenanceLock::Wait::later);
    if (!run) {
        return fail(std::string(kRestoreRunning));
    }

    auto settings = env.copy_settled_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    auto local = local_backup_folder(path_from_text(settings->data_dir));
    std::optional<fs::path> far;
    if (!settings->backup_dir.empty()) {
        far = path_from_text(settings->backup_dir);
    }
    // Refused at once when the page's choice is not on offer; looked up again once a
    // running backup has ended, as its pruning may have taken the dump away.
    if (auto offered = find_dump_choice(restorable_dumps(local, far), folder, name); !offered) {
        return offered.failure();
    }
    run->take_turn();
    auto choice = find_dump_choice(restorable_dumps(local, far), folder, name);
    if (!choice) {
        return choice.failure();
    }
    // A port change may have ended while the backup ran.
    settings = env.copy_settled_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    RestoreInputs inputs = superuser_inputs(env, *settings);
    inputs.pos_password = settings->pos_password;
    inputs.dump = choice->path;
    inputs.when = std::chrono::system_clock::now();
    inputs.data_dir = path_from_text(settings->data_dir);
    log_info("restoring " + path_text(inputs.dump));
    auto outcome = restore_database(env.tools, inputs, report);
    if (!outcome) {
        log_warn("the restore failed: " + outcome.error());
    }
    return outcome;
}

Result<std::vector<KeptDatabase>> kept_databases(Environment& env) {
    auto settings = env.copy_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    const RestoreInputs in = superuser_inputs(env, *settings);
    auto run = superuser_psql(env.tools, in,
                              {"SELECT datname, pg_database_size(datname) FROM pg_database "
                               "WHERE datname LIKE " +
                               sql_literal(std::string(kKeptPrefix) + "%") + " ORDER BY 1"});
    if (auto outcome = tool_outcome(run); !outcome) {
        return fail("The kept databases could not be listed: " + outcome.error());
    }
    std::vector<KeptDatabase> out;
    for (auto piece : split_lines(run->out)) {
        // "name|bytes" (psql's unaligned columns).
        std::string line = trim(piece);
        std::string name = line.substr(0, line.find('|'));
        if (auto stamp = kept_database_stamp(name)) {
            std::optional<std::uint64_t> size;
            if (name.size() < line.size()) {
                std::string bytes = line.substr(name.size() + 1);
                std::uint64_t n = 0;
                auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), n);
                if (!bytes.empty() && ec == std::errc() && end == bytes.data() + bytes.size()) {
                    size = n;
                }
            }
            out.push_back({name, *stamp, size});
        }
    }
    std::sort(out.begin(), out.end(),
              [](const KeptDatabase& a, const KeptDatabase& b) { return a.stamp > b.stamp; });
    return out;
}

bool drop_restore_leftover(Environment& env, MaintenanceLock& maintenance) {
    // No restore starts while the leftover goes; one already running keeps its database.
    auto run = maintenance.try_begin(RunKind::restore, MaintenanceLock::Wait::later);
    if (!run) {
        return false;
    }
    auto settings = env.copy_settings();
    if (!settings) {
        return false;
    }
    auto there = database_exists(env.tools, env.pgsql_dir, settings->port,
                                 settings->superuser_password, kRestoringDatabase);
    if (!there) {
        log_warn("could not look for a leftover " + std::string(kRestoringDatabase) + ": " +
                 there.error());
        return true;
    }
    if (!*there) {
        return true;
    }
    const RestoreInputs in = superuser_inputs(env, *settings);
    auto dropped =
        tool_outcome(superuser_psql(env.tools, in, {drop_statement(kRestoringDatabase)}));
    if (!dropped) {
        log_warn("the leftover " + std::string(kRestoringDatabase) +
                 " of an unfinished restore could not be dropped: " + dropped.error());
        return true;
    }
    log_info("dropped " + std::string(kRestoringDatabase) +
             ", left by a restore that never finished");
    return true;
}

Json kept_databases_json(const std::vector<KeptDatabase>& kept) {
    Json list = Json::array();
    for (const auto& k : kept) {
        list.push(Json::object({{"name", k.name},
                                {"date", local_text(k.stamp)},
                                {"size", k.size ? Json(*k.size) : Json()}}));
    }
    return list;
}

Status drop_kept_database(Environment& env, std::string_view name) {
    if (!kept_database_stamp(name)) {
        return fail_plain("Only a database a restore replaced can be removed here.");
    }
    auto kept = kept_databases(env);
    if (!kept) {
        return kept.failure();
    }
    bool listed = std::any_of(kept->begin(), kept->end(),
                              [&](const KeptDatabase& k) { return k.name == name; });
    if (!listed) {
        return fail(std::string(name) + " is no longer there.");
    }
    auto settings = env.copy_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    const RestoreInputs in = superuser_inputs(env, *settings);
    auto dropped = tool_outcome(superuser_psql(env.tools, in, {drop_statement(name)}));
    if (!dropped) {
        return fail(std::string(name) + " could not be removed: " + dropped.error());
    }
    log_info("removed the kept database " + std::string(name));
    return {};
}

} // namespace tarvik
