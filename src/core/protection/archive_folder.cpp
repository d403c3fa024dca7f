/*
 * Makes the WAL archive folder on demand, deriving its path from the data folder, and stops at the
 * first step that reports an error.
 */
#include "core/protection/archive_folder.hpp"

#include <system_error>

#include "base/text.hpp"
#include "core/backup/backup_folders.hpp"
#include "core/protection/archive_names.hpp"
#include "core/server/windows_integration.hpp"
#include "platform/platform.hpp"

namespace tarvik {

namespace fs = std::filesystem;

fs::path local_archive_folder(const fs::path& data_dir) {
    return archive_folder(local_backup_folder(data_dir));
}

Status prepare_archive_folder(ToolRunner& tools, const fs::path& data_dir) {
    const fs::path folder = local_archive_folder(data_dir);
    std::error_code ec;
    // A lookup error also reads as false here, so creation is tried next and its error is the one
    // reported.
    if (fs::is_directory(folder, ec)) {
        return {};
    }
    fs::create_directories(folder, ec);
    if (ec) {
        return fail(path_text(folder) + ": " + platform::error_text(ec));
    }
    grant_folder_access(tools, folder);
    if (auto given = platform::give_folder_to_owner_of(folder, data_dir); !given) {
        return fail(path_text(folder) + ": " + given.error());
    }
    return {};
}

} // namespace tarvik
