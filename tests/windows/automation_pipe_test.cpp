// The automation pipe of test builds: made only as the first instance of its name, and open
// to this program's own account and Administrators alone.
#ifdef TARVIK_AUTOMATION
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"
#include "shell/win32/automation_pipe.hpp"
#include "windows/win_support.hpp"

using namespace tarvik;
using tarvik::platform::Handle;

namespace {

// The process id keeps two runs of the tests at the same time from meeting on one pipe name. The
// second test adds a suffix, so the tests do not share a name either.
std::wstring test_pipe_name() {
    return L"\\\\.\\pipe\\tarvik-test-automation-" + std::to_wstring(GetCurrentProcessId());
}

// The buffer starts at the largest size a SID can have. CreateWellKnownSid then writes the real
// length into `size`, and the vector is cut to it: the Administrators SID, with two
// sub-authorities, ends at 8 + 2 * 4 = 16 bytes.
std::vector<BYTE> sid_of(WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    CreateWellKnownSid(type, nullptr, sid.data(), &size);
    sid.resize(size);
    return sid;
}

// A plain user's token made from this process's own: the user's SID and Administrators only
// deny-only, no privileges; what stays is Everyone, Users, Authenticated Users and the like.
Handle plain_user_token() {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
        return Handle();
    }
    Handle own_token(own);
    DWORD size = 0;
    // This first call has no buffer and is expected to fail; it is made only for the length it
    // leaves in `size`. A length still zero below means that even this query gave nothing.
    GetTokenInformation(own, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(own, TokenUser, user.data(), size, &size)) {
        return Handle();
    }
    auto admins = sid_of(WinBuiltinAdministratorsSid);
    // The user's SID is a pointer into the `user` buffer, so both vectors must outlive the
    // CreateRestrictedToken call. A deny-only SID still matches entries that deny, but no longer
    // those that allow.
    SID_AND_ATTRIBUTES deny_only[2] = {
        {reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, 0},
        {admins.data(), 0},
    };
    HANDLE restricted = nullptr;
    if (!CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 2, deny_only, 0, nullptr, 0, nullptr,
                               &restricted)) {
        return Handle();
    }
    Handle restricted_token(restricted);
    HANDLE impersonation = nullptr;
    // AccessCheck takes only impersonation tokens, while a token restricted from the process's
    // primary token is itself primary, hence the duplicate.
    if (!DuplicateToken(restricted, SecurityImpersonation, &impersonation)) {
        return Handle();
    }
    return Handle(impersonation);
}

// The unrestricted counterpart, duplicated for the same AccessCheck rule. If either call fails,
// `impersonation` stays null and the test's own assertion stops it.
Handle own_token() {
    HANDLE own = nullptr;
    HANDLE impersonation = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own)) {
        DuplicateToken(own, SecurityImpersonation, &impersonation);
        CloseHandle(own);
    }
    return Handle(impersonation);
}

// Whether `token` may open the object for reading and writing under the descriptor.
std::optional<bool> may_open(HANDLE token, PSECURITY_DESCRIPTOR sd) {
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    // Two results come back: the return value says whether the check ran, `allowed` what it
    // decided. Read and write must both be granted for true. An empty optional equals neither true
    // nor false, so a failed check fails either expectation.
    if (!AccessCheck(sd, token, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &mapping, &privileges,
                     &privileges_size, &granted, &allowed)) {
        return std::nullopt;
    }
    return allowed != FALSE;
}

} // namespace

TEST(WindowsAutomationPipe, OpensToTheOwnAccountAndAdministratorsOnly) {
    const std::wstring name = test_pipe_name();
    Handle pipe(win32::make_automation_pipe(name.c_str()));
    ASSERT_TRUE(pipe.valid()) << platform::last_error_text();

    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    // Owner and group are asked for as well because AccessCheck rejects a descriptor without them.
    // `dacl` points into `sd`, so only `sd` is freed.
    ASSERT_EQ(GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION |
                                  GROUP_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string stored = platform::narrow(text);
    LocalFree(text);
    platform::PrivateSecurity expected(
        platform::PrivateSecurity::Kind::CurrentUserAndAdministrators);
    EXPECT_EQ(stored, expected.sddl());
    // The literal text catches a change in PrivateSecurity itself, which the comparison above
    // would miss if the pipe and the expected list changed together.
    EXPECT_EQ(stored, "D:P(A;;FA;;;" + platform::current_user_sid() + ")(A;;FA;;;BA)");

    Handle own = own_token();
    Handle plain = plain_user_token();
    ASSERT_TRUE(own.valid() && plain.valid()) << platform::last_error_text();
    EXPECT_EQ(may_open(own.get(), sd), true);
    // The answer is kept so that `sd` can be freed before GTEST_SKIP, which leaves the test. Only
    // a granted access under Wine is skipped; a check that failed still reaches the expectation.
    const auto plain_may = may_open(plain.get(), sd);
    LocalFree(sd);
    if (plain_may == true && tarvik::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine's access check still grants a SID the token holds deny-only, so "
                        "the token cannot stand for another account here; the list itself was "
                        "checked above";
    }
    EXPECT_EQ(plain_may, false) << "another account may open the pipe";
}

TEST(WindowsAutomationPipe, IsNotMadeWhenAnotherProgramMadeThePipeFirst) {
    const std::wstring name = test_pipe_name() + L"-taken";
    // Someone else's instance, open to all and allowing more instances.
    Handle squatter(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(squatter.valid()) << platform::last_error_text();
    Handle pipe(win32::make_automation_pipe(name.c_str()));
    if (pipe.valid() && tarvik::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine makes a further instance even with FILE_FLAG_FIRST_PIPE_INSTANCE";
    }
    EXPECT_FALSE(pipe.valid()) << "a second instance was made beside another program's pipe";
    squatter = Handle();
    // Once that pipe is gone, the program's own is made, and only once.
    Handle first(win32::make_automation_pipe(name.c_str()));
    EXPECT_TRUE(first.valid()) << platform::last_error_text();
    // `first` is still open at this point, and that is what must make this call fail; closing it
    // earlier would free the name.
    Handle second(win32::make_automation_pipe(name.c_str()));
    EXPECT_FALSE(second.valid());
}
#endif
