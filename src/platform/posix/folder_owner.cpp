/*
 * Hands a folder to the account that owns another path, but only when run as root. The owner
 * changes before the mode, and 0750 lets the group read and enter without writing.
 */
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace tarvik::platform {

Status give_folder_to_owner_of(const fs::path& folder, const fs::path& owned_by) {
    if (::geteuid() != 0) {
        return {}; // the server runs as this account
    }
    struct stat owner {};
    if (::stat(owned_by.c_str(), &owner) != 0) {
        return fail(os_error_text(errno));
    }
    if (::chown(folder.c_str(), owner.st_uid, owner.st_gid) != 0 ||
        ::chmod(folder.c_str(), 0750) != 0) {
        return fail(os_error_text(errno));
    }
    return {};
}

} // namespace tarvik::platform
