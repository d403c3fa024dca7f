// A base backup beside the dumps: pg_basebackup's plain copy of the data folder with its
// manifest (no WAL of its own: the archive holds it), made as "base-<stamp>.part" and given
// its name only after pg_verifybackup checked every file against the manifest and parsed the
// WAL it needs from the local archive. Then copied to the far folder with the dumps'
// discipline, and both folders pruned to what keeps the last 7 days restorable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/common/environment.hpp"
#include "core/common/maintenance_lock.hpp"
#include "core/common/tool_runner.hpp"
#include "core/protection/archive_check.hpp"

namespace tarvik {

// What a base backup needs of the program.
struct BaseBackupNeeds {
    Environment& env;
    MaintenanceLock& maintenance;
    ArchiveCheck& archive_check; // the gap check's record, and the fresh base backup's turn
    // Each step's time limit in place of the one the data folder's size gives (tests only).
    std::optional<std::chrono::milliseconds> step_limit;
};

struct BaseBackupInputs {
    std::filesystem::path pg_basebackup;
    std::filesystem::path pg_verifybackup;
    std::filesystem::path psql; // asks the server whether its archiving works
    std::string password;       // of the superuser "postgres", through PGPASSWORD only
    std::uint16_t port = 0;
    std::filesystem::path local_folder;
    std::optional<std::filesystem::path> far_folder;
    std::chrono::system_clock::time_point when; // UTC time of the run
    // The far copy's time limit instead of a step's limit for the base backup's size.
    std::optional<std::chrono::milliseconds> far_copy_limit;
    // The time limit of pg_basebackup and of pg_verifybackup each: a step's limit for the
    // data folder's size (two hours when it is not known).
    std::optional<std::chrono::milliseconds> step_limit;
    // The far folder's ledger (far_ledger.hpp): each checked base backup is entered in it,
    // and the far folder's keeping counts and deletes only what it names. None: nothing in
    // the far folder is deleted.
    std::optional<std::filesystem::path> ledger_file;
    // Damage in the database was first seen then: the keeping spares the last base backup
    // taken before it.
    std::optional<std::chrono::sys_seconds> spare_before;
};

struct BaseBackupOutcome {
    std::filesystem::path base_backup; // the checked one in the local folder
    std::optional<std::filesystem::path> far_copy;
    std::optional<std::string> far_error;
};

// Makes, checks, copies and prunes. Failure: a message for a person with the tool's words;
// nothing of the new base backup is left then. While the server fails to archive its WAL no
// base backup is begun: pg_basebackup would wait for the archive without end.
Result<BaseBackupOutcome> take_base_backup(ToolRunner& tools, const BaseBackupInputs& inputs);

// The inputs from the program's settings at `when`; none when the server is not installed.
std::optional<BaseBackupInputs> base_backup_inputs(const BaseBackupNeeds& needs,
                                                   std::chrono::system_clock::time_point when);

// Whether the local backup folder has a WAL archive at all: without one (continuous
// protection off) no base backup could be checked, so none is made.
bool archive_present(const std::filesystem::path& local_folder);

// Within a backup run, the maintenance lock held: the base backup (when the local folder has
// a WAL archive) and the daily check of the archive for gaps. Success: the far copy's
// problem, if any.
Result<std::optional<std::string>>
protect_in_backup_run(const BaseBackupNeeds& needs, std::chrono::system_clock::time_point when);

// A base backup on its own (outside a backup run): waits for a running backup or restore
// (MaintenanceLock), so two asked for at once run one after the other.
Result<BaseBackupOutcome> run_base_backup(const BaseBackupNeeds& needs);

// After a status pass: when archiving is back after it was stopped (the archive has a gap,
// protection_needs_fresh_base), makes a fresh base backup on a thread of its own, one at a
// time, a failed one again after kFreshBaseRetry. The need is cleared by any base backup
// that succeeds, the nightly one included.
inline constexpr std::chrono::minutes kFreshBaseRetry{10};
void fresh_base_backup_when_asked(const BaseBackupNeeds& needs, bool running);

// Copies a checked base backup into the far folder: "base-….part" first, every file flushed,
// then renamed; leftovers of earlier copies cleared before. It is entered in the ledger
// (its end from the archive folder beside it), which the far folder's keeping reads.
Result<std::filesystem::path> copy_base_backup_to_far_folder(const std::filesystem::path& base,
                                                             const std::filesystem::path& far,
                                                             const std::filesystem::path& ledger);

// Deletes "base-…Z.part" folders left by runs that never finished.
void remove_unfinished_base_backups(const std::filesystem::path& folder);

} // namespace tarvik
