// The order of a restore to a moment, and what each failure puts back:
//  1. Checks (nothing touched): the plan (point_in_time_plan) and the room on the data disk.
//  2. The service stopped.
//  3. The journal written, then the data folder renamed aside on the same disk.
//  4. The base backup copied into the data folder's own path, the program's postgresql.conf
//     and pg_hba.conf written again with the recovery settings added, recovery.signal.
//  5. The service started; the server replays the archive and promotes itself at the end.
//  6. pos answers the tills' role. Then the recovery settings are taken out again.
// A failure at 3 to 6 stops the server, deletes the half-restored folder, renames the kept
// one back and starts the service. The folder kept aside is deleted only from the dialog.

#include "core/restore/point_in_time.hpp"

#include <charconv>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <thread>

#include "base/clock_range.hpp"
#include "base/local_time.hpp"
#include "base/text.hpp"
#include "core/backup/backup.hpp"
#include "core/common/database_names.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"
#include "core/common/step_run.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/restore/restore.hpp"
#include "core/restore/restore_journal.hpp"
#include "core/restore/wal_fetch.hpp"
#include "core/server/server_config.hpp"
#include "core/server/start_problems.hpp"
#include "core/server/windows_integration.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

std::string utc_text(sys_seconds when) {
    auto day = std::chrono::floor<std::chrono::days>(when);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss hms{when - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d+00", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()));
    return buf;
}

std::string when_text(sys_seconds when) {
    auto local = platform::to_local_time(std::chrono::system_clock::time_point(when));
    return local ? format_local_time_seconds(*local) : utc_text(when);
}

// A setting's value in postgresql.conf: in single quotes, quotes and backslashes doubled.
std::string conf_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') {
            out += c;
        }
        out += c;
    }
    return out + "'";
}

// The server replaces %f, %p and %% in restore_command: a '%' of a path is doubled.
std::string percent_doubled(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

std::string sh_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

Result<ToolOutput> super_psql(ToolRunner& tools, const MomentInputs& in, std::string_view db,
                              std::string_view user, const std::string& password,
                              const std::string& statement) {
    auto args = psql_args(in.port, user, db, statement);
    return tools.run(path_text(pg_tool_path(in.pgsql_dir, "psql.exe")), args,
                     {{"PGPASSWORD", password}, {"PGCONNECT_TIMEOUT", "5"}}, kToolLimit);
}

bool holds_database(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "PG_VERSION", ec);
}

// The data folder as it was before step 3: the half-restored one deleted, the kept one
// renamed back, the service started. Failure: what could not be done.
Status put_back(ToolRunner& tools, const fs::path& data_dir, const fs::path& kept, bool had_data,
                ServiceTiming timing) {
    if (auto stopped = stop_service(tools, timing); !stopped) {
        return fail("the server did not stop (" + stopped.error() + ")");
    }
    std::error_code ec;
    if (!had_data) {
        // There was no data folder to keep: the half-restored one goes, and with it the
        // service has nothing to start.
        if (auto removed = platform::remove_tree(data_dir); !removed) {
            return fail("the half-restored " + path_text(data_dir) +
                        " could not be deleted: " + removed.error());
        }
        return {};
    }
    if (fs::is_directory(kept, ec)) {
        if (!holds_database(kept)) {
            return fail(path_text(kept) + " holds no database");
        }
        if (fs::exists(data_dir, ec)) {
            if (auto removed = platform::remove_tree(data_dir); !removed) {
                return fail("the half-restored " + path_text(data_dir) +
                            " could not be deleted: " + removed.error());
            }
        }
        fs::rename(kept, data_dir, ec);
        if (ec) {
            return fail(path_text(kept) +
                        " could not be renamed back: " + platform::error_text(ec));
        }
    }
    if (auto started = start_service(tools, timing); !started) {
        return fail("the server did not start again on the old data (" + started.error() + ")");
    }
    return {};
}

Status copy_base_backup(ToolRunner& tools, const MomentInputs& in, const PointInTimePlan& plan,
                        const fs::path& kept) {
    std::error_code ec;
    fs::copy(plan.base.path, in.data_dir, fs::copy_options::recursive, ec);
    if (ec) {
        return fail(path_text(plan.base.path) + " could not be copied to " +
                    path_text(in.data_dir) + ": " + platform::error_text(ec));
    }
    fs::remove(in.data_dir / "backup_manifest", ec);
    fs::create_directories(in.data_dir / "pg_wal", ec);
    // The program's own configuration, whatever the base backup holds.
    Archiving archiving = holds_database(kept) ? archiving_in_conf(kept) : Archiving::On;
    if (auto written = write_config_files(in.data_dir, in.port, in.till_network); !written) {
        return written;
    }
    std::optional<fs::path> far_archive;
    if (in.far_folder && !same_folder(in.local_folder, *in.far_folder)) {
        far_archive = archive_folder(*in.far_folder);
    }
    // The fetch mode gets the folders in full; cp the local one beside the data folder
    // relative to it.
    auto command =
        in.fetch_program
            ? restore_command_text(archive_folder(in.local_folder), far_archive, in.fetch_program)
            : restore_command_text(local_archive_for_server(in.data_dir, in.local_folder),
                                   far_archive);
    log_info("the server reads the archive with: " + command);
    auto conf = config_file_path(in.data_dir, "postgresql.conf");
    auto text = postgresql_conf_text(in.port, archive_dir_setting(in.data_dir), archiving) +
                recovery_settings_text(command, plan.target);
    if (auto written = replace_file(conf, text, platform::FileAccess::Inherited); !written) {
        return fail(path_text(conf) + ": " + written.error());
    }
    if (auto w = platform::write_file(in.data_dir / "recovery.signal", ""); !w) {
        return fail(path_text(in.data_dir / "recovery.signal") + ": " + w.error());
    }
    // The server's account owns the folder as it owned the old one.
    const fs::path like = holds_database(kept) ? kept : archive_folder(in.local_folder);
    if (auto owned = platform::give_owner_of(in.data_dir, like); !owned) {
        return fail(path_text(in.data_dir) + ": " + owned.error());
    }
    // The local archive comes back with the data folder when its disk was lost too: the
    // restored server archives into it.
    const fs::path archive = archive_folder(in.local_folder);
    if (!fs::exists(archive, ec)) {
        fs::create_directories(archive, ec);
        if (auto owned = platform::give_owner_of(archive, in.data_dir); !owned || ec) {
            log_warn("the local archive " + path_text(archive) +
                     " could not be made: " + (ec ? platform::error_text(ec) : owned.error()));
        }
    }
    // The far archive was written by this program, private to its account; the server reads
    // it with its own. (Windows: the service's account may read the backup folders already.)
    if (far_archive && fs::is_directory(*far_archive, ec)) {
        if (auto owned = platform::give_owner_of(*far_archive, in.data_dir); !owned) {
            log_warn("the far archive " + path_text(*far_archive) +
                     " could not be handed to the server's account: " + owned.error());
        }
    }
    grant_folder_access(tools, in.data_dir);
    return {};
}

// The page's moment; one the clock cannot hold is no moment (it would overflow when shown).
std::optional<sys_seconds> epoch_seconds(std::string_view text) {
    return parse_clock_seconds(text);
}

// The server's own words on a failed start or replay: its FATAL and PANIC lines, else its
// last lines.
std::string server_words(const fs::path& data_dir, std::chrono::system_clock::time_point since) {
    auto lines = server_log_tail(data_dir, since, 200);
    std::vector<std::string> picked;
    for (const auto& line : lines) {
        // Leaves out the refusals of this program's own questions while the server starts.
        bool refusal = line.find("the database system is starting up") != std::string::npos ||
                       line.find("the database system is not yet accepting") != std::string::npos;
        if (!refusal && (line.find("FATAL:") != std::string::npos ||
                         line.find("PANIC:") != std::string::npos)) {
            picked.push_back(line);
        }
    }
    if (picked.empty()) {
        auto from = lines.size() > 4 ? lines.size() - 4 : 0;
        picked.assign(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
    }
    std::string out;
    for (const auto& line : picked) {
        out += "\n" + line;
    }
    return out;
}

// Starts the service on the restored folder and waits until the server has replayed the
// archive and left recovery.
Status replay(ToolRunner& tools, const MomentInputs& in, const ReplayReport& report) {
    auto since = std::chrono::system_clock::now();
    if (auto requested = tool_outcome(run_sc(tools, "start")); !requested) {
        return fail("the server did not start: " + requested.error() +
                    server_words(in.data_dir, since));
    }
    auto deadline = std::chrono::steady_clock::now() + in.replay_limit;
    bool began = false;
    for (int pass = 0;; ++pass) {
        auto state = query_service_state(tools);
        if (state == ServiceState::Changing) {
            began = true;
        }
        if (state == ServiceState::Stopped && (began || pass >= 3)) {
            return fail("the server stopped while it replayed the archive." +
                        server_words(in.data_dir, since));
        }
        if (state == ServiceState::Running || state == ServiceState::Changing) {
            auto asked = super_psql(tools, in, kMaintenanceDatabase, kSuperuser, in.password,
                                    "SELECT pg_is_in_recovery(), extract(epoch FROM "
                                    "pg_last_xact_replay_timestamp())::bigint");
            if (asked && asked->ok) {
                auto answer = trim(asked->out);
                if (starts_with(answer, "f")) {
                    // Out of recovery; the replay is over once the service manager has the
                    // start done too, or a stop asked next would be refused.
                    if (auto running =
                            wait_for_service_state(tools, ServiceState::Running, in.service);
                        !running) {
                        return fail("the server replayed the archive but " + running.error());
                    }
                    return {};
                }
                auto bar = answer.find('|');
                report(bar == std::string::npos ? std::nullopt
                                                : epoch_seconds(answer.substr(bar + 1)));
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(
                "the server had not finished replaying the archive after " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::minutes>(in.replay_limit).count()) +
                " minutes");
        }
        std::this_thread::sleep_for(in.replay_pause);
    }
}

// The segment the promoted server writes in: the replay ended there or before.
Result<std::uint64_t> replay_end_segment(ToolRunner& tools, const MomentInputs& in) {
    auto asked = super_psql(tools, in, kMaintenanceDatabase, kSuperuser, in.password,
                            "SELECT pg_current_wal_lsn()");
    if (auto outcome = tool_outcome(asked); !outcome) {
        return fail("the server did not say where its replay ended: " + outcome.error());
    }
    auto lsn = parse_lsn(trim(asked->out));
    if (!lsn) {
        return fail("the server said its replay ended at " + trim(asked->out));
    }
    return wal_segment_of(*lsn);
}

Status tills_log_in(ToolRunner& tools, const MomentInputs& in) {
    auto asked =
        super_psql(tools, in, kPosDatabase, kPosRole, in.pos_password, "SELECT current_user");
    if (auto outcome = tool_outcome(asked); !outcome) {
        return fail("the tills' role could not log in to pos: " + outcome.error());
    }
    if (trim(asked->out) != kPosRole) {
        return fail("pos answered the tills' role with " + trim(asked->out));
    }
    return {};
}

// One restore to a moment: what it was given and how far it got.
struct MomentRun {
    ToolRunner& tools;
    const MomentInputs& in;
    const ReplayReport& on_replay;
    fs::path kept;
    // No data folder at all: the disk it was on died, and the restore builds it anew.
    bool had_data = true;
    std::optional<PointInTimePlan> plan{}; // once the checks have passed
    RestoreJournal journal{};
    bool journal_written = false;
    // Why the data folder could not be put back, when it could not.
    std::optional<std::string> not_put_back{};
};

Status check_step(MomentRun& run) {
    const MomentInputs& in = run.in;
    auto plan =
        plan_point_in_time(read_archives(in.local_folder, in.far_folder,
                                         archive_trust(in.ledger, in.data_dir, in.local_folder)),
                           in.target);
    std::error_code ec;
    if (!plan) {
        return fail(plan.error());
    }
    if (!run.had_data && !fs::is_empty(in.data_dir, ec) && !ec) {
        return fail(path_text(in.data_dir) + " holds files but no database.");
    }
    if (kWindowsPaths && !in.fetch_program) {
        return fail("the program's own file is unknown, and the server needs it to read the "
                    "archive.");
    }
    if (auto usable = in.fetch_program ? check_fetch_program(*in.fetch_program) : Status{};
        !usable) {
        return usable;
    }
    if (in.far_folder && platform::look_at_folder(archive_folder(*in.far_folder)).link) {
        // The server would be handed what it points to, and read the archive from there.
        return fail(path_text(archive_folder(*in.far_folder)) +
                    " is a link to another place, not the backup folder's own archive: the "
                    "program neither reads from it nor changes it. Make it a real folder again.");
    }
    if (fs::exists(run.kept, ec)) {
        return fail(path_text(run.kept) + " is there already.");
    }
    auto space = fs::space(run.kept.parent_path(), ec);
    auto room = ec ? fail("the free space of " + path_text(run.kept.parent_path()) +
                          " is unknown: " + platform::error_text(ec))
                   : check_free_space(*plan, space.available);
    if (room) {
        run.plan = std::move(*plan);
    }
    return room;
}

Status stop_step(MomentRun& run) {
    log_info("restoring to " + (run.in.target ? when_text(*run.in.target) : "the latest moment") +
             " from " + path_text(run.plan->base.path));
    return stop_service(run.tools, run.in.service);
}

// Also after a stop that failed. Once the journal is written the data folder's put-back
// starts the service instead.
void start_again(MomentRun& run, const Status&) {
    if (!run.journal_written) {
        (void)start_service(run.tools, run.in.service);
    }
}

// The journal first, then the data folder aside.
Status move_aside_step(MomentRun& run) {
    const MomentInputs& in = run.in;
    run.journal = {JournalPhase::Moving, in.data_dir, run.kept, run.had_data};
    if (auto written = write_restore_journal(in.journal, run.journal); !written) {
        return written;
    }
    run.journal_written = true;
    std::error_code ec;
    if (run.had_data) {
        fs::rename(in.data_dir, run.kept, ec);
    } else {
        fs::remove(in.data_dir, ec); // an empty folder, or none
    }
    if (ec) {
        return fail(path_text(in.data_dir) + " could not be renamed: " + platform::error_text(ec));
    }
    return {};
}

// What the later steps did goes with it: the server stopped, the half-restored folder
// deleted, the kept one renamed back, the service started.
void put_data_back(MomentRun& run, const Status& failure) {
    if (!run.journal_written) {
        return;
    }
    log_warn("the restore to a moment failed (" + failure.error() +
             "); putting the data folder back");
    auto back = put_back(run.tools, run.in.data_dir, run.kept, run.had_data, run.in.service);
    if (!back) {
        run.not_put_back = back.error();
        return;
    }
    remove_restore_journal(run.in.journal);
}

Status copy_step(MomentRun& run) {
    return copy_base_backup(run.tools, run.in, *run.plan, run.kept);
}

Status replay_step(MomentRun& run) {
    const PointInTimePlan& plan = *run.plan;
    if (auto replayed = replay(run.tools, run.in, run.on_replay); !replayed) {
        return replayed;
    }
    if (!plan.target) {
        // The latest moment: the replay must have come to the archive's end. A piece it could
        // not read ends it early without a word from the server.
        if (auto reached = replay_end_segment(run.tools, run.in); !reached) {
            return fail(reached.error());
        } else if (*reached < plan.last_segment) {
            return fail("the replay ended in " + wal_segment_name(plan.base.timeline, *reached) +
                        ", before the end of the archive (" +
                        wal_segment_name(plan.base.timeline, plan.last_segment) +
                        "): a piece of the archive could not be read");
        }
    }
    return {};
}

// The tills, then the tidying up: the journal says the restore is done, and the recovery
// settings go.
Status tills_step(MomentRun& run) {
    const MomentInputs& in = run.in;
    if (auto tills = tills_log_in(run.tools, in); !tills) {
        return tills;
    }
    run.journal.phase = JournalPhase::Restored;
    if (auto written = write_restore_journal(in.journal, run.journal); !written) {
        log_warn("the restore's journal could not be updated: " + written.error());
    }
    if (auto plain = write_postgresql_conf(in.data_dir, in.port); !plain) {
        log_warn("the recovery settings could not be taken out: " + plain.error());
    }
    remove_restore_journal(in.journal);
    return {};
}

// Steps 1 to 6 in run order; 7, the new backup, is run_moment_restore's. From step 3 on a
// failure puts the data folder back as a whole (put_back), so 4 to 6 take nothing back of
// their own.
constexpr Step<MomentRun> kSteps[] = {
    {1, "Check the base backup, the archive and the free space", check_step},
    {2, "Stop the server (the tills are disconnected)", stop_step, start_again,
     "the server did not stop: "},
    {3, "Keep the current data folder aside", move_aside_step, put_data_back},
    {4, "Copy the base backup into place", copy_step},
    {5, "Start the server and replay the archive", replay_step},
    {6, "Check that pos answers the tills", tills_step},
};
constexpr std::string_view kNewBackupLabel = "Start a new backup";
static_assert(std::size(kSteps) + 1 == kMomentSteps);

} // namespace

std::string_view moment_step_label(int step) {
    return step == kMomentSteps ? kNewBackupLabel : step_label<MomentRun>(kSteps, step, "?");
}

std::string restore_command_text(const fs::path& local_archive,
                                 const std::optional<fs::path>& far_archive,
                                 const std::optional<fs::path>& program) {
    std::vector<fs::path> folders = {local_archive};
    if (far_archive) {
        folders.push_back(*far_archive);
    }
    if (program) {
        return fetch_wal_command(*program, folders);
    }
    // The first place that holds the name serves; a file there that cannot be copied stops
    // the server (an exit from 126 on) rather than ending the replay early unseen.
    std::vector<std::string> places;
    for (const auto& folder : folders) {
        places.push_back(sh_quoted(percent_doubled(path_text(folder)) + "/") + "%f");
    }
    // The same order as the fetch mode's: the streamed parts after every whole file.
    for (const auto& folder : folders) {
        places.push_back(sh_quoted(percent_doubled(path_text(folder)) + "/") + "%f.partial");
    }
    std::string out;
    for (const auto& place : places) {
        out += (out.empty() ? "if [ -e " : "; elif [ -e ") + place + " ]; then cp " + place +
               " \"%p\" || exit 126";
    }
    return out + "; else exit 1; fi";
}

fs::path local_archive_for_server(const fs::path& data_dir, const fs::path& local_folder) {
    fs::path plain = data_dir;
    while (!plain.has_filename() && plain.has_relative_path()) {
        plain = plain.parent_path();
    }
    if (plain.has_filename() && local_folder == plain.parent_path() / "backups") {
        return fs::path("..") / "backups" / std::string(kArchiveFolderName);
    }
    return archive_folder(local_folder);
}

std::string recovery_settings_text(std::string_view restore_command,
                                   std::optional<sys_seconds> target) {
    std::string text = "# A restore to a moment; taken out again once the server is restored.\n";
    text += "restore_command = " + conf_quoted(restore_command) + "\n";
    // The base backup's own timeline: a timeline that a failed restore began (and that was
    // put back) is never followed.
    text += "recovery_target_timeline = 'current'\n";
    if (target) {
        text += "recovery_target_time = " + conf_quoted(utc_text(*target)) + "\n";
        text += "recovery_target_action = 'promote'\n";
    }
    return text;
}

fs::path kept_folder_path(const fs::path& data_dir, sys_seconds when) {
    fs::path plain = data_dir;
    while (!plain.has_filename() && plain.has_relative_path()) {
        plain = plain.parent_path();
    }
    auto stamp = base_backup_name(when).substr(5); // "YYYYMMDDTHHMMSSZ"
    return plain.parent_path() / path_from_text(path_text(plain.filename()) + ".replaced-" + stamp);
}

Result<fs::path> restore_to_moment(ToolRunner& tools, const MomentInputs& in,
                                   const MomentReport& report, const ReplayReport& on_replay) {
    MomentRun run{tools, in, on_replay, kept_folder_path(in.data_dir, in.when),
                  holds_database(in.data_dir)};
    if (auto failed = run_steps<MomentRun>(kSteps, run, report)) {
        const std::string& why = failed->outcome.error();
        if (run.not_put_back) {
            std::string text = "The restore failed (" + why +
                               ") and the data folder could not be put "
                               "back: " +
                               *run.not_put_back + ". The old data is kept in " +
                               path_text(run.kept) + ".";
            // The sentence is its first line, when the reason fits in it.
            return why.find('\n') == std::string::npos ? fail_plain(std::move(text))
                                                       : fail(std::move(text));
        }
        return fail_plain(std::string(kNothingChanged) + std::string(failed->step.failure_lead) +
                          why);
    }
    log_info("restored to " + (in.target ? when_text(*in.target) : "the latest moment") +
             "; the data folder it replaced is kept as " + path_text(run.kept));
    return run.kept;
}

Status finish_or_undo_restore(ToolRunner& tools, const fs::path& path,
                              const std::optional<Settings>& settings, ServiceTiming timing) {
    auto journal = read_restore_journal(path);
    if (!journal) {
        return fail(journal.error());
    }
    if (!*journal) {
        return {};
    }
    const auto& j = **journal;
    if (j.phase == JournalPhase::Restored) {
        if (settings) {
            if (auto plain = write_postgresql_conf(j.data_dir, settings->port); !plain) {
                return fail("the restore could not be finished: " + plain.error());
            }
        }
        remove_restore_journal(path);
        log_info("finished the restore to a moment that was under way when the program ended");
        return {};
    }
    log_warn("a restore to a moment was under way when the program ended; putting " +
             path_text(j.data_dir) + " back");
    if (auto back = put_back(tools, j.data_dir, j.kept, j.had_data, timing); !back) {
        return fail("The restore that was under way could not be undone: " + back.error());
    }
    remove_restore_journal(path);
    log_info("the unfinished restore was undone; nothing was changed");
    return {};
}

Json moment_bounds_json(const MomentBounds& bounds) {
    auto seconds = [](const std::optional<sys_seconds>& t) {
        return t ? Json(static_cast<std::int64_t>(t->time_since_epoch().count())) : Json();
    };
    return Json::object(
        {{"oldest", seconds(bounds.oldest)}, {"protectedUpTo", seconds(bounds.protected_up_to)}});
}

namespace {

struct Folders {
    fs::path data;
    fs::path local;
    std::optional<fs::path> far;
};

Folders folders_of(const Settings& s) {
    Folders f;
    f.data = path_from_text(s.data_dir);
    f.local = local_backup_folder(f.data);
    if (!s.backup_dir.empty()) {
        f.far = path_from_text(s.backup_dir);
    }
    return f;
}

} // namespace

Result<Json> moment_choices(Environment& env) {
    auto settings = env.copy_settings();
    if (!settings) {
        return fail(std::string(kNotInstalled));
    }
    auto f = folders_of(*settings);
    return moment_bounds_json(moment_bounds(read_archives(
        f.local, f.far, archive_trust(far_ledger_path(env.app_folder()), f.data, f.local))));
}

Result<fs::path> run_moment_restore(const BackupNeeds& needs, std::string_view moment,
                                    std::string_view confirm, const MomentReport& report,
                                    const ReplayReport& replay_report) {
    if (trim(confirm) != kPosDatabase) {
        return fail("Type the database's name, pos, to confirm the restore.");
    }
    std::optional<sys_seconds> target;
    if (trim(moment) != "latest") {
        target = epoch_seconds(moment);
        if (!target) {
            return fail_plain("Choose a date and a time, or the latest moment.");
        }
    }
    // Marked at once, so a second restore is refused; waits for a running backup to end.
    auto run = needs.maintenance.try_begin(RunKind::restore, MaintenanceLock::Wait::later);
    if (!run) {
        return fail(std::string(kRestoreRunning));
    }

    Result<fs::path> outcome = fail(std::string(kNotInstalled));
    {
        run->take_turn();
        auto settings = needs.env.copy_settled_settings();
        if (!settings) {
            return fail(std::string(kNotInstalled));
        }
        auto f = folders_of(*settings);
        MomentInputs in;
        in.pgsql_dir = needs.env.pgsql_dir;
        in.data_dir = f.data;
        in.local_folder = f.local;
        in.far_folder = f.far;
        in.ledger = far_ledger_path(needs.env.app_folder());
        in.journal = restore_journal_path(needs.env.app_folder());
        in.port = settings->port;
        in.password = settings->superuser_password;
        in.pos_password = settings->pos_password;
        in.till_network = settings->till_network;
        in.target = target;
        in.when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        if (kWindowsPaths) {
            in.fetch_program = platform::executable_path();
        }
        outcome = restore_to_moment(needs.env.tools, in, report, replay_report);
        run->end_turn();
    }
    if (!outcome) {
        log_warn("the restore to a moment failed: " + outcome.error());
        return outcome;
    }
    // A new timeline began: a new backup starts at once. The backup run makes the base
    // backup beside the dump once continuous protection is in place.
    report(7, run_backup(needs));
    return outcome;
}

} // namespace tarvik
