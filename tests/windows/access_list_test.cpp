// The access lists the program builds, read back as SDDL, and checked against the kind of
// token initdb and pg_ctl run under: they restart themselves with a restricted token in which
// the Administrators group is deny-only, so a file they must read has to name the user's own
// SID. Wine stores no lists on files, but it builds and reads back security descriptors and
// runs the access check on them, so these tests run in full there too.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "platform/platform.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"
#include "windows/win_support.hpp"

using namespace tarvik;
using namespace tarvik::platform;

namespace {

using Kind = PrivateSecurity::Kind;
using tarvik::testing::DenyOnly;
using tarvik::testing::own_token;
using tarvik::testing::restricted_token;

// An SDDL text as the system writes it back (a SID it has an alias for comes back as the
// alias, for example "LA" for the built-in administrator's own account).
std::string normalized(const std::string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr)) {
        return "unreadable: " + sddl;
    }
    wchar_t* text = nullptr;
    std::string out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = narrow(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

// Whether `token` is granted `wanted` on an object whose access list is `dacl_sddl`. Nothing
// when the check itself fails.
std::optional<bool> may(HANDLE token, const std::string& dacl_sddl, DWORD wanted) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring text = widen("O:SYG:SY" + dacl_sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        return std::nullopt;
    }
    const auto allowed = tarvik::testing::may_access(token, sd, wanted);
    LocalFree(sd);
    return allowed;
}

// The access list stored on a file or folder, as SDDL; nothing when it cannot be read.
std::optional<std::string> stored_list(const std::filesystem::path& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    wchar_t* text = nullptr;
    const BOOL converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    LocalFree(sd);
    if (!converted) {
        return std::nullopt;
    }
    std::string stored = narrow(text);
    LocalFree(text);
    return stored;
}

bool is_deny_only_admin(HANDLE token) {
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
    BOOL member = TRUE;
    return CheckTokenMembership(token, admins, &member) && !member;
}

} // namespace

TEST(WindowsAccessLists, EachKindGrantsExactlyItsAccountsAsSddl) {
    const std::string user = current_user_sid();
    ASSERT_TRUE(starts_with(user, "S-1-5-")) << user;
    struct Case {
        Kind kind;
        std::string sddl;
    };
    const Case cases[] = {
        // the settings file: only the elevated program reads it
        {Kind::SystemAndAdministrators, "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
        // initdb's password file: the user's own SID, nothing inherited, nobody else
        {Kind::CurrentUserFile, "D:P(A;;FA;;;" + user + ")"},
        // the tool runner's private folder: the same, inherited by its files
        {Kind::CurrentUserFolder, "D:P(A;OICI;FA;;;" + user + ")"},
    };
    for (const auto& c : cases) {
        PrivateSecurity security(c.kind);
        ASSERT_TRUE(security.valid()) << c.sddl;
        EXPECT_EQ(security.sddl(), normalized(c.sddl));
    }
    EXPECT_EQ(folder_grant_account(), "*" + user);
}

TEST(WindowsAccessLists, TheRestrictedTokenOfInitdbReadsThePasswordFileButNotTheSettings) {
    // initdb's and pg_ctl's token, and the program's own.
    const Handle tools = restricted_token(DenyOnly::Administrators);
    ASSERT_TRUE(tools.valid()) << last_error_text();
    const Handle own = own_token();
    ASSERT_TRUE(own.valid()) << last_error_text();
    PrivateSecurity settings(Kind::SystemAndAdministrators);
    PrivateSecurity password_file(Kind::CurrentUserFile);
    PrivateSecurity private_folder(Kind::CurrentUserFolder);

    // The program itself (elevated: Administrators enabled) reads all of them.
    EXPECT_EQ(may(own.get(), settings.sddl(), FILE_GENERIC_READ), true);
    EXPECT_EQ(may(own.get(), password_file.sddl(), FILE_GENERIC_READ), true);
    EXPECT_EQ(may(own.get(), private_folder.sddl(), FILE_GENERIC_READ), true);

    // initdb's and pg_ctl's own token reaches the files named for the user.
    EXPECT_EQ(may(tools.get(), password_file.sddl(), FILE_GENERIC_READ), true);
    EXPECT_EQ(may(tools.get(), private_folder.sddl(), FILE_GENERIC_READ), true);
    // A list for SYSTEM and Administrators alone shuts it out: the fault this guards against.
    if (!is_deny_only_admin(tools.get())) {
        GTEST_SKIP() << "this system does not make Administrators deny-only in a restricted "
                        "token";
    }
    EXPECT_EQ(may(tools.get(), settings.sddl(), FILE_GENERIC_READ), false);
}

TEST(WindowsAccessLists, FilesWrittenForTheToolsCarryTheUsersList) {
    tarvik::testing::TempDir dir;
    const auto pwfile = dir / "pwfile";
    ASSERT_TRUE(write_file(pwfile, "secret\n", FileAccess::CurrentUser));
    ASSERT_TRUE(write_file(pwfile, "other\n", FileAccess::CurrentUser)); // replaced in place
    EXPECT_EQ(tarvik::testing::read_file(pwfile), "other\n");
    const auto stored = stored_list(pwfile);
    ASSERT_TRUE(stored) << last_error_text();
    PrivateSecurity expected(Kind::CurrentUserFile);
    if (*stored != expected.sddl() && tarvik::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine keeps no access lists for files; it said " << *stored;
    }
    EXPECT_EQ(*stored, expected.sddl());
}

TEST(WindowsAccessLists, TheProgramsFoldersAndDumpsAreClosedToAPlainUser) {
    const std::string user = current_user_sid();
    struct Case {
        Kind kind;
        std::string sddl;
    };
    const Case cases[] = {
        // the application folder
        {Kind::ProgramFolder, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
        // the backup folders, and each dump: also their owner, for a share's own accounts
        {Kind::BackupFolder, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)"},
        {Kind::BackupFile, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)"},
        // the data folder: also the user's own SID, which initdb and pg_ctl keep
        {Kind::ServerFolder, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + ")"},
    };
    // Another local account without administrator rights.
    const Handle plain = restricted_token(DenyOnly::UserAndAdministrators);
    ASSERT_TRUE(plain.valid()) << last_error_text();
    const Handle tools = restricted_token(DenyOnly::Administrators);
    ASSERT_TRUE(tools.valid()) << last_error_text();
    const Handle own = own_token();
    ASSERT_TRUE(own.valid()) << last_error_text();
    // What ProgramData hands down, for comparison: there a plain user reads every file and
    // makes files in every folder. The check itself tells them apart.
    const std::string handed_down =
        "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)";
    EXPECT_EQ(may(plain.get(), handed_down, FILE_GENERIC_READ), true);
    EXPECT_EQ(may(plain.get(), handed_down, FILE_ADD_FILE), true);
    const bool still_the_user =
        may(plain.get(), "D:P(A;;FA;;;" + user + ")", FILE_GENERIC_READ) != false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        PrivateSecurity security(c.kind);
        ASSERT_TRUE(security.valid());
        EXPECT_EQ(security.sddl(), normalized(c.sddl));
        // Wine does not make a token's own user deny-only: there the plain token is still
        // this user, whom the data folder's list names.
        if (c.kind != Kind::ServerFolder || !still_the_user) {
            EXPECT_EQ(may(plain.get(), security.sddl(), FILE_GENERIC_READ), false);
            EXPECT_EQ(may(plain.get(), security.sddl(), FILE_ADD_FILE), false);
            EXPECT_EQ(may(plain.get(), security.sddl(), WRITE_DAC), false);
        }
        // The elevated program itself keeps full control.
        EXPECT_EQ(may(own.get(), security.sddl(), FILE_ALL_ACCESS), true);
    }
    // initdb's, pg_ctl's and the one-off server's token works in the data folder.
    PrivateSecurity data(Kind::ServerFolder);
    EXPECT_EQ(may(tools.get(), data.sddl(), FILE_ALL_ACCESS), true);
}

TEST(WindowsAccessLists, AFolderMadeForTheProgramCarriesItsListFromTheStart) {
    tarvik::testing::TempDir dir;
    const auto folder = dir / "pos-db";
    ASSERT_TRUE(make_folder(folder, FolderAccess::Server));
    EXPECT_FALSE(make_folder(folder, FolderAccess::Server)); // it exists
    auto look = look_at_folder(folder);
    EXPECT_TRUE(look.exists);
    EXPECT_FALSE(look.link);
    EXPECT_FALSE(look.foreign) << look.owner;
    EXPECT_FALSE(look_at_folder(dir / "missing").exists);
    ASSERT_TRUE(make_folder_private(folder, FolderAccess::ProgramOnly));
    const auto stored = stored_list(folder);
    ASSERT_TRUE(stored) << last_error_text();
    PrivateSecurity expected(Kind::ProgramFolder);
    if (*stored != expected.sddl() && tarvik::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine keeps no access lists for files; it said " << *stored;
    }
    EXPECT_EQ(*stored, expected.sddl());
}
