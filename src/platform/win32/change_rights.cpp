/*
 * Finds an account outside the trusted set that could alter a file or folder, and names it for a
 * message. The path form fetches the owner and access list and hands them to the descriptor form,
 * which looks at the owner first and then at the entries in list order, stopping at the first hit.
 */
#include "platform/win32/change_rights.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "base/text.hpp"
#include "platform/platform.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {
namespace {

// NT SERVICE\TrustedInstaller, which owns the system's own files.
constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Text that is empty or does not parse as a SID matches nothing, so a current user that cannot be
// determined adds no trusted account.
bool is_sid(PSID sid, const std::wstring& text) {
    PSID other = nullptr;
    if (text.empty() || !ConvertStringSidToSidW(text.c_str(), &other)) {
        return false;
    }
    const bool same = EqualSid(sid, other) != FALSE;
    LocalFree(other);
    return same;
}

bool is_trusted(PSID sid) {
    // This process's own user runs the program elevated: an administrator itself.
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || is_sid(sid, kTrustedInstaller) ||
           is_sid(sid, widen(current_user_sid()));
}

// CREATOR OWNER and OWNER RIGHTS stand for the owner, who is looked at on its own.
bool stands_for_owner(PSID sid) {
    return IsWellKnownSid(sid, WinCreatorOwnerSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

std::string account_name(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        // On success domain_size is the length without the NUL; zero means there is no domain, and
        // the name stands without a backslash.
        std::wstring full = domain_size != 0 ? std::wstring(domain) + L"\\" + name : name;
        return narrow(full);
    }
    // A SID that no longer resolves, such as that of a deleted account, is still reported in its
    // S-1-... form.
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
        std::string out = narrow(text);
        LocalFree(text);
        return out;
    }
    return "an unknown account";
}

} // namespace

std::optional<std::string> who_else_may_change(PSECURITY_DESCRIPTOR descriptor) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner != nullptr &&
        !is_trusted(owner)) {
        return account_name(owner);
    }
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        return std::string("an unknown account");
    }
    // A missing or null list grants everyone full access. A list that is present but has no
    // entries grants nothing, and the loop below then finds nobody.
    if (!present || dacl == nullptr) {
        return std::string("Everyone");
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            continue;
        }
        auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // The SID is stored inside the entry from SidStart on, so this pointer is good only as
        // long as the descriptor.
        PSID sid = &allowed->SidStart;
        // One change right in the mask is enough; an entry that grants reading alone passes.
        if ((allowed->Mask & kChangeRights) != 0 && !is_trusted(sid) && !stands_for_owner(sid)) {
            return account_name(sid);
        }
    }
    return std::nullopt;
}

Result<std::optional<std::string>> who_else_may_change(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The call returns its error code directly, so rc is used and not GetLastError.
    DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) {
        return fail(path_text(path) + ": " + os_error_text(static_cast<int>(rc)));
    }
    auto who = who_else_may_change(descriptor);
    // The result holds its own copy of the name, so the descriptor can be freed before returning.
    LocalFree(descriptor);
    return who;
}

} // namespace tarvik::platform
