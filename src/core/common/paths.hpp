// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik {

namespace fs = std::filesystem;

// True where paths use the backslash (Windows).
inline constexpr bool kWindowsPaths = fs::path::preferred_separator == '\\';

struct AppPaths {
    fs::path program_data;        // ProgramData, or the platform's default
    fs::path app_folder;          // program_data + "Tarvik"
    fs::path log_folder;          // app_folder + "logs"
    fs::path log_file;            // log_folder + "dbserver.log"
    fs::path settings_file;       // app_folder + "dbserver.json"
    fs::path default_data_folder; // app_folder + "pos-db"
};

// The program-data folder: the variable ProgramData when set and Unicode, else the default.
fs::path program_data_folder();
AppPaths app_paths(const fs::path& program_data);

// The Windows rule on text: forward slashes become backslashes, the extended-length prefix
// is removed, and its network form becomes an ordinary network path. Idempotent.
std::string normalize_tool_folder_text(std::string_view path);
// The rule on a path; on systems without drive letters only the text repair applies.
fs::path normalize_tool_folder(const fs::path& path);

// The pgsql folder beside the executable's folder, normalised.
fs::path pgsql_folder(const fs::path& exe_folder);

// Whether two paths name the same file: the same text once normalised (on Windows in any
// letter case), or two names of one existing file (a link, a short 8.3 name).
bool same_file_path(const fs::path& a, const fs::path& b);

} // namespace tarvik
