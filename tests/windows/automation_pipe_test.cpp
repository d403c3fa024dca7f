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
using tarvik::testing::DenyOnly;
using tarvik::testing::may_access;
using tarvik::testing::own_token;
using tarvik::testing::restricted_token;

namespace {

std::wstring test_pipe_name() {
    return L"\\\\.\\pipe\\tarvik-test-automation-" + std::to_wstring(GetCurrentProcessId());
}

} // namespace

TEST(WindowsAutomationPipe, OpensToTheOwnAccountAndAdministratorsOnly) {
    const std::wstring name = test_pipe_name();
    Handle pipe(win32::make_automation_pipe(name.c_str()));
    ASSERT_TRUE(pipe.valid()) << platform::last_error_text();

    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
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
    EXPECT_EQ(stored, "D:P(A;;FA;;;" + platform::current_user_sid() + ")(A;;FA;;;BA)");

    Handle own = own_token();
    // A plain user's token: this one with its user and Administrators deny-only and no
    // privileges; what stays is Everyone, Users, Authenticated Users and the like.
    Handle plain = restricted_token(DenyOnly::UserAndAdministrators, DISABLE_MAX_PRIVILEGE);
    ASSERT_TRUE(own.valid() && plain.valid()) << platform::last_error_text();
    const DWORD read_write = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    EXPECT_EQ(may_access(own.get(), sd, read_write), true);
    const auto plain_may = may_access(plain.get(), sd, read_write);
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
    Handle second(win32::make_automation_pipe(name.c_str()));
    EXPECT_FALSE(second.valid());
}
#endif
