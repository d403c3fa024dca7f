/*
 * Makes folders, narrows the rights on folders and files, and passes folders between accounts, by
 * mode and owner alone; the FolderAccess argument changes nothing here. look_at_folder writes the
 * owner as text that set_owner reads back, so an owner can be recorded and put back later. Folders
 * are examined with lstat, so a link is seen as a link.
 */
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace tarvik::platform {

Status make_folder(const fs::path& folder, FolderAccess /*access*/) {
    // Made closed; the chmod undoes nothing a umask could add, only what it takes away.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return fail(last_error_text());
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
        return fail(last_error_text());
    }
    return {};
}

Status make_folder_private(const fs::path& folder, FolderAccess /*access*/) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return fail(last_error_text());
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(os_error_text(ENOTDIR));
    }
    // Takes read and write from group and others but leaves their execute bits, so the passage
    // given by let_pass survives: 0755 becomes 0711, and 0710 stays.
    mode_t mode = (st.st_mode & 07777 & ~mode_t{066}) | S_IRWXU;
    if (::chmod(folder.c_str(), mode) != 0) {
        return fail(last_error_text());
    }
    return {};
}

Status make_file_private(const fs::path& file, FolderAccess /*access*/) {
    if (::chmod(file.c_str(), 0600) != 0) {
        return fail(last_error_text());
    }
    return {};
}

// Lets the account that owns owned_by go through the folder without listing it: the group becomes
// that account's, the owner stays (-1), and a mode of 0755 turns into 0710. Nothing changes when
// both paths have the same owner.
Status let_pass(const fs::path& folder, const fs::path& owned_by) {
    struct stat account {};
    struct stat st {};
    if (::stat(owned_by.c_str(), &account) != 0 || ::lstat(folder.c_str(), &st) != 0) {
        return fail(last_error_text());
    }
    if (account.st_uid == st.st_uid) {
        return {};
    }
    if (::chown(folder.c_str(), static_cast<uid_t>(-1), account.st_gid) != 0) {
        return fail(last_error_text());
    }
    if (::chmod(folder.c_str(), (st.st_mode & 07700) | 0010) != 0) {
        return fail(last_error_text());
    }
    return {};
}

Status hand_over(const fs::path& folder, const fs::path& owned_by) {
    struct stat account {};
    struct stat st {};
    if (::stat(owned_by.c_str(), &account) != 0 || ::lstat(folder.c_str(), &st) != 0) {
        return fail(last_error_text());
    }
    // Skipped when owner and group already match, so that case needs no root.
    if ((account.st_uid != st.st_uid || account.st_gid != st.st_gid) &&
        ::lchown(folder.c_str(), account.st_uid, account.st_gid) != 0) {
        return fail(last_error_text());
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
        return fail(last_error_text());
    }
    return {};
}

FolderLook look_at_folder(const fs::path& folder) {
    FolderLook look;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return look;
    }
    look.exists = true;
    look.link = S_ISLNK(st.st_mode);
    look.foreign = st.st_uid != ::geteuid() && st.st_uid != 0;
    look.owner = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    return look;
}

Status set_owner(const fs::path& folder, const std::string& owner) {
    unsigned long uid = 0;
    unsigned long gid = 0;
    char rest = 0;
    // The third field catches trailing text: "1000:1000" gives 2, "1000:1000x" gives 3 and "1000"
    // gives 1, and only 2 is accepted.
    if (std::sscanf(owner.c_str(), "%lu:%lu%c", &uid, &gid, &rest) != 2) {
        return fail(os_error_text(EINVAL));
    }
    if (::lchown(folder.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        return fail(last_error_text());
    }
    return {};
}

} // namespace tarvik::platform
