/*
 * Turns account SIDs into a protected access list and answers who owns what by comparing SIDs. The
 * small helpers fetch each SID as a byte vector and report failure as an empty one. The
 * PrivateSecurity constructor picks the SIDs and inheritance flags for a kind and hands them to
 * build(), which fills the list, the descriptor and the attributes in that order. One missing SID
 * or failed call leaves the object not valid, so callers check valid() or a null attributes()
 * before use.
 */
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
    // Trimmed from the maximum to the real length, because build() adds sid.size() to the size of
    // the list.
    sid.resize(size);
    return sid;
}

std::vector<BYTE> token_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    // This call is expected to fail: with no buffer it only reports the size needed. If it reports
    // nothing, size stays 0 and the result is empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    std::vector<BYTE> sid;
    if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        // The SID pointer leads into info, so the bytes are copied out before that buffer goes
        // away.
        PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
        sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    return sid;
}

// A SID from its S-1-... text; empty when the text is not one.
std::vector<BYTE> sid_from_text(const wchar_t* text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid)) {
        return {};
    }
    std::vector<BYTE> bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    LocalFree(sid);
    return bytes;
}

// OWNER RIGHTS: an entry for it gives whoever owns the object exactly those rights.
std::vector<BYTE> owner_rights_sid() {
    return sid_from_text(L"S-1-3-4");
}

// The TrustedInstaller service, which owns the system's own folders.
std::vector<BYTE> trusted_installer_sid() {
    return sid_from_text(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
}

// Files and subfolders made inside the folder receive the entry too; kinds for a single object
// pass 0 instead.
constexpr DWORD kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

} // namespace

PrivateSecurity::PrivateSecurity(Kind kind) {
    const auto system = well_known_sid(WinLocalSystemSid);
    const auto admins = well_known_sid(WinBuiltinAdministratorsSid);
    switch (kind) {
    case Kind::SystemAndAdministrators:
        build({system, admins}, 0);
        break;
    case Kind::ProgramFolder:
        build({system, admins}, kInherited);
        break;
    case Kind::BackupFolder:
        build({system, admins, owner_rights_sid()}, kInherited);
        break;
    case Kind::BackupFile:
        build({system, admins, owner_rights_sid()}, 0);
        break;
    case Kind::ServerFolder:
        build({system, admins, token_user_sid()}, kInherited);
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

bool is_trusted_owner(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) {
        return false;
    }
    const std::vector<BYTE> trusted[] = {
        token_user_sid(), well_known_sid(WinBuiltinAdministratorsSid),
        well_known_sid(WinLocalSystemSid), trusted_installer_sid()};
    // A SID that could not be looked up is empty and is skipped, so a failed lookup can only
    // shorten the list of accepted owners.
    for (const auto& known : trusted) {
        if (!known.empty() && EqualSid(sid, const_cast<BYTE*>(known.data()))) {
            return true;
        }
    }
    return false;
}

void PrivateSecurity::build(const std::vector<std::vector<BYTE>>& sids, DWORD inheritance) {
    DWORD size = sizeof(ACL);
    for (const auto& sid : sids) {
        if (sid.empty()) {
            return;
        }
        // ACCESS_ALLOWED_ACE already contains the first DWORD of its SID, hence the subtraction.
        // For SYSTEM (12 bytes) and Administrators (16 bytes) the sum is 8 + (12 - 4 + 12) + (12 -
        // 4 + 16) = 52.
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid.size());
    }
    // An ACL's size must be a multiple of four: 52 stays 52, while 53 would become 56.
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
    // The descriptor keeps a pointer to the bytes of acl_, and attributes_ one to the descriptor,
    // so acl_ must not be resized afterwards and the object cannot be copied. The protected flag
    // keeps the parent folder's inheritable entries out.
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
