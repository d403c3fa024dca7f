// The far copy's state, read from the folders themselves: behind when the newest dump of this
// machine is not in the far folder, or the far folder cannot be read. Nothing is remembered
// between runs, so a restart or a new far folder shows what is really there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarvik {

struct FarCopyState {
    bool behind = false;
    bool missing = false; // the far folder is not there, or cannot be read
    // The newest dump in the far folder (none when it holds none).
    std::optional<std::filesystem::path> newest_copy;

    bool operator==(const FarCopyState&) const = default;
};

// What a far folder held when it was read.
struct FarFolderLook {
    bool readable = false;                    // an existing folder whose entries could be listed
    std::vector<std::filesystem::path> dumps; // as list_dumps gives them
};
// Reads it now (this may take as long as the folder takes to answer).
FarFolderLook look_at_far_folder(const std::filesystem::path& far_folder);

// The state from a reading of the far folder.
FarCopyState far_copy_state(const std::vector<std::filesystem::path>& local_dumps,
                            const FarFolderLook& far, std::chrono::system_clock::time_point now,
                            bool backup_running);

// `local_dumps` as list_dumps gives them. While a backup runs, its new dump may be on this
// machine and not yet copied: then the far copy is behind only when the dump before it is
// missing there too.
FarCopyState far_copy_state(const std::vector<std::filesystem::path>& local_dumps,
                            const std::filesystem::path& far_folder,
                            std::chrono::system_clock::time_point now, bool backup_running);

// "The backup folder … is not there: is the drive plugged in or the share reachable?"
std::string far_folder_not_there(const std::filesystem::path& far_folder);
// Fails with that text when the far folder is not an existing folder. A far folder that has
// vanished (a share offline, a drive unplugged) is never made again as a plain local folder.
Status far_folder_present(const std::filesystem::path& far_folder);

// The dumps of this machine that the far folder missed: those newer than its newest copy
// that it would keep (among the newest `keep` of both folders together); oldest first.
std::vector<std::filesystem::path>
missed_dumps(const std::vector<std::filesystem::path>& local_dumps,
             const std::vector<std::filesystem::path>& far_dumps, std::uint64_t keep,
             std::chrono::system_clock::time_point now);

} // namespace tarvik
