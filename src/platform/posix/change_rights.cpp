// Who besides root and this account may change a file or folder: its mode and owner.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tarvik::platform {

// Gives the first finding in a fixed order: a foreign owner, then write for everyone, then write
// for a group. A failed stat is a failure, while an empty value means that none of these applies.
Result<std::optional<std::string>> who_else_may_change(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(path_text(path) + ": " + last_error_text());
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        const passwd* owner = ::getpwuid(st.st_uid);
        return std::optional<std::string>(owner != nullptr ? std::string(owner->pw_name)
                                                           : "user " + std::to_string(st.st_uid));
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        return std::optional<std::string>("every account");
    }
    // Mode 0664 with group 1000 is reported, by name or as the bare number when the id has no
    // entry; group 0 is passed over as root's own.
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
        const group* g = ::getgrgid(st.st_gid);
        return std::optional<std::string>(
            "the group " + (g != nullptr ? std::string(g->gr_name) : std::to_string(st.st_gid)));
    }
    return std::optional<std::string>();
}

} // namespace tarvik::platform
