// The order of a restore to a moment, and what each failure puts back:
//  1. Checks (nothing touched): the plan along the history of the timeline the server runs on
//     (point_in_time_plan) and the room on the data disk.
//  2. Staging, the server still running: the base backup copied beside the data folder and
//     checked against its manifest, the archive's files that only the far folder holds copied
//     where the server's account reads them (restore_staging), each copy time-limited.
//  3. The journal's first line, then the service stopped.
//  4. The journal written again, then the data folder renamed aside on the same disk.
//  5. The staged base backup renamed into the data folder's path; everything the server reads
//     at its start written by the program (postgresql.conf with the recovery settings, a
//     pg_hba.conf that admits only the superuser from this machine while it replays,
//     postgresql.auto.conf, pg_ident.conf), recovery.signal.
//  6. The journal says the server starts; the service started, the server replays the archive
//     and promotes itself at the end; where the replay ended is checked against the promise.
//  7. The tills' role gets today's password and the tills are admitted; pos answers them.
//     Then the recovery settings are taken out again and a fresh base backup asked for.
// A failure at 3 starts the service again; at 4 to 7 it stops the server, puts the kept
// folder back and starts the service: the half-restored folder is deleted when no server
// ever ran read-write on it, else kept aside as "<data folder>.restored-<stamp>". A program
// that dies finishes (from 6 on) or undoes the restore at its next start. The folder kept
// aside is deleted only from the dialog.

#include "core/restore/point_in_time.hpp"

#include <charconv>
#include <cstdio>
#include <functional>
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
#include "core/common/owned_folders.hpp"
#include "core/common/password_script.hpp"
#include "core/common/step_run.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/protection/protection.hpp"
#include "core/restore/restore.hpp"
#include "core/restore/restore_journal.hpp"
#include "core/restore/restore_staging.hpp"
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

// "<data folder>.<what>-YYYYMMDDTHHMMSSZ"
fs::path beside_data(const fs::path& data_dir, std::string_view what, sys_seconds when) {
    auto kept = kept_folder_path(data_dir, when);
    auto name = path_text(kept.filename());
    auto at = name.rfind(".replaced-");
    return kept.parent_path() /
           path_from_text(name.substr(0, at) + "." + std::string(what) + name.substr(at + 9));
}

// The data folder as it was before step 4: the half-restored one deleted (or, when a server
// ran read-write on it, kept aside as `restored_aside`), the kept one renamed back, the
// service started. Failure: what could not be done.
Status put_back(ToolRunner& tools, const fs::path& data_dir, const fs::path& kept, bool had_data,
                ServiceTiming timing, const std::optional<fs::path>& restored_aside = {}) {
    if (auto stopped = stop_service(tools, timing); !stopped) {
        return fail("the server did not stop (" + stopped.error() + ")");
    }
    std::error_code ec;
    auto clear_data = [&]() -> Status {
        if (!fs::exists(data_dir, ec)) {
            return {};
        }
        if (restored_aside) {
            fs::rename(data_dir, *restored_aside, ec);
            if (!ec) {
                log_warn("the restored data folder, which the server ran on, is kept as " +
                         path_text(*restored_aside));
                return {};
            }
        } else if (auto removed = platform::remove_tree(data_dir); !removed) {
            return fail("the half-restored " + path_text(data_dir) +
                        " could not be deleted: " + removed.error());
        }
        return ec ? fail("the half-restored " + path_text(data_dir) +
                         " could not be moved: " + platform::error_text(ec))
                  : Status{};
    };
    if (!had_data) {
        // There was no data folder to keep: the half-restored one goes, and with it the
        // service has nothing to start.
        return clear_data();
    }
    if (fs::is_directory(kept, ec)) {
        if (!holds_database(kept)) {
            return fail(path_text(kept) + " holds no database");
        }
        if (auto cleared = clear_data(); !cleared) {
            return cleared;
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

// While the server replays, only the program's own superuser logs in, from this machine: no
// till writes on a folder that may yet be put aside.
std::string replay_hba_text() {
    return "# A restore to a moment replays the archive; the tills are admitted once it passed "
           "its checks.\n"
           "host    all       postgres    127.0.0.1/32  scram-sha-256\n"
           "host    all       postgres    ::1/128       scram-sha-256\n";
}

// Everything the server reads at its start that a base backup could bring along: the
// program's own files instead, and none of the others.
Status write_start_files(const MomentInputs& in, const std::string& conf_text) {
    const fs::path data = in.data_dir;
    const std::pair<const char*, std::string> files[] = {
        {"postgresql.conf", conf_text},
        {"pg_hba.conf", replay_hba_text()},
        {"postgresql.auto.conf", "# Written by the program after a restore; nothing of the "
                                 "server's own settings is kept here.\n"},
        {"pg_ident.conf", "# No user name maps.\n"},
    };
    for (const auto& [name, text] : files) {
        auto path = config_file_path(data, name);
        if (auto written = replace_file(path, text, platform::FileAccess::Inherited); !written) {
            return fail(path_text(path) + ": " + written.error());
        }
    }
    std::error_code ec;
    for (const char* name : {"standby.signal", "tablespace_map", "postmaster.pid",
                             "postmaster.opts", "backup_manifest", "pg_tblspc"}) {
        (void)platform::remove_tree(data / name);
    }
    fs::create_directories(data / "pg_tblspc", ec);
    fs::create_directories(data / "pg_wal", ec);
    return {};
}

// Where the files staged from the far folder go when the disk died: inside the restored data
// folder, whose account is the only one known.
constexpr std::string_view kStagedInsideData = "tarvik-wal-staged";

// The staged base backup becomes the data folder, set up for the replay.
Status put_restored_in_place(ToolRunner& tools, const MomentInputs& in, const PointInTimePlan& plan,
                             const fs::path& kept, const fs::path& staged, fs::path& staged_wal,
                             bool& owner_unknown) {
    std::error_code ec;
    fs::rename(staged, in.data_dir, ec);
    if (ec) {
        return fail(path_text(staged) + " could not be renamed to " + path_text(in.data_dir) +
                    ": " + platform::error_text(ec));
    }
    // The local archive comes back with the data folder when its disk was lost too: the
    // restored server archives into it. Made as the install makes it (for the server's
    // account, the backup folder around it letting that account pass) and before
    // postgresql.conf, which names it by the short path that only a folder that exists has.
    const fs::path archive = archive_folder(in.local_folder);
    owner_unknown = false;
    if (!fs::is_directory(archive, ec)) {
        // Nothing left here shows the server's account (POSIX: the account the service runs
        // the server as) when the data folder went too: the folders are handed over to the
        // owner of the data folder once the service has started the server on it.
        owner_unknown = !holds_database(kept);
        if (auto made = make_server_folder(archive, holds_database(kept) ? kept : in.data_dir);
            !made) {
            return made;
        }
        grant_folder_access(tools, archive);
    }
    if (owner_unknown && fs::is_directory(staged_wal, ec)) {
        // What the replay reads first goes inside the data folder, which is the server's
        // from its start on.
        fs::path inside = in.data_dir / path_from_text(std::string(kStagedInsideData));
        fs::rename(staged_wal, inside, ec);
        if (ec) {
            return fail(path_text(staged_wal) + " could not be moved to " + path_text(inside) +
                        ": " + platform::error_text(ec));
        }
        staged_wal = inside;
    }
    Archiving archiving = holds_database(kept) ? archiving_in_conf(kept) : Archiving::On;
    // The server reads the local archive, then what was staged from the far folder.
    auto command =
        in.fetch_program
            ? restore_command_text(archive, staged_wal, in.fetch_program)
            : restore_command_text(
                  local_archive_for_server(in.data_dir, in.local_folder),
                  owner_unknown
                      ? fs::path(kStagedInsideData)
                      : local_archive_for_server(in.data_dir, in.local_folder).parent_path() /
                            path_text(staged_wal.filename()));
    log_info("the server reads the archive with: " + command);
    auto text = postgresql_conf_text(in.port, archive_dir_setting(in.data_dir), archiving) +
                recovery_settings_text(command, plan.target, plan.timeline);
    if (auto written = write_start_files(in, text); !written) {
        return written;
    }
    if (auto w = platform::write_file(in.data_dir / "recovery.signal", ""); !w) {
        return fail(path_text(in.data_dir / "recovery.signal") + ": " + w.error());
    }
    // The server's account owns the folder as it owned the old one.
    const fs::path like = holds_database(kept) ? kept : archive;
    if (auto owned = platform::give_owner_of(in.data_dir, like); !owned) {
        return fail(path_text(in.data_dir) + ": " + owned.error());
    }
    for (const auto& folder : {archive, staged_wal}) {
        if (fs::is_directory(folder, ec) && !owner_unknown) {
            if (auto owned = platform::give_owner_of(folder, in.data_dir); !owned) {
                return fail(path_text(folder) + ": " + owned.error());
            }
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
// archive and left recovery; `each_pass` runs once the service was asked to start and on
// each pass after.
Status replay(ToolRunner& tools, const MomentInputs& in, const ReplayReport& report,
              const std::function<void()>& each_pass) {
    auto since = std::chrono::system_clock::now();
    if (auto requested = tool_outcome(run_sc(tools, "start")); !requested) {
        return fail("the server did not start: " + requested.error() +
                    server_words(in.data_dir, since));
    }
    auto deadline = std::chrono::steady_clock::now() + in.replay_limit;
    bool began = false;
    for (int pass = 0;; ++pass) {
        each_pass();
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

// Where the replay ended: the new timeline the promoted server writes on, and the position
// its history file says it branched off at.
struct ReplayEnd {
    std::uint32_t timeline = 0;
    std::uint64_t switch_lsn = 0;
    std::optional<sys_seconds> last_change; // the last transaction replayed
};

Result<ReplayEnd> replay_end(ToolRunner& tools, const MomentInputs& in) {
    auto asked = super_psql(tools, in, kMaintenanceDatabase, kSuperuser, in.password,
                            "SELECT substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8), "
                            "extract(epoch FROM pg_last_xact_replay_timestamp())::bigint");
    if (auto outcome = tool_outcome(asked); !outcome) {
        return fail("the server did not say where its replay ended: " + outcome.error());
    }
    auto answer = trim(asked->out);
    auto bar = answer.find('|');
    ReplayEnd end;
    unsigned long timeline = 0;
    auto head = answer.substr(0, bar);
    auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), timeline, 16);
    if (ec != std::errc() || timeline == 0 || timeline > 0xFFFFFFFFul) {
        return fail("the server said its replay ended on timeline " + answer);
    }
    end.timeline = static_cast<std::uint32_t>(timeline);
    if (bar != std::string::npos) {
        end.last_change = epoch_seconds(answer.substr(bar + 1));
    }
    char history[32];
    std::snprintf(history, sizeof history, "pg_wal/%08X.history", end.timeline);
    auto text = super_psql(tools, in, kMaintenanceDatabase, kSuperuser, in.password,
                           "SELECT pg_read_file('" + std::string(history) + "')");
    if (auto outcome = tool_outcome(text); !outcome) {
        return fail("the server did not show its timeline's history: " + outcome.error());
    }
    for (auto line : split_lines(text->out)) {
        auto fields = trim(line);
        auto tab = fields.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        auto rest = fields.substr(tab + 1);
        if (auto lsn = parse_lsn(trim(rest.substr(0, rest.find('\t'))))) {
            end.switch_lsn = *lsn;
        }
    }
    return end;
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
    StagingInputs staging{};
    RestoreJournal journal{};
    bool journal_written = false;
    // The restored server left recovery: it may have taken writes, so its folder is kept.
    bool promoted = false;
    // Where the replay ended short of the moment promised, when nothing could be put back.
    std::optional<std::string> short_of{};
    // Why the data folder could not be put back, when it could not.
    std::optional<std::string> not_put_back{};
    // What the tidying up after a restore that worked could not do.
    std::optional<std::string> later{};
    // No folder left showed the server's account before its start (the disk died).
    bool owner_unknown = false;
};

// The timeline the server runs on and its cluster's identity, asked while it runs; else
// what its data folder says.
void read_current_server(MomentRun& run, std::optional<std::uint32_t>& timeline) {
    const MomentInputs& in = run.in;
    if (in.timeline) {
        timeline = in.timeline;
    }
    if (!run.had_data) {
        return;
    }
    run.staging.system_identifier = read_system_identifier(in.data_dir);
    if (timeline) {
        return;
    }
    auto asked = super_psql(run.tools, in, kMaintenanceDatabase, kSuperuser, in.password,
                            "SELECT substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8), "
                            "(SELECT system_identifier FROM pg_control_system())");
    if (!asked || !asked->ok) {
        return;
    }
    auto answer = trim(asked->out);
    auto bar = answer.find('|');
    unsigned long t = 0;
    std::uint64_t id = 0;
    auto head = answer.substr(0, bar);
    if (auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), t, 16);
        ec == std::errc() && t > 0 && t <= 0xFFFFFFFFul) {
        timeline = static_cast<std::uint32_t>(t);
    }
    if (bar != std::string::npos) {
        auto tail = answer.substr(bar + 1);
        if (auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), id);
            ec == std::errc()) {
            run.staging.system_identifier = id;
        }
    }
}

Status check_step(MomentRun& run) {
    const MomentInputs& in = run.in;
    std::error_code ec;
    if (!run.had_data && !fs::is_empty(in.data_dir, ec) && !ec) {
        return fail(path_text(in.data_dir) + " holds files but no database.");
    }
    std::optional<std::uint32_t> timeline;
    read_current_server(run, timeline);
    auto plan =
        plan_point_in_time(read_archives(in.local_folder, in.far_folder,
                                         archive_trust(in.ledger, in.data_dir, in.local_folder)),
                           in.target, timeline);
    if (!plan) {
        return fail(plan.error());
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

Status stage_step(MomentRun& run) {
    const MomentInputs& in = run.in;
    log_info("restoring to " + (in.target ? when_text(*in.target) : "the latest moment") +
             " from " + path_text(run.plan->base.path) + " along timeline " +
             std::to_string(run.plan->timeline));
    StagingInputs& s = run.staging;
    s.pgsql_dir = in.pgsql_dir;
    s.local_folder = in.local_folder;
    if (in.far_folder && !same_folder(in.local_folder, *in.far_folder)) {
        s.far_folder = in.far_folder;
    }
    s.base_target = beside_data(in.data_dir, "restoring", in.when);
    s.wal_target = staged_wal_folder(in.local_folder);
    s.limit = in.staging_limit;
    if (in.far_checksum) {
        s.expected = in.far_checksum;
    }
    if (in.staged_check) {
        s.check = in.staged_check;
    }
    return stage_restore(run.tools, s, *run.plan);
}

void unstage(MomentRun& run, const Status&) {
    remove_staged(run.staging);
}

// The journal's first line, then the stop: a program killed in between starts the server
// again at its next start.
Status stop_step(MomentRun& run) {
    const MomentInputs& in = run.in;
    run.journal = {JournalPhase::Stopping,  in.data_dir,           run.kept, run.had_data,
                   run.staging.base_target, run.staging.wal_target};
    if (auto written = write_restore_journal(in.journal, run.journal); !written) {
        return written;
    }
    run.journal_written = true;
    if (auto stopped = stop_service(run.tools, in.service); !stopped) {
        return fail("the server did not stop: " + stopped.error());
    }
    return {};
}

// Also after a stop that failed. Once the data folder was moved its put-back starts the
// service instead.
void start_again(MomentRun& run, const Status&) {
    if (run.journal_written && run.journal.phase == JournalPhase::Stopping) {
        (void)start_service(run.tools, run.in.service);
        remove_restore_journal(run.in.journal);
        run.journal_written = false;
    }
}

// The journal again, then the data folder aside.
Status move_aside_step(MomentRun& run) {
    const MomentInputs& in = run.in;
    run.journal.phase = JournalPhase::Moving;
    if (auto written = write_restore_journal(in.journal, run.journal); !written) {
        run.journal.phase = JournalPhase::Stopping;
        return written;
    }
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
// deleted (kept aside once a server ran read-write on it), the kept one renamed back, the
// service started.
void put_data_back(MomentRun& run, const Status& failure) {
    if (!run.journal_written || run.journal.phase == JournalPhase::Stopping) {
        return;
    }
    log_warn("the restore to a moment failed (" + failure.error() +
             "); putting the data folder back");
    std::optional<fs::path> aside;
    if (run.promoted) {
        aside = beside_data(run.in.data_dir, "restored", run.in.when);
    }
    auto back = put_back(run.tools, run.in.data_dir, run.kept, run.had_data, run.in.service, aside);
    if (!back) {
        run.not_put_back = back.error();
        return;
    }
    remove_restore_journal(run.in.journal);
    run.journal_written = false;
}

Status in_place_step(MomentRun& run) {
    auto put =
        put_restored_in_place(run.tools, run.in, *run.plan, run.kept, run.staging.base_target,
                              run.staging.wal_target, run.owner_unknown);
    run.journal.staged_wal = run.staging.wal_target;
    return put;
}

Status replay_step(MomentRun& run) {
    const MomentInputs& in = run.in;
    const PointInTimePlan& plan = *run.plan;
    // From here on a program that dies finishes the restore: the server may take writes.
    run.journal.phase = JournalPhase::Started;
    if (auto written = write_restore_journal(in.journal, run.journal); !written) {
        run.journal.phase = JournalPhase::Moving;
        return written;
    }
    auto replayed = replay(run.tools, in, run.on_replay, [&run] {
        // The server's own data folder names its account once the service has started the
        // server on it: the archive is given to it before the server leaves recovery.
        const fs::path archive = archive_folder(run.in.local_folder);
        if (!run.owner_unknown || platform::look_at_folder(run.in.data_dir).owner ==
                                      platform::look_at_folder(archive).owner) {
            return;
        }
        run.owner_unknown = false;
        auto passed = platform::let_pass(run.in.local_folder, run.in.data_dir);
        auto handed = platform::hand_over(archive, run.in.data_dir);
        if (!passed || !handed) {
            log_warn(path_text(archive) + " could not be given to the server's account: " +
                     (passed ? handed.error() : passed.error()));
        }
    });
    if (!replayed) {
        // Still in recovery, or never started: no write was taken. Unless it promoted in
        // the meantime, which only asking shows.
        auto asked = super_psql(run.tools, in, kMaintenanceDatabase, kSuperuser, in.password,
                                "SELECT pg_is_in_recovery()");
        run.promoted = asked && asked->ok && trim(asked->out) == "f";
        return replayed;
    }
    run.promoted = true;
    if (plan.target) {
        // The server itself refuses to promote when the archive ends before the moment.
        return {};
    }
    // The latest moment: the replay must have read the archive's last file. It branched off
    // inside it when it did; at or before its start when it could not read it.
    auto end = replay_end(run.tools, in);
    if (!end) {
        return fail(end.error());
    }
    if (end->switch_lsn > plan.last_segment * kWalSegmentSize) {
        return {};
    }
    const std::string last = plan.files.empty() ? std::string("?") : plan.files.back().name;
    std::string why =
        "the replay came back only up to " +
        (end->last_change ? when_text(*end->last_change) : std::string("the base backup's end")) +
        ", not " + when_text(plan.reaches) + ": the server could not read " + last +
        " of the archive.";
    if (run.had_data) {
        return fail(why);
    }
    // Nothing to put back: the restored database is the best there is, and the owner is
    // told where it ends.
    run.short_of =
        "Back up to " +
        (end->last_change ? when_text(*end->last_change) : std::string("the base backup's end")) +
        ", not " + when_text(plan.reaches) + ": the server could not read " + last +
        " of the archive.";
    log_warn(*run.short_of);
    return {};
}

// The server reads its configuration files again.
Status reload_server(ToolRunner& tools, const fs::path& pgsql_dir, std::uint16_t port,
                     const std::string& password) {
    auto reloaded =
        tools.run(path_text(pg_tool_path(pgsql_dir, "psql.exe")),
                  psql_args(port, kSuperuser, kMaintenanceDatabase, "SELECT pg_reload_conf()"),
                  {{"PGPASSWORD", password}, {"PGCONNECT_TIMEOUT", "5"}}, kToolLimit);
    return tool_outcome(reloaded);
}

// The restored role has the password it had at the moment: it gets today's before any till
// logs in.
Status admit_tills(ToolRunner& tools, const fs::path& pgsql_dir, const fs::path& data_dir,
                   std::uint16_t port, const std::string& password, const std::string& pos_password,
                   const std::string& till_network) {
    if (auto set = run_password_script(tools, pgsql_dir, port, password, "till-password.sql",
                                       "ALTER ROLE " + std::string(kPosRole) + " PASSWORD " +
                                           sql_literal(pos_password) + ";\n");
        !set) {
        return fail("the tills' role could not be given today's password: " + set.error());
    }
    auto hba = config_file_path(data_dir, "pg_hba.conf");
    if (auto written =
            replace_file(hba, pg_hba_conf_text(till_network), platform::FileAccess::Inherited);
        !written) {
        return fail(path_text(hba) + ": " + written.error());
    }
    return reload_server(tools, pgsql_dir, port, password);
}

// The tidying up once the restored server is the shop's: the recovery settings go (and the
// server reads the file again: its archive_command is the one the file names now), the
// staged files go, and the new timeline gets its first base backup. Returns what could not
// be done, empty when all was.
std::string tidy_up(const RestoreJournal& j, const fs::path& journal_path, std::uint16_t port,
                    const std::function<Status()>& reload) {
    std::string problems;
    auto note = [&problems](const std::string& what) {
        log_warn(what);
        problems += (problems.empty() ? "" : "; ") + what;
    };
    if (auto plain = write_postgresql_conf(j.data_dir, port); !plain) {
        note("the recovery settings could not be taken out: " + plain.error());
    } else if (auto read = reload(); !read) {
        note("the server did not read its new settings: " + read.error());
    }
    std::error_code ec;
    for (const auto& staged : {j.staged, j.staged_wal}) {
        if (!staged.empty()) {
            (void)platform::remove_tree(staged);
        }
    }
    if (auto asked = ask_for_fresh_base(journal_path.parent_path(),
                                        "a restore to a moment began a new timeline");
        !asked) {
        note("the fresh base backup after the restore could not be asked for: " + asked.error());
    }
    return problems;
}

// The tills, then the tidying up: the journal says the restore is done.
Status tills_step(MomentRun& run) {
    const MomentInputs& in = run.in;
    if (auto admitted = admit_tills(run.tools, in.pgsql_dir, in.data_dir, in.port, in.password,
                                    in.pos_password, in.till_network);
        !admitted) {
        return admitted;
    }
    Status tills = fail("not tried");
    // The reload reaches the server's connections a moment later.
    for (int i = 0; i < 5 && !(tills = tills_log_in(run.tools, in)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!tills) {
        return tills;
    }
    run.journal.phase = JournalPhase::Restored;
    if (auto written = write_restore_journal(in.journal, run.journal); !written) {
        log_warn("the restore's journal could not be updated: " + written.error());
    }
    auto problems = tidy_up(run.journal, in.journal, in.port, [&] {
        return reload_server(run.tools, in.pgsql_dir, in.port, in.password);
    });
    if (!problems.empty()) {
        run.later = problems;
    }
    remove_restore_journal(in.journal);
    return {};
}

// Steps 1 to 7 in run order; 8, the new backup, is run_moment_restore's. From step 4 on a
// failure puts the data folder back as a whole (put_back), so 5 to 7 take nothing back of
// their own.
constexpr Step<MomentRun> kSteps[] = {
    {1, "Check the base backup, the archive and the free space", check_step},
    {2, "Copy and check the base backup and the archive it needs (the server still runs)",
     stage_step, unstage},
    {3, "Stop the server (the tills are disconnected)", stop_step, start_again},
    {4, "Keep the current data folder aside", move_aside_step, put_data_back},
    {5, "Put the base backup in place", in_place_step},
    {6, "Start the server and replay the archive", replay_step},
    {7, "Check that pos answers the tills", tills_step},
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
                                   std::optional<sys_seconds> target, std::uint32_t timeline) {
    std::string text = "# A restore to a moment; taken out again once the server is restored.\n";
    text += "restore_command = " + conf_quoted(restore_command) + "\n";
    // The timeline the server ran on, named: neither one a restore that was put back began,
    // nor the base backup's own when the shop has moved on from it since.
    text += "recovery_target_timeline = '" + std::to_string(timeline) + "'\n";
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

Result<MomentRestored> restore_to_moment(ToolRunner& tools, const MomentInputs& in,
                                         const MomentReport& report,
                                         const ReplayReport& on_replay) {
    MomentRun run{tools, in, on_replay, kept_folder_path(in.data_dir, in.when),
                  holds_database(in.data_dir)};
    if (auto failed = run_steps<MomentRun>(kSteps, run, report)) {
        const std::string& why = failed->outcome.error();
        if (run.not_put_back) {
            std::error_code ec;
            std::string text = "The restore failed (" + why +
                               ") and the data folder could not be put "
                               "back: " +
                               *run.not_put_back + ".";
            if (fs::exists(run.kept, ec)) {
                text += " The old data is kept in " + path_text(run.kept) + ".";
            }
            // The sentence is its first line, when the reason fits in it.
            return why.find('\n') == std::string::npos ? fail_plain(std::move(text))
                                                       : fail(std::move(text));
        }
        return fail_plain(std::string(kNothingChanged) + std::string(failed->step.failure_lead) +
                          why);
    }
    MomentRestored out;
    std::error_code ec;
    if (run.had_data && fs::exists(run.kept, ec)) {
        out.kept = run.kept;
    }
    out.short_of = run.short_of;
    out.later = run.later;
    log_info("restored to " + (in.target ? when_text(*in.target) : "the latest moment") +
             (out.kept ? "; the data folder it replaced is kept as " + path_text(*out.kept)
                       : std::string()));
    return out;
}

namespace {

// Until the server on the restored folder has left recovery (it goes on replaying while the
// program is away), a pause between two askings.
Status wait_out_of_recovery(ToolRunner& tools, const MomentInputs& in) {
    auto deadline = std::chrono::steady_clock::now() + in.replay_limit;
    for (;;) {
        auto asked = super_psql(tools, in, kMaintenanceDatabase, kSuperuser, in.password,
                                "SELECT pg_is_in_recovery()");
        if (asked && asked->ok && trim(asked->out) == "f") {
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("the restored server had not finished its replay");
        }
        std::this_thread::sleep_for(in.replay_pause);
    }
}

} // namespace

Status finish_or_undo_restore(ToolRunner& tools, const fs::path& path,
                              const std::optional<Settings>& settings, const fs::path& pgsql_dir,
                              ServiceTiming timing, std::chrono::milliseconds replay_limit) {
    auto journal = read_restore_journal(path);
    if (!journal) {
        return fail(journal.error());
    }
    if (!*journal) {
        return {};
    }
    const auto& j = **journal;
    auto unstage = [&j] {
        std::error_code ec;
        for (const auto& staged : {j.staged, j.staged_wal}) {
            if (!staged.empty()) {
                (void)platform::remove_tree(staged);
            }
        }
    };
    switch (j.phase) {
    case JournalPhase::Stopping: {
        // Nothing was moved: the server the restore stopped runs again.
        log_warn("a restore to a moment had stopped the server when the program ended; "
                 "starting it again");
        unstage();
        if (holds_database(j.data_dir) && query_service_state(tools) != ServiceState::Running) {
            if (auto started = start_service(tools, timing); !started) {
                return fail("The server a restore had stopped did not start again: " +
                            started.error());
            }
        }
        remove_restore_journal(path);
        return {};
    }
    case JournalPhase::Moving: {
        log_warn("a restore to a moment was under way when the program ended; putting " +
                 path_text(j.data_dir) + " back");
        if (auto back = put_back(tools, j.data_dir, j.kept, j.had_data, timing); !back) {
            return fail("The restore that was under way could not be undone: " + back.error());
        }
        unstage();
        remove_restore_journal(path);
        log_info("the unfinished restore was undone; nothing was changed");
        return {};
    }
    case JournalPhase::Started:
    case JournalPhase::Restored:
        break;
    }
    if (!settings) {
        return fail("the restore that was under way cannot be finished without the settings");
    }
    // The restored folder is the shop's database now, with whatever the tills wrote on it:
    // it is finished, never deleted.
    if (j.phase == JournalPhase::Started) {
        log_warn("a restore to a moment had started the server on the restored data when the "
                 "program ended; finishing it");
        MomentInputs in;
        in.pgsql_dir = pgsql_dir;
        in.data_dir = j.data_dir;
        in.port = settings->port;
        in.password = settings->superuser_password;
        in.replay_limit = replay_limit;
        if (query_service_state(tools) != ServiceState::Running) {
            if (auto started = start_service(tools, timing); !started) {
                return fail("The restored server did not start: " + started.error());
            }
        }
        if (auto out = wait_out_of_recovery(tools, in); !out) {
            return fail("The restore could not be finished yet: " + out.error());
        }
        if (auto admitted = admit_tills(tools, pgsql_dir, j.data_dir, settings->port,
                                        settings->superuser_password, settings->pos_password,
                                        settings->till_network);
            !admitted) {
            return fail("The restore could not be finished: " + admitted.error());
        }
    }
    (void)tidy_up(j, path, settings->port, [&] {
        return reload_server(tools, pgsql_dir, settings->port, settings->superuser_password);
    });
    remove_restore_journal(path);
    log_info("finished the restore to a moment that was under way when the program ended");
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

Result<MomentRestored> run_moment_restore(const BackupNeeds& needs, std::string_view moment,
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

    Result<MomentRestored> outcome = fail(std::string(kNotInstalled));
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
        // Each far file staged is the file this install wrote there: its SHA-256 is the
        // ledger's. (A base backup counts only with the ledger's manifest, whose files
        // pg_verifybackup then checks.)
        in.far_checksum = [ledger = far_ledger_snapshot(in.ledger)](const fs::path& far_file) {
            const LedgerWal* known = ledger->wal_file(path_text(far_file.filename()));
            return known != nullptr ? std::optional<std::string>(known->sha256) : std::nullopt;
        };
        in.staged_check = [](const fs::path& staged,
                             const std::optional<std::string>& expected) -> Status {
            if (!expected) {
                return {}; // the stream's part of the newest segment, which no ledger names
            }
            auto sha = file_sha256(staged);
            if (!sha) {
                return fail(path_text(staged) + ": " + sha.error());
            }
            if (*sha != *expected) {
                return fail(path_text(staged.filename()) +
                            " in the backup folder is not the file this machine wrote there");
            }
            return {};
        };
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
    auto backup = run_backup(needs);
    report(kMomentSteps, backup);
    if (outcome->short_of) {
        return fail_plain(*outcome->short_of);
    }
    // The database is back, but the shop is not protected as it should be: never a plain
    // success.
    std::string later = outcome->later.value_or("");
    if (!backup) {
        later += (later.empty() ? "" : "; ") + std::string("the new backup failed: ") +
                 std::string(backup.error().substr(0, backup.error().find('\n')));
    }
    if (!later.empty()) {
        return fail_plain("The database is back as it was at " +
                          (target ? when_text(*target) : std::string("the latest moment")) +
                          ", but " + later + ".");
    }
    return outcome;
}

} // namespace tarvik
