// Who may change what the database service runs: the verdict read from an access list is
// checked against the system's own access check with a plain user's token (this test's token
// with Administrators deny-only and no privileges, as a person without administrator rights
// holds it), for the lists the program's folder gets in the usual places.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>

#include "base/text.hpp"
#include "common/test_support.hpp"
#include "core/server/service_files.hpp"
#include "platform/platform.hpp"
#include "platform/win32/change_rights.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"
#include "windows/win_support.hpp"

using namespace tarvik;
using tarvik::platform::Handle;

namespace {

// The change rights the token gets under the descriptor; nothing when the check fails.
std::optional<ACCESS_MASK> change_rights_granted(HANDLE token, PSECURITY_DESCRIPTOR sd) {
    const auto granted = tarvik::testing::granted_access(token, sd, MAXIMUM_ALLOWED);
    if (!granted) {
        return std::nullopt;
    }
    return *granted & platform::kChangeRights;
}

} // namespace

TEST(WindowsServiceFiles, OnlyListsThatShutOutPlainUsersAreTakenAsProtected) {
    Handle plain = tarvik::testing::restricted_token(tarvik::testing::DenyOnly::Administrators,
                                                     DISABLE_MAX_PRIVILEGE);
    ASSERT_TRUE(plain.valid()) << platform::last_error_text();
    const std::string user = platform::current_user_sid();
    ASSERT_FALSE(user.empty());
    const std::string installer = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    const std::string cashier = "S-1-5-21-1111111111-2222222222-3333333333-1001";
    struct Case {
        const char* place;
        std::string owner;
        std::string dacl; // without a list: a drive that keeps none (FAT)
        bool protected_;
        // Whether a plain user's token stands for the accounts named: it holds Users,
        // Authenticated Users and Everyone, but neither another person's own SID nor (made
        // from this program's token) anything that tells it from this program's own user.
        bool token_check = true;
    };
    const Case cases[] = {
        // A folder made in C:\Program Files: Users may read and run, nothing more.
        {"Program Files", "BA",
         "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + installer +
             ")(A;;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)(A;OICIIO;GR;;;BU)",
         true},
        // A system folder, owned by TrustedInstaller.
        {"System32", installer, "D:PAI(A;;FA;;;" + installer + ")(A;;0x1200a9;;;SY)", true},
        // A folder made at a drive's root: Authenticated Users may modify it.
        {"C:\\Kasse", "BA",
         "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)", false},
        // Users may only add files: enough to plant a DLL beside pg_ctl.exe.
        {"add files only", "BA", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200ab;;;BU)", false},
        // Users may delete what the folder holds.
        {"delete inside", "BA", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200e9;;;BU)", false},
        // Everyone may change the access list.
        {"list for everyone", "BA", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)(A;;WD;;;WD)",
         false},
        // A full-control entry for Users that only what is made inside inherits.
        {"inherit-only entry", "BA", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", true},
        // Unpacked in the own Downloads of the administrator who runs the program.
        {"own Downloads", user, "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;" + user + ")", true,
         false},
        // Unpacked in the Downloads of another account (the cashier's), then started with an
        // administrator's rights: the cashier owns it and may change it.
        {"another account's Downloads", cashier,
         "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;" + cashier + ")", false, false},
        // Owned by another account although the list names administrators only: an owner may
        // always rewrite the list.
        {"owned by another account", cashier, "D:P(A;;FA;;;SY)(A;;FA;;;BA)", false, false},
        // Full control for another account.
        {"another account's entry", "BA",
         "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;" + cashier + ")", false, false},
    };
    for (const auto& c : cases) {
        // The access check needs a group; it plays no part here.
        const std::string sddl = "O:" + c.owner + "G:SY" + c.dacl;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            platform::widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
            << c.place;
        const auto who = platform::who_else_may_change(sd);
        const auto granted = change_rights_granted(plain.get(), sd);
        LocalFree(sd);
        EXPECT_EQ(!who.has_value(), c.protected_) << c.place << ": " << who.value_or("nobody");
        if (c.token_check) {
            // The system's own check with a plain user's token agrees.
            ASSERT_TRUE(granted) << c.place << ": " << platform::last_error_text();
            EXPECT_EQ(*granted == 0, c.protected_)
                << c.place << std::hex << ": granted 0x" << *granted;
        }
    }
    // Without an access list (a drive that keeps none) everyone may change everything.
    SECURITY_DESCRIPTOR open{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    EXPECT_EQ(platform::who_else_may_change(&open), "Everyone");
}

TEST(WindowsServiceFiles, TheInstallNamesWhoMayChangeThePgsqlFolderAndWhereToCopyIt) {
    tarvik::testing::TempDir app;
    std::filesystem::create_directories(app / "pgsql" / "bin");
    tarvik::testing::write_text(app / "pgsql" / "bin" / "pg_ctl.exe", "MZ");
    // The folder of the test's own account, open to nobody else: the install goes on.
    EXPECT_TRUE(refuse_replaceable_service_files(app / "pgsql"));
    if (tarvik::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine keeps no access lists on files, so none can be given to the "
                        "folder; the verdict on lists is checked above";
    }
    // Users may change the program's folder: refused, naming them and the folder.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", SDDL_REVISION_1, &sd,
        nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::wstring folder = app.path().native();
    ASSERT_EQ(SetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(sd);
    auto refused = refuse_replaceable_service_files(app / "pgsql");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(starts_with(refused.error(), path_text(app.path()) + " can be changed by "))
        << refused.error();
    EXPECT_NE(refused.error().find("Users"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("Program Files"), std::string::npos) << refused.error();
}
