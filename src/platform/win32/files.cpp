/*
 * Creates, replaces, flushes and renames files, makes a temporary folder, and finds the real path
 * of a folder, through the Win32 file calls. Both writers pick an access list from FileAccess,
 * open the file with it and pass the handle to write_all. write_file replaces content in place,
 * while write_new_file deletes the old file first and flushes the new one to disk. A Handle closes
 * the file on every return path, and failures carry the system's error text, which has to be taken
 * before another call changes the last error.
 */
#include <windows.h>

#include <aclapi.h>

#include "platform/platform.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"

namespace tarvik::platform {
namespace {

// Others may read, write, rename or delete the file while a handle opened with this is held.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes from the handle's current position until everything is out, moving on by what WriteFile
// reports as written. Empty content makes no call and succeeds.
Status write_all(HANDLE file, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile counts in a 32-bit DWORD, so a larger size would be cut by the cast. Steps of
        // at most 1 GiB avoid that: 2.5 GiB goes out as 1, 1 and 0.5.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
            return fail(last_error_text());
        }
        done += written;
    }
    return {};
}

class Win32AppendFile : public AppendFile {
  public:
    explicit Win32AppendFile(HANDLE file) : file_(file) {}
    // One WriteFile per record: with append-only access each write lands whole at the end.
    void append(const std::string& bytes) override {
        DWORD written = 0;
        WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }

  private:
    Handle file_;
};

} // namespace

std::unique_ptr<AppendFile> open_append_shared(const fs::path& path) {
    // FILE_APPEND_DATA without the general write right makes the system put each write at the end
    // of the file, wherever other writers have moved it. OPEN_ALWAYS keeps existing content and
    // creates a missing file.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return std::make_unique<Win32AppendFile>(h);
}

// Replaces the content of a file, or creates it. Inherited leaves the access list to the folder,
// or to the file already there; the other kinds set a list of their own before any new content is
// written.
Status write_file(const fs::path& path, const std::string& content, FileAccess access) {
    if (access == FileAccess::Inherited) {
        Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            return fail(last_error_text());
        }
        return write_all(file.get(), content);
    }
    // A new file gets the access list as it is created; an existing one gets it before its
    // old content is replaced.
    PrivateSecurity security(access == FileAccess::ProgramOnly
                                 ? PrivateSecurity::Kind::SystemAndAdministrators
                                 : PrivateSecurity::Kind::CurrentUserFile);
    if (!security.valid()) {
        return fail(last_error_text());
    }
    // OPEN_ALWAYS leaves the old content alone until the list is set, where CREATE_ALWAYS would
    // empty the file at once. The security attributes count only when the file is created, so an
    // existing file needs SetSecurityInfo below, and that needs WRITE_DAC.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ,
                            security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return fail(last_error_text());
    }
    // The protected flag keeps the folder's inheritable entries out of the list. The call returns
    // its error code directly, so the text is made from rc and not from the last error.
    DWORD rc = SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, security.dacl(), nullptr);
    if (rc != ERROR_SUCCESS) {
        return fail(os_error_text(static_cast<int>(rc)));
    }
    // The file pointer is still at 0, so this empties the file. Without it, 40 new bytes over 100
    // old ones would leave 60 old bytes behind them.
    if (!SetEndOfFile(file.get())) {
        return fail(last_error_text());
    }
    return write_all(file.get(), content);
}

// Changes nothing on Windows and reports success.
Status give_owner_of(const fs::path&, const fs::path&) {
    return {};
}

// Opens the file anew only to flush it. FlushFileBuffers needs write access, and OPEN_EXISTING
// makes a missing file a failure where another mode would create an empty one.
Status flush_file(const fs::path& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return fail(last_error_text());
    }
    if (!FlushFileBuffers(file.get())) {
        return fail(last_error_text());
    }
    return {};
}

Status write_new_file(const fs::path& path, const std::string& content, FileAccess access,
                      const fs::path& /*like*/) {
    // A file that is not there is fine; any other failure, such as a missing folder, ends the call
    // before anything is created.
    if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return fail(last_error_text());
    }
    // The access list is given at creation, so a private file is never readable by others,
    // not even for a moment; an Inherited one gets its folder's list.
    const bool private_file = access != FileAccess::Inherited;
    PrivateSecurity security(access == FileAccess::ProgramOnly
                                 ? PrivateSecurity::Kind::SystemAndAdministrators
                                 : PrivateSecurity::Kind::CurrentUserFile);
    // For Inherited the list is built but not used, so its validity matters only for a private
    // file.
    if (private_file && !security.valid()) {
        return fail(last_error_text());
    }
    // CREATE_NEW fails if the name has been taken again since the delete, so the list passed here
    // is the one the file gets. Share mode 0 keeps others from opening it until it is complete.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0,
                            private_file ? security.attributes() : nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return fail(last_error_text());
    }
    Status done = write_all(file.get(), content);
    if (done && !FlushFileBuffers(file.get())) {
        done = fail(last_error_text());
    }
    if (!done) {
        // The handle shares nothing, not even deletion, so it must be closed before the
        // half-written file can be deleted. The error text is already in done, so these calls
        // cannot change it.
        CloseHandle(file.release());
        DeleteFileW(path.c_str());
    }
    return done;
}

// Returns once the move is on disk. Copying is not allowed for, so a move to another volume fails.
Status rename_replacing(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(last_error_text());
    }
    return {};
}

// Nothing is done here; rename_replacing asks for write-through itself.
Status flush_folder(const fs::path& /*folder*/) {
    return {};
}

Result<fs::path> make_private_temp_dir() {
    wchar_t base[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, base);
    // 0 means failure; a value beyond the buffer is the size that would have been needed, and base
    // then holds no path.
    if (n == 0 || n > MAX_PATH + 1) {
        return fail(last_error_text());
    }
    PrivateSecurity security(PrivateSecurity::Kind::CurrentUserFolder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto random = secure_random_16();
        if (!random) {
            return fail(random.error());
        }
        wchar_t name[32];
        swprintf(name, 32, L"tarvik-%02x%02x%02x%02x%02x%02x", (*random)[0], (*random)[1],
                 (*random)[2], (*random)[3], (*random)[4], (*random)[5]);
        fs::path folder = fs::path(base) / name;
        // CreateDirectoryW fails on an existing name, so a folder returned from here was made by
        // this call. Only a taken name is worth another random one; other errors would come again.
        if (CreateDirectoryW(folder.c_str(), security.attributes())) {
            return folder;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return fail(last_error_text());
        }
    }
    return fail(os_error_text(ERROR_ALREADY_EXISTS));
}

} // namespace tarvik::platform

namespace tarvik::platform {

// Gives nullopt when the folder cannot be opened or its path cannot be read. Access 0 is enough to
// ask for the path, and a directory opens only with FILE_FLAG_BACKUP_SEMANTICS.
std::optional<fs::path> resolve_folder(const fs::path& folder) {
    // The final path of an open handle is the volume's own spelling: a mapped or substituted
    // drive gives the folder behind it.
    Handle h(CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) {
        return std::nullopt;
    }
    std::wstring buffer(512, L'\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h.get(), buffer.data(),
                                            static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
        if (n == 0) {
            return std::nullopt;
        }
        // On success n leaves out the terminator and is below the buffer size; otherwise it is the
        // size needed. A path of 600 characters gives 601 first, then 600 in a buffer of 602.
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n + 1);
    }
    // Drop the extended-length prefix: \\?\C:\x is C:\x, \\?\UNC\server\share is \\server\share.
    if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        buffer = L"\\\\" + buffer.substr(8);
    } else if (buffer.rfind(L"\\\\?\\", 0) == 0) {
        buffer = buffer.substr(4);
    }
    return fs::path(buffer);
}

} // namespace tarvik::platform
