// One backup run: pg_dump into the local backup folder, a full read-back with pg_restore,
// prune, copy to the far folder.
// What it does, at length: docs/backup.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/backup/backup_needs.hpp"
#include "core/folders/backup_limits.hpp"

namespace tarvik {

inline constexpr std::string_view kBackupAlreadyRunning = "A backup is already running.";

struct BackupInputs {
    std::filesystem::path pg_dump;
    std::filesystem::path pg_restore; // reads every new dump back before it counts
    std::string password;             // of the superuser "postgres"
    std::filesystem::path local_folder;
    std::optional<std::filesystem::path> far_folder;
    std::uint64_t keep = 14;
    std::uint16_t port = 0;
    std::chrono::system_clock::time_point when; // UTC time of the run
    // psql, which asks the database's size for the steps' time limit; none: not asked.
    std::filesystem::path psql;
    std::chrono::seconds lock_wait = kLockWaitLimit;
    std::optional<std::chrono::milliseconds> step_limit; // instead of the size's limit
    // Called once pg_dump has written the new dump, before it is read back: the run's base
    // backup starts there, beside the check and the far copy.
    std::function<void()> after_dump_written;
    // Damage in the database was first seen then: the newest dump taken before it stays,
    // beyond `keep`.
    std::optional<std::chrono::sys_seconds> spare_before;
};

struct BackupOutcome {
    std::filesystem::path dump;
    std::optional<std::filesystem::path> far_copy;
    std::optional<std::string> far_error;
    std::string far_plain; // the owner's sentence of far_error, when it has one
};

Status run_backup(const BackupNeeds& needs);
Result<BackupOutcome> take_dump(ToolRunner& tools, const BackupInputs& inputs);
// Pruning counts dumps stamped after `now` as older than the others (see prune_dumps).
Result<std::filesystem::path>
copy_to_far_folder(const std::filesystem::path& dump, const std::filesystem::path& far_folder,
                   std::uint64_t keep,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace tarvik
