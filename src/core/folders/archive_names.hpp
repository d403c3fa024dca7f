// The names in the archive of the server's write-ahead log and beside the dumps: what
// continuous protection keeps, lists, copies and prunes. Only names exactly as the server or
// this program writes them count; anything else in those folders is never touched.
//
// Layout, the same in the local backup folder and in the far backup folder:
//   wal/                      the archived WAL (segments, .history and .backup files)
//   base-YYYYMMDDTHHMMSSZ/    a checked base backup (pg_basebackup's plain form, with its
//                             backup_manifest); made as "base-…Z.part" until it is checked
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

inline constexpr std::string_view kArchiveFolderName = "wal";
// In the far wal folder: the WAL of timelines the server's history left (a restore to an
// earlier moment abandoned them), set aside by the stream, never copied back by the far copy,
// pruned by the keeping with their ledger entries.
inline constexpr std::string_view kAbandonedWalFolder = "abandoned";
inline constexpr std::uint64_t kWalSegmentSize = 16ull * 1024 * 1024;

// The archive folder inside a backup folder (local or far).
std::filesystem::path archive_folder(const std::filesystem::path& backup_folder);

enum class WalFileKind {
    Segment, // 000000010000000000000003
    History, // 00000002.history
    Backup,  // 000000010000000000000003.00000028.backup
    Partial, // 000000010000000000000003.partial (what pg_receivewal is still writing)
};

struct WalName {
    WalFileKind kind = WalFileKind::Segment;
    std::uint32_t timeline = 0;
    // The segment's number (log * segments-per-log + seg) for all but History.
    std::uint64_t segment = 0;
    std::uint32_t offset = 0; // Backup only: where in the segment the backup started

    bool operator==(const WalName&) const = default;
};

// The name's meaning when it is exactly one the server writes (upper-case hex, the right
// lengths, a timeline above 0, a segment part within 16 MiB segments); else nothing.
std::optional<WalName> wal_name(std::string_view name);
// The file name of a 16 MiB segment.
std::string wal_segment_name(std::uint32_t timeline, std::uint64_t segment);
// The segment that holds a WAL position ("0/3000028" or its number).
std::uint64_t wal_segment_of(std::uint64_t lsn);
std::optional<std::uint64_t> parse_lsn(std::string_view text);

// "base-" + UTC stamp: a checked base backup's folder name, and its stamp back.
std::string base_backup_name(std::chrono::sys_seconds when);
std::optional<std::chrono::sys_seconds> base_backup_stamp(std::string_view name);
// "base-…Z.part": a base backup still being made or checked (or left by a run that died).
bool is_unfinished_base_backup_name(std::string_view name);

} // namespace tarvik
