// What the uninstaller has the program do before it deletes the program's files:
//   tarvik-dbserver --uninstall-folders FILE     names the folders "remove the database too"
//                                                deletes (UTF-16 lines, for the question)
//   tarvik-dbserver --uninstall [--remove-data]  stops and removes the service, the firewall
//                                                rule and the logon task; with --remove-data
//                                                also those folders and the settings file
// Everything it removes and keeps goes to the program's log. The far backup folder is never
// touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/common/paths.hpp"
#include "core/common/settings.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik {

inline constexpr std::string_view kUninstallSwitch = "--uninstall";
inline constexpr std::string_view kUninstallFoldersSwitch = "--uninstall-folders";
inline constexpr std::string_view kRemoveDataSwitch = "--remove-data";

// The data folder, the data folders restores kept aside beside it and this machine's backups,
// those that exist; never a drive's root.
std::vector<std::filesystem::path> database_folders(const Settings& settings);

// Removes what the program put into the system, then with remove_data the database folders
// and the settings file. Goes on past a failure; the first one is returned.
Status uninstall(ToolRunner& tools, const AppPaths& paths, bool remove_data);

// Whether the arguments (without the program's own name) ask for one of the two modes.
bool is_uninstall_mode(const std::vector<std::string>& args);
// Runs the mode: 0 when all went well, 1 otherwise.
int run_uninstall_mode(const std::vector<std::string>& args);

} // namespace tarvik
