// What a restore to a moment can be built from: the base backups and the archived WAL of the
// local and the far backup folder, the moments they can bring back, and the checks made
// before anything is touched (a base backup that ends before the moment, every segment from
// its start to the moment, room for a second data folder).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/folders/backup_label.hpp"
#include "core/folders/far_ledger.hpp"

namespace tarvik {

enum class ArchivePlace { Local, Far };

// A checked base backup ("base-<stamp>" with its backup_label).
struct BaseBackupSeen {
    ArchivePlace place = ArchivePlace::Local;
    std::string name;
    std::filesystem::path path;
    std::uint32_t timeline = 0;
    std::uint64_t start_segment = 0;
    std::uint64_t start_lsn = 0;
    // When it ended: the archive's record of its end (the ".backup" file), else its
    // manifest's time. A moment before this cannot be restored from it.
    std::chrono::sys_seconds ended{};
    std::uintmax_t size = 0;
};

// An archived WAL segment; `archived` is when it was written to the archive, so every
// change it holds was made before then. A partial one is the newest segment as pg_receivewal
// streams it ("<segment>.partial"): the replay can use it, but nothing after it.
struct SegmentSeen {
    ArchivePlace place = ArchivePlace::Local;
    std::uint32_t timeline = 0;
    std::uint64_t segment = 0;
    std::chrono::sys_seconds archived{};
    bool partial = false;
};

struct ArchiveView {
    std::vector<BaseBackupSeen> base_backups; // oldest first
    std::vector<SegmentSeen> segments;
    // The ".history" files' text by timeline (the local copy when both folders hold one).
    std::map<std::uint32_t, std::string> histories;
};

// The timeline to restore along when the server cannot say which one it runs on (its data
// folder is gone): the newest that holds a base backup or a segment and whose history is
// there. A history file alone is a restore that was undone, never followed.
std::uint32_t newest_timeline_with_wal(const ArchiveView& view);

// What makes the far folder's content count: the ledger of what this install wrote there
// (far_ledger.hpp) and the shop's cluster. Without a ledger nothing of the far folder counts.
struct ArchiveTrust {
    std::shared_ptr<const FarLedger> ledger;
    std::optional<std::uint64_t> system_identifier;
};
// The ledger in `ledger_file`, and the shop's cluster: the live data folder's, else the
// newest local base backup's, else that of the newest base backup the ledger names.
ArchiveTrust archive_trust(const std::filesystem::path& ledger_file,
                           const std::filesystem::path& data_dir,
                           const std::filesystem::path& local_folder);

// Reads both backup folders (the far one when set and not the same folder). Anything not
// named as the server or the program writes it is left out. Of the far folder only what the
// ledger names counts, looked at to confirm it: a base backup whose backup_manifest has the
// ledger's SHA-256 and whose cluster is the shop's (its start and end from the ledger), a WAL
// file at the ledger's size (archived when the ledger says), and the streamed part of the
// segment after the last one that counts (claiming no time beyond that segment's).
ArchiveView read_archives(const std::filesystem::path& local_folder,
                          const std::optional<std::filesystem::path>& far_folder,
                          const ArchiveTrust& trust);

// The moments on offer: from the end of the oldest base backup to "protected up to", the
// time of the last segment reached without a gap from the newest base backup's start.
struct MomentBounds {
    std::optional<std::chrono::sys_seconds> oldest;
    std::optional<std::chrono::sys_seconds> protected_up_to;
};
// `timeline`: the one the server runs on, whose history the moments follow (none: as
// newest_timeline_with_wal).
MomentBounds moment_bounds(const ArchiveView& view,
                           std::optional<std::uint32_t> timeline = std::nullopt);

struct PointInTimePlan {
    BaseBackupSeen base;
    // The timeline the restore follows to (recovery_target_timeline), the one the server
    // ran on; the base backup lies on its history.
    std::uint32_t timeline = 0;
    // The archive's files the replay reads, in the order it reads them: the history files of
    // the chain, then every segment from the base backup's start to the last one (a streamed
    // part under its ".partial" name), each with the folder that holds it (the local one
    // when both do).
    struct File {
        ArchivePlace place = ArchivePlace::Local;
        std::string name;
    };
    std::vector<File> files;
    // The moment the archive's last file was written: what "the latest moment" promises.
    std::chrono::sys_seconds reaches{};
    // None: the latest moment the archive holds.
    std::optional<std::chrono::sys_seconds> target;
    std::uint64_t last_segment = 0; // the last segment the replay needs
    std::uintmax_t bytes_needed = 0;
};

// The base backup and the segments for the moment, or why it cannot be restored, in plain
// words, along the history of `timeline` (none: as newest_timeline_with_wal): the base backup
// is the newest on that history that ended before the moment, and no segment of a timeline
// the history left is ever read. `target` at or after the newest archived segment counts as
// the latest moment (all the archive holds lies before it).
Result<PointInTimePlan> plan_point_in_time(const ArchiveView& view,
                                           std::optional<std::chrono::sys_seconds> target,
                                           std::optional<std::uint32_t> timeline = std::nullopt);

// Whether `free_bytes` leave room for the plan's second data folder.
Status check_free_space(const PointInTimePlan& plan, std::uintmax_t free_bytes);

} // namespace tarvik
