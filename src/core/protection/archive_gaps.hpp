// The daily check of the WAL archive: every segment from the oldest kept base backup's start
// up to the newest archived one is there, following the timelines as a restore would (a
// segment counts on any timeline of the newest one's history that covers it).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/protection/keeping.hpp"

namespace tarvik {

struct ArchiveGap {
    std::string first_missing; // a segment's file name, or a ".history" file's
    std::string last_missing;
    // The stamp of the first base backup that needs nothing before the gap's end: restores
    // from then on are whole again. None: only the next base backup mends it.
    std::optional<std::chrono::sys_seconds> holds_again_from;
};

// Pure: `wal_files` are the archive's names, `histories` the content of its ".history"
// files by timeline, `current` the timeline the server runs on (none: the newest timeline
// that holds a segment), whose history is followed.
std::optional<ArchiveGap> find_archive_gap(const std::vector<BaseBackupEntry>& bases,
                                           const std::vector<std::string>& wal_files,
                                           const std::map<std::uint32_t, std::string>& histories,
                                           std::optional<std::uint32_t> current = std::nullopt);

// find_archive_gap over a backup folder's base backups and wal/ folder.
std::optional<ArchiveGap> check_archive_gaps(const std::filesystem::path& backup_folder,
                                             std::optional<std::uint32_t> current = std::nullopt);

// The card's words for a gap: "The WAL archive misses … ; protection holds again from …".
std::string archive_gap_text(const ArchiveGap& gap);

} // namespace tarvik
