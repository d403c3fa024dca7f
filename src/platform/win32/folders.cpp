/*
 * Creates folders with a fixed access list, puts such lists on existing folders and files, and
 * reads or sets a folder's owner. FolderAccess is turned into a PrivateSecurity kind, which
 * supplies either the attributes for a new folder or the list that set_protected_list applies to
 * an existing path. look_at_folder gives an owner as a SID string, the same form set_owner takes.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/platform.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {
namespace {

// ProgramOnly, and a value outside the enum, end at ProgramFolder.
PrivateSecurity::Kind folder_kind(FolderAccess access) {
    switch (access) {
    case FolderAccess::Backups:
        return PrivateSecurity::Kind::BackupFolder;
    case FolderAccess::Server:
        return PrivateSecurity::Kind::ServerFolder;
    case FolderAccess::ProgramOnly:
        break;
    }
    return PrivateSecurity::Kind::ProgramFolder;
}

// Replaces the path's access list and shuts out entries inherited from the parent. An invalid
// security is turned down first, so its list is not applied.
Status set_protected_list(const fs::path& path, PrivateSecurity& security) {
    if (!security.valid()) {
        return fail(last_error_text());
    }
    std::wstring name = path.native();
    DWORD rc =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, security.dacl(), nullptr);
    if (rc != ERROR_SUCCESS) {
        return fail(os_error_text(static_cast<int>(rc)));
    }
    return {};
}

} // namespace

// The list is in place from creation. An existing folder is a failure here and keeps its own list;
// make_folder_private is for that case.
Status make_folder(const fs::path& folder, FolderAccess access) {
    PrivateSecurity security(folder_kind(access));
    if (!security.valid()) {
        return fail(last_error_text());
    }
    if (!CreateDirectoryW(folder.c_str(), security.attributes())) {
        return fail(last_error_text());
    }
    return {};
}

Status make_folder_private(const fs::path& folder, FolderAccess access) {
    PrivateSecurity security(folder_kind(access));
    return set_protected_list(folder, security);
}

// Only Backups has a file list of its own; every other access gives the file to the system and
// administrators.
Status make_file_private(const fs::path& file, FolderAccess access) {
    PrivateSecurity security(access == FolderAccess::Backups
                                 ? PrivateSecurity::Kind::BackupFile
                                 : PrivateSecurity::Kind::SystemAndAdministrators);
    return set_protected_list(file, security);
}

Status let_pass(const fs::path& /*folder*/, const fs::path& /*owned_by*/) {
    return {};
}

Status hand_over(const fs::path& /*folder*/, const fs::path& /*owned_by*/) {
    return {};
}

// Describes the path without following a link at its end. A path whose attributes cannot be read
// gives the default look.
FolderLook look_at_folder(const fs::path& folder) {
    FolderLook look;
    DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return look;
    }
    look.exists = true;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // The attributes say only that there is a reparse point; FindFirstFileW gives its tag in
        // dwReserved0. Junctions and symbolic links count as links, and other tags do not.
        WIN32_FIND_DATAW found{};
        HANDLE h = FindFirstFileW(folder.c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            FindClose(h);
            look.link = found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT ||
                        found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
        } else {
            look.link = true; // a reparse point that cannot be told apart is not trusted
        }
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring name = folder.native();
    // owner points into the memory of sd, so everything about it is read before sd is freed.
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS) {
        if (owner != nullptr) {
            look.foreign = !is_trusted_owner(owner);
            wchar_t* text = nullptr;
            if (ConvertSidToStringSidW(owner, &text)) {
                look.owner = narrow(text);
                LocalFree(text);
            }
        }
        LocalFree(sd);
    }
    return look;
}

// Takes the owner as a SID string such as S-1-5-18; text that does not parse fails before the
// folder is touched.
Status set_owner(const fs::path& folder, const std::string& owner) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(widen(owner).c_str(), &sid)) {
        return fail(last_error_text());
    }
    std::wstring name = folder.native();
    DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid,
                                     nullptr, nullptr, nullptr);
    LocalFree(sid);
    if (rc != ERROR_SUCCESS) {
        return fail(os_error_text(static_cast<int>(rc)));
    }
    return {};
}

} // namespace tarvik::platform
