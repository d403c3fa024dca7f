// Rules about the backup folders: where the local one is, preparing a folder, telling two
// folders apart, and listing, pruning and clearing dumps.
// What it does, at length: docs/backup.md and docs/protection.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/common/folder_input.hpp"

namespace tarvik {

inline constexpr std::string_view kSameFolderMessage =
    "The backup folder is the folder this machine's own copy already uses, so there is only "
    "ONE copy of the database. A backup folder on this machine dies with this machine - choose "
    "a folder on another machine, a share, or a drive that leaves the building.";
inline constexpr std::string_view kNoBackupFolderMessage = "No backup folder has been chosen yet.";

// The UTC time stamped in a dump's name, when the name is exactly what a backup run makes:
// "pos-" + "YYYYMMDDTHHMMSSZ" (a real date and time) + ".dump". Anything else is not a dump.
// A stamp outside what the system clock can hold (far past or future) is not a dump.
std::optional<std::chrono::sys_seconds> dump_stamp(std::string_view name);

// "pos-YYYYMMDDTHHMMSSZ.dump" for the UTC time.
std::string dump_file_name(std::chrono::system_clock::time_point when);

std::filesystem::path local_backup_folder(const std::filesystem::path& data_dir);
// Refuses a folder that is a link or junction, and a local one another account owns
// (refuse_borrowed_folder); creates the folder and the missing ones above it, closed to other
// accounts (make_folders, each one made appended to `made`), then writes and removes
// ".tarvik-write-test". Failure: that reason, or the folder's path + ": " + the system's error.
Status prepare_backup_folder(const std::filesystem::path& folder,
                             FolderKind kind = FolderKind::Backup,
                             std::vector<std::filesystem::path>* made = nullptr);
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// Regular files named as dumps (dump_stamp), full paths, ascending; empty when unreadable.
std::vector<std::filesystem::path>
list_dumps(const std::filesystem::path& folder,
           std::size_t at_most = std::numeric_limits<std::size_t>::max());
// Entries of a far folder read when its dumps are listed: it holds a few dozen of ours, and
// others may fill it with names without end.
inline constexpr std::size_t kFarDumpNamesRead = 4096;
// The dumps stamped after `now`: made while the clock was ahead, or named by hand.
std::vector<std::filesystem::path> future_dumps(const std::vector<std::filesystem::path>& dumps,
                                                std::chrono::system_clock::time_point now);
// The newest dump stamped at or before `now`; a dump stamped later never stands for today.
std::optional<std::filesystem::path> newest_dump(const std::vector<std::filesystem::path>& dumps,
                                                 std::chrono::system_clock::time_point now);
// The dumps in the order pruning gives them up: first those stamped after `now` (the
// farthest first), then the others from the oldest on. So a wrong clock never makes the
// real recent dumps go before a dump with an impossible date.
std::vector<std::filesystem::path>
dumps_in_pruning_order(const std::vector<std::filesystem::path>& dumps,
                       std::chrono::system_clock::time_point now);
// Deletes dumps beyond `keep` in pruning order (the newest real dump is always kept).
void prune_dumps(const std::filesystem::path& folder, std::uint64_t keep,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Deletes "pos-…dump.part" files left by runs that never finished.
void remove_unfinished_dumps(const std::filesystem::path& folder);

} // namespace tarvik
