// Copying to the far folder what it missed: the dumps of this machine it lacks, after the
// folder was away (a share offline, a drive unplugged) or newly chosen.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.hpp"
#include "core/backup/backup_needs.hpp"

namespace tarvik {

// Copies the dumps to the far folder in order (each as copy_to_far_folder does); the number
// copied, or the first failure.
Result<std::size_t> copy_dumps_to_far_folder(const std::vector<std::filesystem::path>& dumps,
                                             const std::filesystem::path& far_folder,
                                             std::uint64_t keep,
                                             std::chrono::system_clock::time_point now);

// Between runs: when the far folder is there and lacks dumps of this machine, copies them.
// Does nothing while a backup or a restore runs, or while the folder is away. A far copy's
// problem shown for the last run goes once the folder holds what it lacked.
void catch_up_far_copy(const BackupNeeds& needs);

} // namespace tarvik
