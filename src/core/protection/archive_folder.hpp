// The local archive folder the server writes its WAL into (wal in the local backup folder):
// made where it is missing, and given to the server's account.
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

// archive_folder(local_backup_folder(data_dir)).
std::filesystem::path local_archive_folder(const std::filesystem::path& data_dir);

// Makes the local archive folder (and the backup folder around it) when it is missing, and
// then lets the server's account write in it: on Windows an access grant as the data folder
// gets, on Linux run as root the data folder's owner. A folder that is already there is left
// as it is: its rights are whatever a person made them. Failure: the folder's path + ": " +
// the system's error.
Status prepare_archive_folder(ToolRunner& tools, const std::filesystem::path& data_dir);

} // namespace tarvik
