// Small helpers for the tests that run only in the Windows build.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/handle.hpp"

namespace tarvik::testing {

// True under Wine, where some Windows behaviour is missing or differs.
inline bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string helper_exe(const std::string& name) {
    return (std::filesystem::path(TARVIK_HELPER_DIR) / (name + ".exe")).string();
}

inline std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Who else a token made from this process's own stands for. `Administrators` deny-only makes
// the kind of token initdb and pg_ctl restart themselves with; `UserAndAdministrators` also
// makes this process's own user deny-only, so that only groups such as Everyone, Users and
// Authenticated Users grant it anything: another local account without administrator rights.
enum class DenyOnly { Administrators, UserAndAdministrators };

// This process's token with `deny_only` made deny-only (`flags` as CreateRestrictedToken takes
// them: DISABLE_MAX_PRIVILEGE also drops the privileges), as an impersonation token ready for
// AccessCheck; an invalid handle when the system refuses one of the steps.
inline platform::Handle restricted_token(DenyOnly deny_only, DWORD flags = 0) {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
        return platform::Handle();
    }
    platform::Handle own_token(own);
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size);
    std::vector<SID_AND_ATTRIBUTES> sids;
    std::vector<BYTE> user;
    if (deny_only == DenyOnly::UserAndAdministrators) {
        DWORD size = 0;
        GetTokenInformation(own, TokenUser, nullptr, 0, &size);
        user.resize(size);
        if (size == 0 || !GetTokenInformation(own, TokenUser, user.data(), size, &size)) {
            return platform::Handle();
        }
        sids.push_back({reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, 0});
    }
    sids.push_back({admins, 0});
    HANDLE restricted = nullptr;
    if (!CreateRestrictedToken(own, flags, static_cast<DWORD>(sids.size()), sids.data(), 0, nullptr,
                               0, nullptr, &restricted)) {
        return platform::Handle();
    }
    platform::Handle restricted_token(restricted);
    HANDLE impersonation = nullptr;
    if (!DuplicateToken(restricted, SecurityImpersonation, &impersonation)) {
        return platform::Handle();
    }
    return platform::Handle(impersonation);
}

// This process's own token as it is, as an impersonation token ready for AccessCheck.
inline platform::Handle own_token() {
    HANDLE own = nullptr;
    HANDLE impersonation = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own)) {
        DuplicateToken(own, SecurityImpersonation, &impersonation);
        CloseHandle(own);
    }
    return platform::Handle(impersonation);
}

// What `token` is granted of `wanted` (MAXIMUM_ALLOWED: all it may have) on a file or folder
// under the descriptor: 0 when access is refused, nothing when the check itself fails.
inline std::optional<ACCESS_MASK> granted_access(HANDLE token, PSECURITY_DESCRIPTOR sd,
                                                 ACCESS_MASK wanted) {
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    if (!AccessCheck(sd, token, wanted, &mapping, &privileges, &privileges_size, &granted,
                     &allowed)) {
        return std::nullopt;
    }
    return allowed ? granted : 0;
}

// Whether `token` is granted all of `wanted` on a file or folder under the descriptor;
// nothing when the check itself fails.
inline std::optional<bool> may_access(HANDLE token, PSECURITY_DESCRIPTOR sd, ACCESS_MASK wanted) {
    const auto granted = granted_access(token, sd, wanted);
    if (!granted) {
        return std::nullopt;
    }
    return *granted != 0;
}

} // namespace tarvik::testing
