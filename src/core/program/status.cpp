/*
 * Gathers one status pass into a ServerStatus and writes that record as the JSON the page gets.
 * status_snapshot stops early when there are no settings; otherwise it asks the watchers held in
 * App about the service, the folders, the stream, protection and the last backup run. The order
 * matters: the service reading decides whether the archiver's and the stream's rows may be used,
 * the stream's result goes into the protection look, and a data folder problem found early later
 * overrules what protection says. status_json works from the finished record alone and asks
 * nothing of App.
 */
#include "core/program/status.hpp"

#include <system_error>

#include "base/clock_range.hpp"
#include "base/local_time.hpp"
#include "base/text.hpp"
#include "core/backup/backup.hpp"
#include "core/backup/backup_check.hpp"
#include "core/backup/backup_freshness.hpp"
#include "core/backup/backup_running.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/far_copy_state.hpp"
#include "core/folders/far_file_copy.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/protection/protection_look.hpp"
#include "core/restore/point_in_time_plan.hpp"
#include "core/server/start_problems.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

// The file's last write time in local words. None when the time cannot be read, when
// file_time_seconds gives no value for it, or when there is no local time for it. The error_code
// form keeps a file deleted after the listing from throwing here.
std::optional<std::string> last_write_local(const std::filesystem::path& file) {
    std::error_code ec;
    auto when = std::filesystem::last_write_time(file, ec);
    if (ec) {
        return std::nullopt;
    }
    auto sys = file_time_seconds(when);
    if (!sys) {
        return std::nullopt;
    }
    auto local = platform::to_local_time(std::chrono::system_clock::time_point(*sys));
    if (!local) {
        return std::nullopt;
    }
    return format_local_time(*local);
}

// "Monday 02:00" for a dump's stamp (or the install's time).
std::string since(std::chrono::sys_seconds when, std::chrono::sys_seconds now) {
    auto local = platform::to_local_time(when);
    // Without the local time, the UTC stamp as a dump's name writes it.
    return local ? since_words(*local, when, now) : dump_file_name(when).substr(4, 16);
}

// The moment comes from the file's name and not from its write time, so a copy made later in
// another folder still counts with the dump's own stamp. No dump gives no stamp.
std::optional<std::chrono::sys_seconds> stamp_of(const std::optional<std::filesystem::path>& dump) {
    if (!dump) {
        return std::nullopt;
    }
    return dump_stamp(path_text(dump->filename()));
}

// The freshness lines of the card: late backups, and a far copy that is behind.
void judge_freshness(App& app, const Settings& settings,
                     const std::vector<std::filesystem::path>& dumps, ServerStatus& status) {
    // Rounded down to whole seconds, the unit of the stamps it is compared with: 10:00:00.9 counts
    // as 10:00:00.
    auto now = std::chrono::floor<std::chrono::seconds>(app.wall_clock());
    auto newest = stamp_of(newest_dump(dumps, now));
    auto installed = read_install_time(app.settings_path.parent_path());
    // Without a dump the words count from the install. backup_late must answer no when neither
    // time is known, because *installed is read here without a test of its own.
    if (backup_late(newest, installed, now)) {
        status.backup_late =
            backup_late_text(newest.has_value(), since(newest ? *newest : *installed, now));
    }
    // Without a chosen folder the far fields keep their defaults. status_snapshot speaks of the
    // missing choice in backup_error, unless a run's own error stands there.
    if (settings.backup_dir.empty()) {
        return;
    }
    // lexically_normal works on the text alone: /mnt/a/../b matches /mnt/b, while a link that
    // leads to the same folder does not.
    auto far = path_from_text(settings.backup_dir);
    // Compared as written: the pass never waits on the share for it.
    if (auto open = open_backup_folder();
        open && open->lexically_normal() == far.lexically_normal()) {
        status.far_open = "The backup folder " + path_text(far) +
                          " keeps no access list of its own, so the copies in it can be read by "
                          "anyone who may read that drive or share.";
    }
    // Read off this thread: a share that does not answer never holds the pass.
    auto look = app.far_folder_watch.read(far);
    if (!look) {
        return; // not known yet: the next pass says
    }
    auto state = far_copy_state(dumps, *look, now, app.maintenance.running(RunKind::backup));
    status.far_missing = state.missing;
    // A missing folder is told before a late copy. Its text goes into far_behind as well, the
    // field that the tray's line and icon test, so they react to both cases.
    if (state.missing) {
        status.far_behind = far_folder_not_there(far);
    } else if (state.behind) {
        // Dated by the newest copy in the far folder, not by the newest dump on this machine, so
        // the words say how old the far side is.
        auto copied = stamp_of(state.newest_copy);
        status.far_behind = copied ? "No copy in the backup folder since " + since(*copied, now)
                                   : std::string("No copy in the backup folder yet");
    }
}

std::string unreachable_text(std::uint16_t port) {
    return "The service says the server is running, but the program cannot reach it on port " +
           std::to_string(port) +
           " of this machine, so the tills may not reach it either. If another program uses "
           "that port, stop that program or change the port.";
}

} // namespace

ServerStatus status_snapshot(App& app) {
    ServerStatus status;
    // Set before the settings are looked at, so both notes reach the page even when nothing is
    // installed.
    status.logon_note = app.logon_note;
    status.unclean_end = app.unclean_end;
    // One reading of the settings serves the whole pass, so the port, the password and the folders
    // used below belong together.
    auto settings = app.copy_settings();
    if (!settings) {
        // The rest of the record keeps its defaults, among them the state "Not installed" and port
        // 7432.
        status.data_dir = path_text(app.program_data / "Tarvik" / "pos-db");
        return status;
    }
    status.installed = true;
    status.restoring = app.maintenance.running(RunKind::restore);
    auto service = app.service_watch.read(app.tools, app.client_count, app.pgsql_dir,
                                          settings->port, settings->pos_password);
    status.state = std::string(state_word(service.state));
    status.running = service.state == ServiceState::Running;
    status.clients = service.clients;
    // The sign is a count that is absent, not a count of 0: an optional that holds 0 tests true,
    // so an idle server with no clients is not called unreachable.
    if (status.running && !status.clients) {
        status.unreachable = unreachable_text(settings->port);
    }
    status.port = settings->port;
    status.data_dir = settings->data_dir;
    // A restore swaps the data folder: what it sees meanwhile is no problem.
    auto data_problem = status.restoring ? DataFolderProblem::None
                                         : look_at_data_folder(path_from_text(settings->data_dir));
    if (data_problem != DataFolderProblem::None) {
        // The one cause shown: a server without its files cannot be reached either.
        status.data_problem = data_folder_text(data_problem, path_from_text(settings->data_dir));
        status.data_problem_short = data_folder_short(data_problem);
        status.data_problem_words = data_folder_words(
            app.tools, app.pgsql_dir, path_from_text(settings->data_dir), data_problem);
        status.unreachable.reset();
    } else if (service.state == ServiceState::Stopped) {
        // Looked at only for a stopped service whose data folder is sound. The lock file comes
        // first and the port is asked about only when there is none, so start_problem names a
        // single cause.
        auto lock = look_at_lock_file(path_from_text(settings->data_dir));
        if (lock.kind != LockFileLook::Kind::None) {
            status.start_problem = lock_file_text(lock);
            // Another kind of lock explains itself in start_problem but must not set this, since
            // the page offers to clear the file when it is true.
            status.stale_lock = lock.kind == LockFileLook::Kind::Stale;
        } else {
            status.start_problem =
                port_in_use_text(settings->port, app.tools.port_use(settings->port));
        }
    }
    status.backup_dir = settings->backup_dir;
    status.local_backup_dir = path_text(local_backup_folder(path_from_text(settings->data_dir)));

    auto dumps = list_dumps(local_backup_folder(path_from_text(settings->data_dir)));
    status.backup_count = dumps.size();
    // A dump stamped after now is counted but is not shown as the last backup.
    if (auto newest = newest_dump(dumps, app.wall_clock())) {
        // The time shown is the file's write time, although the dump was picked by newest_dump. If
        // that time cannot be read, last_backup_checked stays false too, even for a dump that was
        // checked.
        status.last_backup = last_write_local(*newest);
        status.last_backup_checked =
            status.last_backup && was_checked(app.settings_path.parent_path(), *newest);
    }

    // Inside this block `since` is the start of the run and hides the function of that name. A run
    // begun at 02:00 and looked at 02:35 gives a length of 35 minutes.
    if (auto since = app.maintenance.backup_running_since()) {
        auto now = std::chrono::system_clock::now();
        if (auto local = platform::to_local_time(*since)) {
            status.backup_running = backup_running_text(*local, now - *since);
        }
    }
    // The archiver's row came with this pass's count only while the server answers.
    auto archiver = status.running && status.clients ? app.client_count.archiver() : std::nullopt;
    // Held to the same test as the archiver's row: without a count in this pass the look below
    // gets no reading at all.
    auto stream_reading =
        status.running && status.clients ? app.client_count.stream() : std::nullopt;
    // The flag is false during a restore even while the service says Running.
    auto stream =
        app.wal_stream.look(*settings, status.running && !status.restoring, stream_reading);
    // Filled by the protection look through the pointer, beside the line and the problems it
    // returns.
    ProtectedMoment reached;
    auto protection = app.protection.look(*settings, archiver, stream.up_to, &reached);
    // Stored as Unix milliseconds, the unit in which StatusBoard compares moments: 1.5 seconds
    // after the epoch is 1500. Without a moment the field stays unset.
    if (reached.up_to) {
        status.protected_until =
            std::chrono::duration_cast<std::chrono::milliseconds>(reached.up_to->time_since_epoch())
                .count();
    }
    status.protection_streamed = reached.streamed;
    status.stream_note = stream.note;
    status.ledger_note = app.protection.ledger_note();
    status.far_foreign_note = app.protection.foreign_note();
    status.protection = std::move(protection.line);
    status.protection_problems = std::move(protection.problems);
    status.protection_switch_on = protection.offer_switch_on;
    const std::filesystem::path local_folder =
        local_backup_folder(path_from_text(settings->data_dir));
    // All three must hold: the data folder missing or empty, a backup folder chosen, and no local
    // backup folder. While the local folder is still there, the data_problem text set above stays.
    // A restore never gets here, because data_problem is None then.
    if ((data_problem == DataFolderProblem::Missing || data_problem == DataFolderProblem::Empty) &&
        !settings->backup_dir.empty() &&
        look_at_data_folder(local_folder) == DataFolderProblem::Missing) {
        // The disk died with this machine's backups: the backup folder alone brings it back,
        // and the owner is told how far. Read only once the far folder answered this pass's
        // watcher, so a share that hangs never holds the pass.
        auto far = path_from_text(settings->backup_dir);
        auto look = app.far_folder_watch.read(far);
        std::optional<std::chrono::sys_seconds> reaches;
        // Without a readable answer `reaches` stays empty, and the earlier data_problem text is
        // kept instead of one that names a moment.
        if (look && look->readable) {
            reaches = moment_bounds(read_archives(local_folder, far,
                                                  archive_trust(far_ledger_path(app.app_folder()),
                                                                path_from_text(settings->data_dir),
                                                                local_folder)))
                          .protected_up_to;
        }
        auto up_to = reaches
                         ? platform::to_local_time(std::chrono::system_clock::time_point(*reaches))
                         : std::nullopt;
        // Year, month and day must all agree for the moment to count as today: 14:32 on 3 May,
        // read at 18:00 that day, does, and 3 May of the year before does not. If the present
        // local time cannot be had, it counts as another day.
        auto today = platform::to_local_time(std::chrono::system_clock::now());
        if (up_to) {
            status.data_problem = lost_disk_text(*up_to, today && today->year == up_to->year &&
                                                             today->month == up_to->month &&
                                                             today->day == up_to->day);
        }
    }
    if (status.data_problem) {
        // Read from a data folder that is not there: neither "off" nor its problems hold,
        // and Restore is the one offer.
        if (status.protection.starts_with(kProtectionOffLine)) {
            // Only the "off" line is cleared; a line that names a protected moment stays. An empty
            // string makes tray_status_line leave protection out.
            status.protection.clear();
        }
        status.protection_problems.clear();
        status.protection_switch_on = false;
    }

    if (auto error = app.backups.last_error()) {
        status.backup_error = std::move(error);
        // An empty sentence is not stored, because status_json sends its key whenever the field is
        // set.
        if (auto plain = app.backups.last_plain(); !plain.empty()) {
            status.backup_error_plain = std::move(plain);
        }
        // A run that failed has a time of failure; a done run's problem is its far copy.
        status.backup_error_far = !app.backups.last_failure();
    } else if (settings->backup_dir.empty()) {
        // Reached only when no run has left an error, which would matter more. backup_error_far
        // stays false, so the kind sent is "backup", and the tray icon turns to "problem".
        status.backup_error = std::string(kNoBackupFolderMessage);
    }
    // Given the same list of dumps as the count and the last backup above, so one pass cannot
    // contradict itself when a dump is written meanwhile.
    judge_freshness(app, *settings, dumps, status);
    status.archive_gap = app.archive_check.gap(app.settings_path.parent_path());
    status.service_moved = app.service_move.notice(app);
    status.service_not_moved = app.service_move.problem();
    return status;
}

// The set of keys is the same for every status, except for backup_error_plain. restoring,
// far_missing and data_problem_short are not sent; the tray's line reads the first and the last of
// them from the record.
Json status_json(const ServerStatus& s) {
    Json problems = Json::array();
    for (const auto& problem : s.protection_problems) {
        problems.push(problem);
    }
    Json out = Json::object({
        {"installed", s.installed},
        {"state", s.state},
        {"running", s.running},
        {"port", static_cast<unsigned>(s.port)},
        {"data_dir", s.data_dir},
        {"clients", s.clients ? Json(static_cast<std::uint64_t>(*s.clients)) : Json()},
        {"backup_dir", s.backup_dir},
        {"last_backup", Json::optional(s.last_backup)},
        {"last_backup_checked", s.last_backup_checked},
        {"backup_count", Json(s.backup_count)},
        {"backup_error", Json::optional(s.backup_error)},
        {"start_problem", Json::optional(s.start_problem)},
        {"stale_lock", s.stale_lock},
        {"local_backup_dir", s.local_backup_dir},
        {"backup_error_kind",
         s.backup_error ? Json(s.backup_error_far ? "far" : "backup") : Json()},
        {"backup_late", Json::optional(s.backup_late)},
        {"far_behind", Json::optional(s.far_behind)},
        {"far_open", Json::optional(s.far_open)},
        {"backup_running", Json::optional(s.backup_running)},
        {"unreachable", Json::optional(s.unreachable)},
        {"protection", s.installed ? Json(s.protection) : Json()},
        {"protection_problems", problems},
        {"protection_switch_on", s.protection_switch_on},
        {"protected_until_ms", s.protected_until ? Json(*s.protected_until) : Json()},
        {"protection_streamed", s.protection_streamed},
        {"stream_note", Json::optional(s.stream_note)},
        {"archive_gap", Json::optional(s.archive_gap)},
        {"ledger_note", Json::optional(s.ledger_note)},
        {"far_foreign_note", Json::optional(s.far_foreign_note)},
        {"service_moved", Json::optional(s.service_moved)},
        {"service_not_moved", Json::optional(s.service_not_moved)},
        {"logon_note", Json::optional(s.logon_note)},
        {"unclean_end", Json::optional(s.unclean_end)},
        {"data_problem", Json::optional(s.data_problem)},
        {"data_problem_words", s.data_problem_words},
    });
    // Only when there is one: the page then shows it as it stands.
    if (s.backup_error_plain) {
        out.set("backup_error_plain", *s.backup_error_plain);
    }
    return out;
}

} // namespace tarvik
