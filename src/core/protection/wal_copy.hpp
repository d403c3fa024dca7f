// The far copy of the archive: every archived file of the local wal folder that the far
// one lacks, each written under a ".part" name, flushed and renamed, so a far folder that
// drops in the middle never holds a torn segment under a real name.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvik {

struct WalCopyOutcome {
    std::size_t copied = 0;
    std::optional<std::string> error; // the first failure; the copy stops there
};

// Copies, oldest first, each segment, .history and .backup file of `local_wal` that
// `far_wal` does not hold as the ledger (`ledger_file`) names it, keeping the local file's
// time of last write, and enters each copy in the ledger with the SHA-256 of the bytes
// written. A far file the ledger lacks that has the local file's size (the stream wrote it,
// or the ledger was lost) is entered when its checksum equals the local file's, else copied
// again; so is one whose size differs from the ledger's. Unfinished copies
// ("<name>.part") are cleared first. Names the server does not write are never copied or
// touched.
WalCopyOutcome copy_wal_to_far(const std::filesystem::path& local_wal,
                               const std::filesystem::path& far_wal,
                               const std::filesystem::path& ledger_file);

// The last-write time of the newest finished segment in the local archive folder (the
// highest name; the folder is private to the server and the program); nothing when it holds
// none. A segment is archived when it is full or at most
// archive_timeout after its first write, so this is the moment a restore from the folder
// reaches, give or take the time it took to archive.
std::optional<std::chrono::system_clock::time_point>
newest_segment_time(const std::filesystem::path& wal);

// The far archive's counterpart: the newest segment the ledger names that `far_wal` holds at
// the ledger's size, with the time the ledger recorded for it (when the local archive
// received it). Names the ledger lacks, and their file times, never count.
std::optional<std::chrono::system_clock::time_point>
newest_far_segment_time(const std::filesystem::path& far_wal,
                        const std::filesystem::path& ledger_file);

} // namespace tarvik
