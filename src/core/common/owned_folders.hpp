// The folders the program makes for itself: one by one, each closed to other accounts from
// the moment it exists, and taken away again one by one, never a root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace tarvik {

// Whether the path names a root, which the program never makes nor removes: "/", a drive's
// "D:\" (or "D:"), a share's "\\server\share".
bool is_root_folder(const std::filesystem::path& folder);

// Makes the folder and the missing folders above it, the topmost first: the folder itself
// with `access`, those above it for the program only. A root is never made. Each folder made
// is appended to `made` (when given), also when a later one fails.
// Failure: the folder's path + ": " + the system's error.
Status make_folders(const std::filesystem::path& folder, platform::FolderAccess access,
                    std::vector<std::filesystem::path>* made = nullptr);

// Takes away folders that make_folders made (as it listed them), the deepest first: the
// deepest with everything in it, those above it only when they are empty, so what somebody
// else put there stays. A root is never removed. Returns what could not be removed, each as
// the path + ": " + the system's error.
std::vector<std::string> remove_made_folders(const std::vector<std::filesystem::path>& made);

// A folder inside one of the program's own folders that the server itself writes into (the
// archive of its write-ahead log in the local backup folder): made as make_folders makes it
// (for the server: on Windows SYSTEM, Administrators and this user), given to the account
// that owns the data folder, and the folder around it lets that account pass through and
// nothing more (on POSIX its group becomes that account's, with search only: 0710).
// Failure: the folder's path + ": " + the system's error.
Status make_server_folder(const std::filesystem::path& folder,
                          const std::filesystem::path& data_dir,
                          std::vector<std::filesystem::path>* made = nullptr);

} // namespace tarvik
