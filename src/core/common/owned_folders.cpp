#include "core/common/owned_folders.hpp"

#include <system_error>

#include "base/text.hpp"
#include "core/common/paths.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

fs::path without_trailing_separators(fs::path path) {
    while (!path.relative_path().empty() && path.filename().empty()) {
        path = path.parent_path();
    }
    return path;
}

} // namespace

bool is_root_folder(const fs::path& folder) {
    const fs::path path = without_trailing_separators(folder);
    if (path.relative_path().empty()) {
        return true;
    }
    if constexpr (kWindowsPaths) {
        // "\\server\share": the share's name is the first part after the server's.
        const std::string root = path_text(path.root_name());
        auto separator = [](char c) { return c == '/' || c == '\\'; };
        if (root.size() > 2 && separator(root[0]) && separator(root[1])) {
            return std::distance(path.relative_path().begin(), path.relative_path().end()) == 1;
        }
    }
    return false;
}

Status make_folders(const fs::path& folder, platform::FolderAccess access,
                    std::vector<fs::path>* made) {
    const fs::path target = without_trailing_separators(folder);
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = target; !p.empty() && !is_root_folder(p); p = p.parent_path()) {
        auto status = fs::symlink_status(p, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return fail(path_text(folder) + ": " + platform::error_text(ec));
        }
        if (fs::exists(status)) {
            if (!fs::is_directory(fs::status(p, ec))) {
                return fail(path_text(folder) + ": " +
                            platform::error_text(std::make_error_code(std::errc::not_a_directory)));
            }
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const bool last = *it == target;
        auto outcome =
            platform::make_folder(*it, last ? access : platform::FolderAccess::ProgramOnly);
        if (!outcome) {
            return fail(path_text(folder) + ": " + outcome.error());
        }
        if (made) {
            made->push_back(*it);
        }
    }
    return {};
}

std::vector<std::string> remove_made_folders(const std::vector<fs::path>& made) {
    std::vector<std::string> left;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (is_root_folder(*it)) {
            continue;
        }
        std::error_code ec;
        if (it == made.rbegin()) {
            fs::remove_all(*it, ec);
        } else if (fs::is_directory(*it, ec) && fs::is_empty(*it, ec) && !ec) {
            fs::remove(*it, ec);
        }
        if (ec && ec != std::errc::no_such_file_or_directory) {
            left.push_back(path_text(*it) + ": " + platform::error_text(ec));
        }
    }
    return left;
}

} // namespace tarvik
