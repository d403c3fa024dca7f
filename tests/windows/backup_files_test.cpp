// The backup folders' files and trees on Windows: a junction the test makes (where the system
// lets it) is removed as itself, never entered or written through; a new file is made
// exclusively with its own protected list.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/folders/far_file_copy.hpp"
#include "platform/platform.hpp"
#include "platform/win32/handle.hpp"
#include "windows/win_support.hpp"

using namespace tarvik;
using namespace tarvik::testing;

namespace {

// The mount point form of the reparse data (ntifs.h's REPARSE_DATA_BUFFER, which MinGW's
// headers leave out).
struct MountPointData {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    wchar_t names[1];
};

// Makes `link` a junction to `target`; the system's words when it cannot.
std::optional<std::string> make_junction(const fs::path& link, const fs::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        return platform::last_error_text();
    }
    platform::Handle h(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
    if (!h.valid()) {
        return platform::last_error_text();
    }
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    const std::size_t names_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<BYTE> buffer(offsetof(MountPointData, names) + names_bytes);
    auto* data = reinterpret_cast<MountPointData*>(buffer.data());
    data->tag = IO_REPARSE_TAG_MOUNT_POINT;
    data->data_length = static_cast<WORD>(buffer.size() - 8);
    data->substitute_offset = 0;
    data->substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    data->print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
    data->print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
    std::memcpy(data->names, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(data->names + substitute.size() + 1, print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    if (!DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                         static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr)) {
        std::string why = platform::last_error_text();
        RemoveDirectoryW(link.c_str());
        return why;
    }
    DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        RemoveDirectoryW(link.c_str());
        return std::string("the folder took the reparse data but does not show it");
    }
    return std::nullopt;
}

// A junction planted inside a base backup, pointing at the data folder: the pruning's removal
// takes the junction and leaves the database; a far file is never made through it.
TEST(BackupFiles, AJunctionIsRemovedAsItselfAndNeverWrittenThrough) {
    TempDir dir;
    const fs::path data = dir / "pos-db";
    fs::create_directories(data / "base");
    write_text(data / "PG_VERSION", "15\n");
    const fs::path base = dir / "far" / "base-20000101T000000Z";
    fs::create_directories(base);
    write_text(base / "backup_label", "label");
    if (auto refused = make_junction(base / "x", data)) {
        GTEST_SKIP() << "this system does not let the test make a junction ("
                     << (running_under_wine() ? "Wine: " : "") << *refused
                     << "); the walk's unit test hands it one instead";
    }
    EXPECT_TRUE(platform::look_at_folder(base / "x").link);
    auto through = platform::refuse_links_below(dir / "far", base / "x");
    ASSERT_FALSE(through);
    EXPECT_NE(through.error().find("is a link to another place"), std::string::npos);
    EXPECT_FALSE(platform::create_new_file(base / "x", platform::FolderAccess::Backups));

    ASSERT_TRUE(platform::remove_tree(base));
    EXPECT_FALSE(fs::exists(base));
    EXPECT_EQ(read_file(data / "PG_VERSION"), "15\n");
    EXPECT_TRUE(fs::is_directory(data / "base"));
}

// Made new or not at all, with the protected list of SYSTEM, Administrators and its owner.
TEST(BackupFiles, ANewFileIsMadeExclusivelyWithItsOwnList) {
    TempDir dir;
    const fs::path part = dir / "pos-20270101T020000Z.dump.part";
    auto file = platform::create_new_file(part, platform::FolderAccess::Backups);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE((*file)->write("PGDMP"));
    ASSERT_TRUE((*file)->finish());
    const bool kept = (*file)->kept_private();
    file->reset();
    EXPECT_EQ(read_file(part), "PGDMP");
    EXPECT_FALSE(platform::create_new_file(part, platform::FolderAccess::Backups));

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring name = part.native();
    ASSERT_EQ(GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    const bool protected_list = dacl != nullptr && (control & SE_DACL_PROTECTED) != 0;
    const DWORD entries = dacl != nullptr ? dacl->AceCount : 0;
    LocalFree(sd);

    // A far copy written there says whether the folder kept the list, for the card's note.
    const fs::path share = dir / "share";
    fs::create_directories(share);
    auto writer = open_file_writer(share / "copy.part", share);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE((*writer)->finish());
    writer->reset();
    EXPECT_EQ(open_backup_folder(), kept ? std::nullopt : std::optional<fs::path>(share));
    if (running_under_wine() && !protected_list) {
        // Wine keeps no access lists for files (it makes one up from the file mode): the
        // very case of a share without them.
        EXPECT_FALSE(kept);
        GTEST_SKIP() << "Wine keeps no access lists for files";
    }
    EXPECT_TRUE(kept);
    EXPECT_TRUE(protected_list);
    EXPECT_EQ(entries, 3u); // SYSTEM, Administrators, OWNER RIGHTS
}

} // namespace
