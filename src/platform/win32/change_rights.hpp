// Who besides SYSTEM, Administrators, TrustedInstaller and the account that runs this program
// (elevated, an administrator itself) may change an object, read from its security descriptor.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace tarvik::platform {

// The rights that let an account change a file or what a folder holds: write or append (add
// a file or a folder), delete it or what it holds, change its access list or its owner.
inline constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA |
                                             FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                             GENERIC_WRITE | GENERIC_ALL;

// The first account other than SYSTEM, Administrators, TrustedInstaller and this process's
// own user that the descriptor lets change the object: its owner (an owner may always rewrite the
// access list), or one granted a change right by an entry that applies to the object itself
// (entries only inherited by what is made inside do not). Everyone for a descriptor without an
// access list. Named "DOMAIN\name" where the system can tell, else by SID. Nothing when there is
// none.
std::optional<std::string> who_else_may_change(PSECURITY_DESCRIPTOR descriptor);

} // namespace tarvik::platform
