/*
 * Works out where the local WAL archive lies from the data folder, and makes that folder with
 * access for the server when it is not there yet.
 */
#include "core/protection/archive_folder.hpp"

#include <system_error>

#include "base/text.hpp"
#include "core/common/owned_folders.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/server/windows_integration.hpp"
#include "platform/platform.hpp"

namespace tarvik {

namespace fs = std::filesystem;

fs::path local_archive_folder(const fs::path& data_dir) {
    return archive_folder(local_backup_folder(data_dir));
}

Status prepare_archive_folder(ToolRunner& tools, const fs::path& data_dir,
                              std::vector<fs::path>* made) {
    const fs::path folder = local_archive_folder(data_dir);
    // Takes the error so the check does not throw; a folder that cannot be examined goes on to be
    // made, and a failure there is returned.
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        return {};
    }
    if (auto created = make_server_folder(folder, data_dir, made); !created) {
        return created;
    }
    grant_folder_access(tools, folder);
    return {};
}

} // namespace tarvik
