// The automation pipe of test builds: made only as the first instance of its name, open to
// this program's own account and Administrators alone, and serving only a client of the
// program's own account at its own integrity level (an elevated program: elevated clients).
#ifdef TARVIK_AUTOMATION
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>
#include <vector>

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

// The process id keeps test programs running side by side apart. Within one process the callers
// add their own suffix, such as "-taken" or "-client", so one test's pipe cannot be another's
// first instance.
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
    // `dacl` points into the block that `sd` owns, so only `sd` is freed, after its last use.
    // Owner and group are read too because Windows' access check rejects a descriptor that lacks
    // them.
    ASSERT_EQ(GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION |
                                  GROUP_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t* text = nullptr;
    // Only the access list is turned into text. Owner and group would otherwise stand before "D:"
    // and break both comparisons below.
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string stored = platform::narrow(text);
    LocalFree(text);
    platform::PrivateSecurity expected(
        platform::PrivateSecurity::Kind::CurrentUserAndAdministrators);
    EXPECT_EQ(stored, expected.sddl());
    // The literal pins the list down on its own: a change in PrivateSecurity that altered the pipe
    // and `expected` alike would pass the line above but not this one.
    EXPECT_EQ(stored, "D:P(A;;FA;;;" + platform::current_user_sid() + ")(A;;FA;;;BA)");

    Handle own = own_token();
    // A plain user's token: this one with its user and Administrators deny-only and no
    // privileges; what stays is Everyone, Users, Authenticated Users and the like.
    Handle plain = restricted_token(DenyOnly::UserAndAdministrators, DISABLE_MAX_PRIVILEGE);
    ASSERT_TRUE(own.valid() && plain.valid()) << platform::last_error_text();
    const DWORD read_write = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    EXPECT_EQ(may_access(own.get(), sd, read_write), true);
    const auto plain_may = may_access(plain.get(), sd, read_write);
    // Freed before the skip, because GTEST_SKIP returns from the test at once.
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
    // `squatter` must still be open here: a pipe's name lasts as long as a handle to one of its
    // instances does.
    Handle pipe(win32::make_automation_pipe(name.c_str()));
    if (pipe.valid() && tarvik::testing::running_under_wine()) {
        GTEST_SKIP() << "Wine makes a further instance even with FILE_FLAG_FIRST_PIPE_INSTANCE";
    }
    EXPECT_FALSE(pipe.valid()) << "a second instance was made beside another program's pipe";
    squatter = Handle();
    // Once that pipe is gone, the program's own is made, and only once.
    Handle first(win32::make_automation_pipe(name.c_str()));
    EXPECT_TRUE(first.valid()) << platform::last_error_text();
    // `first` is still in scope, so the name is taken again, this time by the program's own pipe.
    Handle second(win32::make_automation_pipe(name.c_str()));
    EXPECT_FALSE(second.valid());
}
namespace {

// This process's token at the integrity level `rid`, as a token to query; invalid when the
// system refuses it.
Handle token_at_level(DWORD rid) {
    HANDLE own = nullptr;
    HANDLE copy = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own)) {
        return Handle();
    }
    // Owns the raw handle from here on, so each early return closes it. Inside this function the
    // name hides the imported own_token().
    Handle own_token(own);
    // The level is set on a duplicate, since changing the process's own token would lower the
    // whole test program for the tests that follow. Setting the level and reading it back both
    // need rights on the copy, which TOKEN_ALL_ACCESS covers.
    if (!DuplicateTokenEx(own, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                          &copy)) {
        return Handle();
    }
    Handle lowered(copy);
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
    PSID sid = nullptr;
    // An integrity level is a SID with a single sub-authority: the low level, 0x1000, becomes
    // S-1-16-4096.
    if (!AllocateAndInitializeSid(&authority, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid)) {
        return Handle();
    }
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    label.Label.Sid = sid;
    // `label` holds only a pointer to the SID, so FreeSid has to wait until this call is done. The
    // length counts the structure and the SID together.
    BOOL set = SetTokenInformation(lowered.get(), TokenIntegrityLevel, &label,
                                   sizeof label + GetLengthSid(sid));
    FreeSid(sid);
    return set ? std::move(lowered) : Handle();
}

// The first query fails by design and only reports the size needed. A result of 0 means failure,
// but it is also the value of the untrusted level.
DWORD level_of(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<BYTE> label(size);
    if (size == 0 || !GetTokenInformation(token, TokenIntegrityLevel, label.data(), size, &size)) {
        return 0;
    }
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    // The level is the last sub-authority: S-1-16-12288 has a count of 1, so index 0 gives 12288,
    // the high level. `sid` points into `label` and is good only while that buffer lives.
    return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
}

// A failed query also gives false, so the caller then takes the branch that passes only under
// Wine.
bool user_is_deny_only(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    return size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
           (reinterpret_cast<TOKEN_USER*>(user.data())->User.Attributes &
            SE_GROUP_USE_FOR_DENY_ONLY) != 0;
}

} // namespace

TEST(WindowsAutomationPipe, AdmitsOnlyTheProgramsOwnAccountAtItsOwnLevel) {
    Handle own = own_token();
    ASSERT_TRUE(own.valid()) << platform::last_error_text();
    EXPECT_TRUE(win32::admits_client_token(own.get()));
    // Another account: this one's user and Administrators made deny-only.
    Handle other = restricted_token(DenyOnly::UserAndAdministrators, DISABLE_MAX_PRIVILEGE);
    ASSERT_TRUE(other.valid()) << platform::last_error_text();
    // Gathered rather than skipped on the spot, so that a system unable to show one half of the
    // test still runs the other.
    std::vector<std::string> unseen; // what this system cannot show
    // The token is inspected before a refusal is expected: if its user is still enabled, it does
    // not stand for another account.
    if (user_is_deny_only(other.get())) {
        EXPECT_FALSE(win32::admits_client_token(other.get()));
    } else {
        ASSERT_TRUE(tarvik::testing::running_under_wine()) << "the user was not made deny-only";
        unseen.push_back("Wine does not mark a restricted token's user deny-only");
    }

    // The same account below the program's level: what an unelevated process of the user
    // holds beside an elevated program.
    const DWORD own_level = level_of(own.get());
    // Rules out a failed query and a program already at the untrusted level, below which there is
    // nothing to test.
    ASSERT_GT(own_level, 0u);
    // A program at medium (0x2000) or high (0x3000) is compared with low (0x1000); one already at
    // low is compared with untrusted (0).
    const DWORD lower = own_level > SECURITY_MANDATORY_LOW_RID ? SECURITY_MANDATORY_LOW_RID
                                                               : SECURITY_MANDATORY_UNTRUSTED_RID;
    Handle lowered = token_at_level(lower);
    ASSERT_TRUE(lowered.valid()) << platform::last_error_text();
    // Read back because the call that sets the level can report success and change nothing.
    if (level_of(lowered.get()) == lower) {
        EXPECT_FALSE(win32::admits_client_token(lowered.get()));
    } else {
        ASSERT_TRUE(tarvik::testing::running_under_wine()) << "the level was not lowered";
        unseen.push_back("Wine keeps a token's integrity level as it is");
    }
    if (!unseen.empty()) {
        GTEST_SKIP() << unseen[0] << (unseen.size() > 1 ? "; " + unseen[1] : std::string());
    }
}

TEST(WindowsAutomationPipe, AClientOfTheProgramsOwnAccountAndLevelIsServed) {
    const std::wstring name = test_pipe_name() + L"-client";
    Handle pipe(win32::make_automation_pipe(name.c_str()));
    ASSERT_TRUE(pipe.valid()) << platform::last_error_text();
    // The client opens the pipe before ConnectNamedPipe is called, so the connection already
    // exists and nothing has to wait on the event. `client` stays open until the end, as the check
    // below needs a connected client.
    Handle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr));
    ASSERT_TRUE(client.valid()) << platform::last_error_text();
    OVERLAPPED op{};
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    op.hEvent = event.get();
    BOOL connected = ConnectNamedPipe(pipe.get(), &op);
    // A client that came first makes the call return FALSE with ERROR_PIPE_CONNECTED, which counts
    // as success. ERROR_IO_PENDING, meaning no client yet, fails the test.
    ASSERT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED) << platform::last_error_text();
    EXPECT_TRUE(win32::admits_pipe_client(pipe.get()));
}
#endif
