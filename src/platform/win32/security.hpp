// Access lists for the files and folders the program keeps to itself.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tarvik::platform {

// A security descriptor with a protected access list (nothing inherited from the folder).
class PrivateSecurity {
  public:
    enum class Kind {
        SystemAndAdministrators,      // full control for SYSTEM and the Administrators group only
        CurrentUserFile,              // full control for this process's user only
        CurrentUserFolder,            // full control for this process's user, inherited inside
        ProgramFolder,                // SYSTEM and Administrators, inherited inside
        BackupFolder,                 // ProgramFolder and the owner of each thing (OWNER RIGHTS)
        BackupFile,                   // the same for one file: nothing to inherit
        ServerFolder,                 // ProgramFolder and this process's user, inherited inside
        CurrentUserAndAdministrators, // full control for this process's user and the
                                      // Administrators group (the automation pipe)
    };
    explicit PrivateSecurity(Kind kind);

    bool valid() const { return valid_; }
    PACL dacl() { return reinterpret_cast<PACL>(acl_.data()); }
    SECURITY_ATTRIBUTES* attributes() { return valid_ ? &attributes_ : nullptr; }
    // The access list as SDDL (for example "D:P(A;;FA;;;SY)"), empty when not valid.
    std::string sddl();

    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  private:
    void build(const std::vector<std::vector<BYTE>>& sids, DWORD inheritance);

    bool valid_ = false;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The SID of this process's user (its token's TokenUser) as S-1-... text; empty when the
// token cannot be read.
std::string current_user_sid();

// Whether the SID is this process's user, the Administrators group, SYSTEM or TrustedInstaller:
// the accounts that may own a folder the program uses.
bool is_trusted_owner(PSID sid);

} // namespace tarvik::platform
