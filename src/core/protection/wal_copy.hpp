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
// `far_wal` does not hold at its full size (a far file cut short is copied again), keeping
// the local file's time of last write. Unfinished copies ("<name>.part") are cleared
// first. Names the server does not write are never copied or touched.
WalCopyOutcome copy_wal_to_far(const std::filesystem::path& local_wal,
                               const std::filesystem::path& far_wal);

// The last-write time of the newest finished segment in an archive folder (the highest
// name); nothing when it holds none. A segment is archived when it is full or at most
// archive_timeout after its first write, so this is the moment a restore from the folder
// reaches, give or take the time it took to archive.
std::optional<std::chrono::system_clock::time_point>
newest_segment_time(const std::filesystem::path& wal);

} // namespace tarvik
