/*
 * Answers questions about the process's surroundings from fixed paths, environment variables and
 * /proc; what cannot be read comes back as nothing, without a reason.
 */
#include <cstdlib>
#include <unistd.h>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tarvik::platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // Callers may rely on UTF-8, so a value in another encoding counts as unset.
    if (v == nullptr || !is_valid_utf8(v)) {
        return std::nullopt;
    }
    return std::string(v);
}

std::optional<std::string> folder_grant_account() {
    return get_env("USERNAME");
}

fs::path ascii_path(const fs::path& path) {
    return path;
}

fs::path default_program_data() {
    return "/var/lib";
}

std::string null_device() {
    return "/dev/null";
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return p;
}

} // namespace tarvik::platform
