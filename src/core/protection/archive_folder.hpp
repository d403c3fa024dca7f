// The local archive folder the server writes its WAL into (wal in the local backup folder):
// made where it is missing, and given to the server's account.
#pragma once

#include <filesystem>
#include <vector>

#include "base/result.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

// archive_folder(local_backup_folder(data_dir)).
std::filesystem::path local_archive_folder(const std::filesystem::path& data_dir);

// Makes the local archive folder (and the backup folder around it) when it is missing, for
// the server's account to write in (make_server_folder: on Linux run as root it belongs to
// the data folder's owner, and the backup folder lets that account pass), with the access
// grant the data folder gets on Windows. Each folder made is appended to `made` (when
// given). A folder that is already there is left as it is: its rights are whatever a person
// made them. Failure: the folder's path + ": " + the system's error.
Status prepare_archive_folder(ToolRunner& tools, const std::filesystem::path& data_dir,
                              std::vector<std::filesystem::path>* made = nullptr);

} // namespace tarvik
