/*
 * Derives the program's fixed file locations from the program-data folder and brings paths to one
 * spelling. The PostgreSQL folder and the file comparison both go through the same normalising, so
 * their texts can be compared.
 */
#include "core/common/paths.hpp"

#include <system_error>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace tarvik {

fs::path program_data_folder() {
    if (auto v = platform::get_env("ProgramData"); v && !v->empty()) {
        return path_from_text(*v);
    }
    return platform::default_program_data();
}

AppPaths app_paths(const fs::path& program_data) {
    AppPaths p;
    p.program_data = program_data;
    p.app_folder = program_data / "Tarvik";
    p.log_folder = p.app_folder / "logs";
    p.log_file = p.log_folder / "dbserver.log";
    p.settings_file = p.app_folder / "dbserver.json";
    p.default_data_folder = p.app_folder / "pos-db";
    return p;
}

std::string normalize_tool_folder_text(std::string_view path) {
    std::string text(path);
    // The slashes go first, so that a prefix typed as "//?/" is recognised below as well.
    for (char& c : text) {
        if (c == '/') {
            c = '\\';
        }
    }
    // The longer prefix is tested first because it also starts with the shorter one.
    // "\\?\UNC\srv\pg" loses 8 characters and becomes "\\srv\pg"; the shorter rule would leave
    // "UNC\srv\pg".
    if (starts_with(text, "\\\\?\\UNC\\")) {
        return "\\\\" + text.substr(8);
    }
    if (starts_with(text, "\\\\?\\")) {
        return text.substr(4);
    }
    return text;
}

fs::path normalize_tool_folder(const fs::path& path) {
    if constexpr (kWindowsPaths) {
        return path_from_text(normalize_tool_folder_text(path_text(path)));
    } else {
        return path_from_text(path_text(path));
    }
}

fs::path pgsql_folder(const fs::path& exe_folder) {
    return normalize_tool_folder(platform::ascii_path(exe_folder / "pgsql"));
}

bool same_file_path(const fs::path& a, const fs::path& b) {
    std::string left = path_text(normalize_tool_folder(a));
    std::string right = path_text(normalize_tool_folder(b));
    if constexpr (kWindowsPaths) {
        for (auto* text : {&left, &right}) {
            for (char& c : *text) {
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
            }
        }
    }
    if (left == right) {
        return true;
    }
    // Asks the file system only when the texts differ. A path that cannot be looked up sets ec and
    // counts as different instead of throwing.
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

} // namespace tarvik
