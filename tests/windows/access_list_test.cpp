// The access lists the program builds, read back as SDDL, and checked against the kind of
// token initdb and pg_ctl run under: they restart themselves with a restricted token in which
// the Administrators group is deny-only, so a file they must read has to name the user's own
// SID. Wine stores no lists on files, but it builds and reads back security descriptors and
// runs the access check on them, so these tests run in full there too.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <vector>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "platform/platform.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"

using namespace tarvik;
using namespace tarvik::platform;

namespace {

using Kind = PrivateSecurity::Kind;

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

// This process's token with the Administrators group made deny-only, as PostgreSQL's tools
// make it for themselves, ready for AccessCheck (an impersonation token).
class RestrictedToken {
  public:
    RestrictedToken() {
        HANDLE own = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
            return;
        }
        BYTE admins[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof admins;
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
        SID_AND_ATTRIBUTES deny_only[1] = {{admins, 0}};
        HANDLE restricted = nullptr;
        if (CreateRestrictedToken(own, 0, 1, deny_only, 0, nullptr, 0, nullptr, &restricted)) {
            DuplicateToken(restricted, SecurityImpersonation, &token_);
            CloseHandle(restricted);
        }
        HANDLE plain = nullptr;
        if (DuplicateToken(own, SecurityImpersonation, &plain)) {
            plain_ = plain;
        }
        CloseHandle(own);
    }
    ~RestrictedToken() {
        if (token_ != nullptr) {
            CloseHandle(token_);
        }
        if (plain_ != nullptr) {
            CloseHandle(plain_);
        }
    }
    HANDLE restricted() const { return token_; }
    HANDLE unrestricted() const { return plain_; }

  private:
    HANDLE token_ = nullptr;
    HANDLE plain_ = nullptr;
};

// Whether `token` may read a file whose access list is `dacl_sddl`. Nothing when the check
// itself fails.
std::optional<bool> may_read(HANDLE token, const std::string& dacl_sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring text = widen("O:SYG:SY" + dacl_sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        return std::nullopt;
    }
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    const BOOL checked = AccessCheck(sd, token, FILE_GENERIC_READ, &mapping, &privileges,
                                     &privileges_size, &granted, &allowed);
    LocalFree(sd);
    if (!checked) {
        return std::nullopt;
    }
    return allowed != FALSE;
}

// Another local account without administrator rights, made from this process's token: its
// user and the Administrators group deny-only, so only groups such as Everyone, Users and
// Authenticated Users are left to grant it anything.
class PlainUserToken {
  public:
    PlainUserToken() {
        HANDLE own = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
            return;
        }
        DWORD size = 0;
        GetTokenInformation(own, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> user(size);
        BYTE admins[SECURITY_MAX_SID_SIZE];
        DWORD admins_size = sizeof admins;
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size);
        if (size != 0 && GetTokenInformation(own, TokenUser, user.data(), size, &size)) {
            SID_AND_ATTRIBUTES deny_only[2] = {
                {reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, 0}, {admins, 0}};
            HANDLE restricted = nullptr;
            if (CreateRestrictedToken(own, 0, 2, deny_only, 0, nullptr, 0, nullptr, &restricted)) {
                DuplicateToken(restricted, SecurityImpersonation, &token_);
                CloseHandle(restricted);
            }
        }
        CloseHandle(own);
    }
    ~PlainUserToken() {
        if (token_ != nullptr) {
            CloseHandle(token_);
        }
    }
    HANDLE get() const { return token_; }

  private:
    HANDLE token_ = nullptr;
};

// Whether `token` is granted `wanted` on an object whose access list is `dacl_sddl`.
std::optional<bool> may(HANDLE token, const std::string& dacl_sddl, DWORD wanted) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring text = widen("O:SYG:SY" + dacl_sddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        return std::nullopt;
    }
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    const BOOL checked =
        AccessCheck(sd, token, wanted, &mapping, &privileges, &privileges_size, &granted, &allowed);
    LocalFree(sd);
    if (!checked) {
        return std::nullopt;
    }
    return allowed != FALSE;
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
    RestrictedToken tokens;
    ASSERT_NE(tokens.restricted(), nullptr) << last_error_text();
    ASSERT_NE(tokens.unrestricted(), nullptr) << last_error_text();
    PrivateSecurity settings(Kind::SystemAndAdministrators);
    PrivateSecurity password_file(Kind::CurrentUserFile);
    PrivateSecurity private_folder(Kind::CurrentUserFolder);

    // The program itself (elevated: Administrators enabled) reads all of them.
    EXPECT_EQ(may_read(tokens.unrestricted(), settings.sddl()), true);
    EXPECT_EQ(may_read(tokens.unrestricted(), password_file.sddl()), true);
    EXPECT_EQ(may_read(tokens.unrestricted(), private_folder.sddl()), true);

    // initdb's and pg_ctl's own token reaches the files named for the user.
    EXPECT_EQ(may_read(tokens.restricted(), password_file.sddl()), true);
    EXPECT_EQ(may_read(tokens.restricted(), private_folder.sddl()), true);
    // A list for SYSTEM and Administrators alone shuts it out: the fault this guards against.
    if (!is_deny_only_admin(tokens.restricted())) {
        GTEST_SKIP() << "this system does not make Administrators deny-only in a restricted "
                        "token";
    }
    EXPECT_EQ(may_read(tokens.restricted(), settings.sddl()), false);
}

TEST(WindowsAccessLists, FilesWrittenForTheToolsCarryTheUsersList) {
    tarvik::testing::TempDir dir;
    const auto pwfile = dir / "pwfile";
    ASSERT_TRUE(write_file(pwfile, "secret\n", FileAccess::CurrentUser));
    ASSERT_TRUE(write_file(pwfile, "other\n", FileAccess::CurrentUser)); // replaced in place
    EXPECT_EQ(tarvik::testing::read_file(pwfile), "other\n");
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(pwfile.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string stored = narrow(text);
    LocalFree(text);
    LocalFree(sd);
    PrivateSecurity expected(Kind::CurrentUserFile);
    if (stored != expected.sddl() &&
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine keeps no access lists for files; it said " << stored;
    }
    EXPECT_EQ(stored, expected.sddl());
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
    PlainUserToken plain;
    ASSERT_NE(plain.get(), nullptr) << last_error_text();
    RestrictedToken tools;
    ASSERT_NE(tools.restricted(), nullptr) << last_error_text();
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
        EXPECT_EQ(may(tools.unrestricted(), security.sddl(), FILE_ALL_ACCESS), true);
    }
    // initdb's, pg_ctl's and the one-off server's token works in the data folder.
    PrivateSecurity data(Kind::ServerFolder);
    EXPECT_EQ(may(tools.restricted(), data.sddl(), FILE_ALL_ACCESS), true);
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
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string stored = narrow(text);
    LocalFree(text);
    LocalFree(sd);
    PrivateSecurity expected(Kind::ProgramFolder);
    if (stored != expected.sddl() &&
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine keeps no access lists for files; it said " << stored;
    }
    EXPECT_EQ(stored, expected.sddl());
}
