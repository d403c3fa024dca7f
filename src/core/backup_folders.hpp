// Rules about the backup folders: where the local one is, preparing a folder, telling two
// folders apart, and listing, pruning and clearing dumps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvik {

inline constexpr std::string_view kSameFolderMessage =
    "The backup folder is the folder this machine's own copy already uses, so there is only "
    "ONE copy of the database. A backup folder on this machine dies with this machine - choose "
    "a folder on another machine, a share, or a drive that leaves the building.";
inline constexpr std::string_view kNoBackupFolderMessage = "No backup folder has been chosen yet.";

std::filesystem::path local_backup_folder(const std::filesystem::path& data_dir);
// Creates the folder and its parents, then writes and removes ".tarvik-write-test".
// Failure: the folder's path + ": " + the system's error.
Status prepare_backup_folder(const std::filesystem::path& folder);
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// Regular files named "pos-…dump", full paths, ascending; empty when unreadable.
std::vector<std::filesystem::path> list_dumps(const std::filesystem::path& folder);
// Deletes the oldest dumps beyond `keep` (the newest is always kept).
void prune_dumps(const std::filesystem::path& folder, std::uint64_t keep);
// Deletes "pos-…dump.part" files left by runs that never finished.
void remove_unfinished_dumps(const std::filesystem::path& folder);

} // namespace tarvik
