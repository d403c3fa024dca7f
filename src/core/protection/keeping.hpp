// What a backup folder keeps of continuous protection: any moment of at least the last 7 days
// stays restorable. Kept are the base backups of those days, the newest older one (it covers
// the start of the 7 days) and every WAL file from the oldest kept base backup's start on;
// older ones are pruned. Only names the server or this program writes are ever listed,
// counted or deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/folders/archive_names.hpp"
#include "core/folders/far_ledger.hpp"

namespace tarvik {

inline constexpr std::chrono::days kRestorableDays{7};
// A full backup disk gives up base backups, oldest first, but never these newest ones.
inline constexpr std::size_t kBaseBackupsKeptWhenFull = 2;

struct BaseBackupEntry {
    std::string name; // "base-YYYYMMDDTHHMMSSZ"
    std::chrono::sys_seconds stamp;
    std::optional<WalName> start; // the segment its WAL starts in; none when unreadable
};

// The checked base backups of a backup folder (real folders named exactly as the program
// names them), oldest stamp first, each with the start read from its backup_label.
std::vector<BaseBackupEntry> list_base_backups(const std::filesystem::path& backup_folder);

// Reads "START WAL LOCATION: … (file 000000010000000000000002)" from a base backup's
// backup_label (read_backup_label, as the restore reads it): the segment its WAL starts in.
std::optional<WalName> base_backup_start(const std::filesystem::path& base_backup);

struct KeepPlan {
    std::vector<std::string> base_backups; // to delete
    std::vector<std::string> wal_files;    // to delete
    // The first segment every kept base backup needs; none when WAL is not pruned at all.
    std::optional<std::uint64_t> wal_from;
};

// Pure: what to prune among `bases` and the archive's file names at `now`. `fresh` (the
// base backup just made) always stays. Base backups stamped after `now` (made while the
// clock was ahead, or before it was set back) stay: they are the newest protection there
// is. WAL is pruned only below the start of every kept base backup, and only when each
// kept one's start is known; ".history" files always stay. With `spare_before` (damage in
// the database was first seen then: damage_mark.hpp) the newest base backup stamped before
// it stays too, with its WAL, whatever its age.
KeepPlan plan_keeping(const std::vector<BaseBackupEntry>& bases,
                      const std::vector<std::string>& wal_files, std::chrono::sys_seconds now,
                      const std::optional<std::string>& fresh = std::nullopt,
                      std::optional<std::chrono::sys_seconds> spare_before = std::nullopt);

// The archive's file names that the server writes (wal_name), sorted; empty when unreadable.
std::vector<std::string> list_wal_files(const std::filesystem::path& wal_folder);

// Applies plan_keeping to a backup folder (its base-… folders and its wal/ folder).
void prune_protection(const std::filesystem::path& backup_folder,
                      std::chrono::system_clock::time_point now,
                      const std::optional<std::string>& fresh = std::nullopt,
                      std::optional<std::chrono::sys_seconds> spare_before = std::nullopt);

// When the folder's disk has less than `needed` bytes free, deletes base backups beyond the
// kBaseBackupsKeptWhenFull newest, oldest first, until enough is free, then the WAL none of
// the others needs. `free_bytes` tells the free space (the disk's, unless a test says).
// True when enough is free in the end.
bool make_room(const std::filesystem::path& backup_folder, std::uintmax_t needed,
               const std::function<std::optional<std::uintmax_t>()>& free_bytes = {});

// The far folder's base backups as the ledger names them: those there as real folders, in
// the order this install made them, each stamped with the end the ledger recorded. A name
// the ledger lacks is never listed, counted or deleted.
std::vector<BaseBackupEntry> ledger_base_backups(const std::filesystem::path& far_folder,
                                                 const FarLedger& ledger);

// prune_protection and make_room for the far folder (a share others may write): only the
// ledger's entries are counted and deleted, by the ledger's own order and times, never by a
// name's stamp; each one deleted leaves the ledger too. A streamed "<segment>.partial" goes
// with its segment once the ledger holds the whole one.
void prune_far_protection(const std::filesystem::path& far_folder,
                          const std::filesystem::path& ledger_file,
                          std::chrono::system_clock::time_point now,
                          const std::optional<std::string>& fresh = std::nullopt,
                          std::optional<std::chrono::sys_seconds> spare_before = std::nullopt);
bool make_room_far(const std::filesystem::path& far_folder,
                   const std::filesystem::path& ledger_file, std::uintmax_t needed,
                   const std::function<std::optional<std::uintmax_t>()>& free_bytes = {});

// Bytes of the regular files under a folder.
std::uintmax_t folder_size(const std::filesystem::path& folder);

} // namespace tarvik
