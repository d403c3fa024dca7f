// ServerStatus: the one record in which the program describes itself to a person.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/program/app.hpp"
#include "core/server/service.hpp"

namespace tarvik {

struct ServerStatus {
    bool installed = false;
    std::string state = "Not installed";
    bool running = false;
    std::uint16_t port = 7432;
    std::string data_dir;
    std::optional<std::uint32_t> clients;
    std::string backup_dir;
    std::string local_backup_dir; // where this machine keeps its own copy
    // Whether backup_error is about the copy to the backup folder only: the backup itself is
    // on this machine.
    bool backup_error_far = false;
    std::optional<std::string> last_backup;
    // The dump shown as the last backup is the one that last read back in full.
    bool last_backup_checked = false;
    std::uint64_t backup_count = 0;
    std::optional<std::string> backup_error;
    // Its sentence for the owner, when it is one of the program's own ("backup_error_plain",
    // there only when set).
    std::optional<std::string> backup_error_plain;
    bool restoring = false; // for the tray's line
    // Why a stopped server will not start, where that can be seen without starting it: a
    // leftover lock file, a server outside the service, a port another program holds.
    std::optional<std::string> start_problem;
    bool stale_lock = false; // the lock file is left over: the page offers to clear it
    // The data folder is gone or damaged (whatever the service says): the owner's sentence,
    // the tray's few words for it, and what pg_ctl says of the folder. The page offers
    // Restore alone then.
    std::optional<std::string> data_problem;
    std::string data_problem_short;
    std::string data_problem_words;
    // "No checked backup since Monday 02:00": the newest dump is older than 26 hours, or
    // there is none a day after the install.
    std::optional<std::string> backup_late;
    // The far folder lacks the newest dump, or cannot be read: why, and since when.
    std::optional<std::string> far_behind;
    bool far_missing = false; // the far folder is not there (not sent to the page)
    // The far folder keeps no access list of the program's own (a FAT drive, a share without
    // access lists): its copies are open to whoever may read it. A plain note, not red.
    std::optional<std::string> far_open;
    // While a backup runs: "Backup running since 02:00 (35 min)".
    std::optional<std::string> backup_running;
    // The service says Running, but the counting session cannot reach the server on its port.
    std::optional<std::string> unreachable;
    // What the daily check of the WAL archive found missing, and from when protection holds
    // again; none when the archive was whole.
    std::optional<std::string> archive_gap;
    // Continuous protection: "Protected up to 14:32" (or that it is off), what is wrong with
    // it in red, and whether the card offers to switch it on.
    std::string protection;
    std::vector<std::string> protection_problems;
    bool protection_switch_on = false;
    // The moment "Protected up to" names (Unix milliseconds), whether the stream to the backup
    // folder reaches it, and why that stream cannot run (not red: archiving still protects).
    std::optional<std::int64_t> protected_until;
    bool protection_streamed = false;
    std::optional<std::string> stream_note;
    // The far folder's ledger (what this machine wrote there) was made again, and the far
    // folder holds another cluster's base backups (never restored from): plain words.
    std::optional<std::string> ledger_note;
    std::optional<std::string> far_foreign_note;
    // The service was moved to this program's pgsql folder (said for the run that moved it),
    // or left on its old folder and why.
    std::optional<std::string> service_moved;
    std::optional<std::string> service_not_moved;
    // Why the program does not start at logon, and where to put it so that it does.
    std::optional<std::string> logon_note;
    std::optional<std::string> unclean_end;

    bool operator==(const ServerStatus&) const = default;
};

ServerStatus status_snapshot(App& app);
// Keys in order: installed, state, running, port, data_dir, clients, backup_dir,
// last_backup, last_backup_checked, backup_count, backup_error, start_problem, stale_lock,
// local_backup_dir, backup_error_kind ("far", "backup" or null), backup_late, far_behind,
// far_open,
// backup_running, unreachable, protection, protection_problems, protection_switch_on,
// protected_until_ms, protection_streamed, stream_note,
// archive_gap, ledger_note, far_foreign_note, service_moved, service_not_moved, logon_note,
// unclean_end, data_problem, data_problem_words (the page is told of a restore by its steps).
Json status_json(const ServerStatus& status);

} // namespace tarvik
