#include "platform/win32/security.hpp"

#include <sddl.h>

#include "platform/win32/wide.hpp"

namespace tarvik::platform {
namespace {

std::vector<BYTE> well_known_sid(WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
        return {};
    }
    sid.resize(size);
    return sid;
}

std::vector<BYTE> token_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    std::vector<BYTE> sid;
    if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
        sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    return sid;
}

} // namespace

PrivateSecurity::PrivateSecurity(Kind kind) {
    switch (kind) {
    case Kind::SystemAndAdministrators:
        build({well_known_sid(WinLocalSystemSid), well_known_sid(WinBuiltinAdministratorsSid)}, 0);
        break;
    case Kind::CurrentUserFile:
        build({token_user_sid()}, 0);
        break;
    case Kind::CurrentUserFolder:
        build({token_user_sid()}, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        break;
    case Kind::CurrentUserAndAdministrators:
        build({token_user_sid(), well_known_sid(WinBuiltinAdministratorsSid)}, 0);
        break;
    }
}

std::string PrivateSecurity::sddl() {
    if (!valid_) {
        return {};
    }
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            &descriptor_, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        return {};
    }
    std::string result = narrow(text);
    LocalFree(text);
    return result;
}

std::string current_user_sid() {
    std::vector<BYTE> sid = token_user_sid();
    wchar_t* text = nullptr;
    if (sid.empty() || !ConvertSidToStringSidW(sid.data(), &text)) {
        return {};
    }
    std::string result = narrow(text);
    LocalFree(text);
    return result;
}

void PrivateSecurity::build(const std::vector<std::vector<BYTE>>& sids, DWORD inheritance) {
    DWORD size = sizeof(ACL);
    for (const auto& sid : sids) {
        if (sid.empty()) {
            return;
        }
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid.size());
    }
    size = (size + 3) & ~DWORD{3};
    acl_.assign(size, 0);
    if (!InitializeAcl(dacl(), size, ACL_REVISION)) {
        return;
    }
    for (const auto& sid : sids) {
        if (!AddAccessAllowedAceEx(dacl(), ACL_REVISION, inheritance, FILE_ALL_ACCESS,
                                   const_cast<BYTE*>(sid.data()))) {
            return;
        }
    }
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl(), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    valid_ = true;
}

} // namespace tarvik::platform
