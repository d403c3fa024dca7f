// A restore of the whole server to a moment: a base backup copied into the data folder's own
// path and the archived WAL replayed up to the moment (or to its end). The current data folder
// is kept aside first; any failure before the end puts it back and starts the service on it.
// What it does, at length: docs/restore.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/backup/backup_needs.hpp"
#include "core/common/paths.hpp"
#include "core/common/tool_runner.hpp"
#include "core/restore/point_in_time_plan.hpp"
#include "core/restore/restore_staging.hpp"
#include "core/server/service.hpp"

namespace tarvik {

inline constexpr std::string_view kNothingChanged = "Nothing was changed: ";

inline constexpr int kMomentSteps = 8;
std::string_view moment_step_label(int step);
using MomentReport = std::function<void(int step, const Status& outcome)>;
// While the archive is replayed: the time of the last change brought back so far, when the
// server says one.
using ReplayReport = std::function<void(std::optional<std::chrono::sys_seconds> replayed)>;

// The restore_command for the server: each file from the local archive, else from the far
// one (none: local only), else for a segment the part pg_receivewal is still writing into the
// far one (or that a promoted server archived), fetched under the segment's name. With `program`:
// that program's fetch mode (wal_fetch.hpp), which copies with the wide-character API whatever
// letters the folders hold (the Windows form); else "cp" through sh, the paths quoted for the shell
// and '%' doubled for the server.
std::string restore_command_text(const std::filesystem::path& local_archive,
                                 const std::optional<std::filesystem::path>& far_archive,
                                 const std::optional<std::filesystem::path>& program = {});
// The local archive as the restore command names it: relative to the data folder (the
// server's working folder) when the backup folder sits beside it, as local_backup_folder puts
// it, so the command holds only ASCII whatever the folders above are called; else in full.
std::filesystem::path local_archive_for_server(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& local_folder);
// The lines added to postgresql.conf for the recovery (the setting's text quoted for it).
std::string recovery_settings_text(std::string_view restore_command,
                                   std::optional<std::chrono::sys_seconds> target,
                                   std::uint32_t timeline);
// "<data folder>.replaced-YYYYMMDDTHHMMSSZ"
std::filesystem::path kept_folder_path(const std::filesystem::path& data_dir,
                                       std::chrono::sys_seconds when);

struct MomentInputs {
    std::filesystem::path pgsql_dir;
    std::filesystem::path data_dir;
    std::filesystem::path local_folder; // the local backup folder
    std::optional<std::filesystem::path> far_folder;
    // The far folder's ledger (far_ledger.hpp): only what it names there counts.
    std::filesystem::path ledger;
    std::filesystem::path journal;
    std::uint16_t port = 0;
    std::string password;     // the superuser's
    std::string pos_password; // the tills'
    std::string till_network = std::string(kSameNetworks);
    std::optional<std::chrono::sys_seconds> target; // none: the latest moment
    std::chrono::sys_seconds when{};                // names the folder kept aside
    ServiceTiming service;
    std::chrono::milliseconds replay_limit{std::chrono::hours(12)};
    std::chrono::milliseconds replay_pause{1000};
    // The program whose fetch mode serves the server the archive; none: cp through sh, which
    // Windows lacks.
    std::optional<std::filesystem::path> fetch_program;
    // The staging's time limit; none: a backup step's limit for the base backup's size.
    std::optional<std::chrono::milliseconds> staging_limit;
    // The timeline the server runs on; none: asked of the server (or, without one, the
    // archive's newest that holds WAL).
    std::optional<std::uint32_t> timeline;
    // Where the record of the far folder's files checks each staged copy (restore_staging).
    FarChecksumLookup far_checksum;
    StagedFileCheck staged_check;
};

// What a restore that worked leaves: the data folder it replaced (none when there was none),
// and, when the replay ended short of the moment promised with nothing to put back, where it
// ended, in the owner's words.
struct MomentRestored {
    std::optional<std::filesystem::path> kept;
    std::optional<std::string> short_of;
    // What the tidying up after the restore could not do (the recovery settings taken out
    // and read by the server, the staged files deleted, the fresh base backup asked for).
    std::optional<std::string> later;
};

// Steps 1 to 7 (8, the new backup, is the caller's). On failure the message starts with
// kNothingChanged when everything was put back.
Result<MomentRestored> restore_to_moment(ToolRunner& tools, const MomentInputs& inputs,
                                         const MomentReport& report, const ReplayReport& replay);

// A journal left by a program that died during a restore: the server started again (it had
// only been stopped), undone (the data folder put back, the service started), or finished
// once the server was started on the restored folder (it may have taken the tills' writes):
// the server started when it is not running, its replay waited for, the tills admitted.
// Nothing without one.
Status finish_or_undo_restore(ToolRunner& tools, const std::filesystem::path& journal,
                              const std::optional<Settings>& settings,
                              const std::filesystem::path& pgsql_dir, ServiceTiming timing = {},
                              std::chrono::milliseconds replay_limit = std::chrono::minutes(10));

// What the page offers: {"oldest": UTC seconds|null, "protectedUpTo": UTC seconds|null}.
Json moment_bounds_json(const MomentBounds& bounds);
// The page's restore to a moment: `moment` is "latest" or UTC seconds; `confirm` must be
// "pos". Waits for a running backup; a second restore is refused. Starts a new backup after
// a restore that worked (step 8). A replay that ended short of the moment with nothing to put
// back is a failure that says where it ended.
Result<MomentRestored> run_moment_restore(const BackupNeeds& needs, std::string_view moment,
                                          std::string_view confirm, const MomentReport& report,
                                          const ReplayReport& replay);
// The moments on offer for the installed server.
Result<Json> moment_choices(Environment& env);

} // namespace tarvik
