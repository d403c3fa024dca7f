// The backup folders' files and trees, never through a link. MinGW's standard library answers
// symlink_status as status, so every look here is the entry's own attributes: a reparse point
// (a junction, a mount point, a symbolic link) is removed as itself and never entered.
#include <windows.h>

#include <aclapi.h>

#include "base/text.hpp"
#include "platform/platform.hpp"
#include "platform/tree_walk.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"

namespace tarvik::platform {
namespace {

// The reparse bit is tested first: a junction carries the folder bit too and would otherwise count
// as a plain folder and be entered.
EntryKind kind_of_attributes(DWORD attributes) {
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return folder ? EntryKind::FolderLink : EntryKind::FileLink;
    }
    return folder ? EntryKind::Folder : EntryKind::File;
}

// Windows gives the first code when the last name is missing and the second when a folder on the
// way is.
bool gone(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A read-only entry refuses removal until that attribute is taken off.
template <typename Remove> Status removed(const fs::path& path, Remove remove) {
    if (remove(path.c_str())) {
        return {};
    }
    // Read at once, before another call can replace it. This first error is also the one reported
    // if the second try below fails.
    DWORD error = GetLastError();
    // An entry that something else removed in the meantime counts as removed.
    if (gone(error)) {
        return {};
    }
    if (error == ERROR_ACCESS_DENIED) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        // Only the read-only bit is taken off: 0x21, archive and read-only, is set to 0x20 before
        // the second try. Access denied for another reason skips the retry.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) &&
            remove(path.c_str())) {
            return {};
        }
    }
    return fail(os_error_text(static_cast<int>(error)));
}

// Gives remove_tree_with its answers from Win32 calls. Kinds come from the entry's own attributes,
// and the three removals share the removed helper with its read-only retry.
class Win32TreeSide final : public TreeSide {
  public:
    Result<EntryKind> kind_of(const fs::path& path) override {
        DWORD attributes = GetFileAttributesW(path.c_str());
        // For a link this gives the attributes of the link, not of its target.
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            DWORD error = GetLastError();
            if (gone(error)) {
                return EntryKind::Missing;
            }
            return fail(os_error_text(static_cast<int>(error)));
        }
        return kind_of_attributes(attributes);
    }

    Result<std::vector<TreeEntry>> entries(const fs::path& folder) override {
        std::vector<TreeEntry> out;
        WIN32_FIND_DATAW found{};
        const fs::path pattern = folder / L"*";
        HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                    nullptr, 0);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            // Nothing matched the pattern at all, as in the root of an empty volume, which has no
            // dot entries; the list is then empty.
            if (error == ERROR_FILE_NOT_FOUND) {
                return out;
            }
            return fail(os_error_text(static_cast<int>(error)));
        }
        DWORD error = ERROR_SUCCESS;
        do {
            std::wstring_view name = found.cFileName;
            // In a do loop, continue goes on to the condition, so the next entry is still fetched.
            // Listing the folder itself or its parent would send the walk in circles or out of the
            // tree.
            if (name == L"." || name == L"..") {
                continue;
            }
            // The search data already holds the attributes, so the walk needs no further look at
            // each entry.
            out.push_back({folder / found.cFileName, kind_of_attributes(found.dwFileAttributes)});
        } while (FindNextFileW(h, &found) || (error = GetLastError()) != ERROR_NO_MORE_FILES);
        FindClose(h);
        if (error != ERROR_SUCCESS && error != ERROR_NO_MORE_FILES) {
            return fail(os_error_text(static_cast<int>(error)));
        }
        return out;
    }

    Status remove_entry(const fs::path& path, EntryKind kind) override {
        // A junction or a folder's link goes as a folder does: the link, not its target.
        if (kind == EntryKind::FolderLink) {
            return removed(path, [](const wchar_t* p) { return RemoveDirectoryW(p) != 0; });
        }
        // DeleteFileW on a symbolic link removes the link and leaves its target alone.
        return removed(path, [](const wchar_t* p) { return DeleteFileW(p) != 0; });
    }

    // RemoveDirectoryW refuses a folder that still holds something, so the walk has to empty it
    // first.
    Status remove_folder(const fs::path& folder) override {
        return removed(folder, [](const wchar_t* p) { return RemoveDirectoryW(p) != 0; });
    }
};

// Holds a file just made by create_new_file. Writes follow one another in order, and finish comes
// last because it gives up the handle.
class Win32NewFile final : public NewFile {
  public:
    Win32NewFile(HANDLE file, bool kept_private) : file_(file), kept_private_(kept_private) {}

    Status write(std::string_view bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5
            // GiB takes calls of 1, 1 and 0.5 GiB if each writes its piece in full. Progress
            // follows the count really written.
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file_.get(), bytes.data() + done, chunk, &written, nullptr)) {
                return fail(last_error_text());
            }
            done += written;
        }
        return {};
    }

    Status finish() override {
        Status done;
        // Pushes the data out to the device, so a write error the cache had held back can still be
        // reported.
        if (!FlushFileBuffers(file_.get())) {
            done = fail(last_error_text());
        }
        // The handle is closed even when the flush failed. A close error is taken only if there
        // was none before, so the first failure is the one returned.
        if (!CloseHandle(file_.release()) && done) {
            done = fail(last_error_text());
        }
        return done;
    }

    bool kept_private() const override { return kept_private_; }

  private:
    Handle file_;
    bool kept_private_;
};

// Whether the file kept the protected list it was made with: the volume keeps access lists
// at all, and the file's list is there and protected.
bool holds_own_list(HANDLE file) {
    // A volume without lasting access lists, such as FAT32, settles the answer as no. If the
    // volume cannot be asked, the file's own list decides.
    DWORD flags = 0;
    if (GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_PERSISTENT_ACLS) == 0) {
        return false;
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // dacl points into the block returned in sd, so only sd is freed, and only after the last use
    // of either.
    if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A missing list would let everyone in. The protected flag means that entries from the parent
    // folder are not inherited.
    bool held = dacl != nullptr && GetSecurityDescriptorControl(sd, &control, &revision) &&
                (control & SE_DACL_PROTECTED) != 0;
    LocalFree(sd);
    return held;
}

} // namespace

Status remove_tree(const fs::path& path) {
    Win32TreeSide side;
    return remove_tree_with(side, path);
}

// Checks from the highest folder down and stops at the first failure. For top D:\b and folder
// D:\b\x\y it looks at D:\b\x, then D:\b\x\y, but not at D:\b itself. A folder that does not exist
// is a failure too.
Status refuse_links_below(const fs::path& top, const fs::path& folder) {
    for (const auto& at : folders_below(top, folder)) {
        DWORD attributes = GetFileAttributesW(at.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return fail(path_text(at) + ": " + last_error_text());
        }
        // Tested before the folder bit, so a link to a file is reported as a link and not as
        // something that is no folder.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return fail(link_refused_text(at));
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return fail(path_text(at) + ": " + os_error_text(ERROR_DIRECTORY));
        }
    }
    return {};
}

// The access list is passed in at creation, so the file does not exist first with an inherited
// one. Sharing is 0, which keeps others from opening it for reading or writing until it is closed.
// READ_CONTROL is asked for because holds_own_list reads the list back through this handle.
Result<std::unique_ptr<NewFile>> create_new_file(const fs::path& path, FolderAccess access) {
    PrivateSecurity security(access == FolderAccess::Backups
                                 ? PrivateSecurity::Kind::BackupFile
                                 : PrivateSecurity::Kind::SystemAndAdministrators);
    if (!security.valid()) {
        return fail(last_error_text());
    }
    // CREATE_NEW fails on anything already there, a link included: with
    // FILE_FLAG_OPEN_REPARSE_POINT the link itself is what is there.
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL, 0, security.attributes(),
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return fail(last_error_text());
    }
    // A volume that dropped the list does not make this fail; the caller learns of it from
    // kept_private.
    return std::unique_ptr<NewFile>(std::make_unique<Win32NewFile>(h, holds_own_list(h)));
}

} // namespace tarvik::platform
