/*
 * Creates a folder with its missing parents, and takes such folders away again. make_folders walks
 * up to the nearest existing folder, then creates downwards and notes each new folder in `made`;
 * make_server_folder builds on it and then arranges the server's access. remove_made_folders
 * undoes that list from its end, so the order must be kept, the deepest folder last. Roots are
 * neither created nor removed.
 */
#include "core/common/owned_folders.hpp"

#include <system_error>

#include "base/text.hpp"
#include "core/common/paths.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

fs::path without_trailing_separators(fs::path path) {
    // "/srv/pos/" ends in an empty file name and becomes "/srv/pos". A bare "/" is its own parent,
    // so without the first condition the loop would not end.
    while (!path.relative_path().empty() && path.filename().empty()) {
        path = path.parent_path();
    }
    return path;
}

} // namespace

bool is_root_folder(const fs::path& folder) {
    if constexpr (kWindowsPaths) {
        // Told from the text: not every library takes "\\server" for a root name.
        std::string text = normalize_tool_folder_text(path_text(folder));
        while (!text.empty() && text.back() == '\\') {
            text.pop_back();
        }
        if (starts_with(text, "\\\\")) {
            // "\\server\share": a server and a share's name, nothing below them.
            std::size_t parts = 0;
            // Counts the names between backslashes: "\\server\share" gives 2 and is a root,
            // "\\server\share\pos" gives 3 and is not. Empty pieces add nothing.
            for (std::size_t at = 2; at <= text.size();) {
                std::size_t next = text.find('\\', at);
                if (next == std::string::npos) {
                    next = text.size();
                }
                parts += next > at ? 1 : 0;
                at = next + 1;
            }
            return parts <= 2;
        }
        // "D:", "D:\", "\"
        return text.empty() || (text.size() == 2 && text[1] == ':');
    }
    return without_trailing_separators(folder).relative_path().empty();
}

Status make_folders(const fs::path& folder, platform::FolderAccess access,
                    std::vector<fs::path>* made) {
    const fs::path target = without_trailing_separators(folder);
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = target; !p.empty() && !is_root_folder(p); p = p.parent_path()) {
        // The link itself is looked at, so one that points nowhere counts as existing and is
        // refused below as not a directory.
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
        // Only the target gets the access asked for: with "/srv" there and "/srv/a/b" wanted, "a"
        // is made ProgramOnly and "b" with `access`.
        const bool last = *it == target;
        auto outcome =
            platform::make_folder(*it, last ? access : platform::FolderAccess::ProgramOnly);
        if (!outcome) {
            return fail(path_text(folder) + ": " + outcome.error());
        }
        // Noted as soon as it exists, so after a later failure the caller still knows what to
        // remove.
        if (made) {
            made->push_back(*it);
        }
    }
    return {};
}

Status make_server_folder(const fs::path& folder, const fs::path& data_dir,
                          std::vector<fs::path>* made) {
    if (auto created = make_folders(folder, platform::FolderAccess::Server, made); !created) {
        return created;
    }
    const fs::path target = without_trailing_separators(folder);
    // The parent is opened for passage first, then the folder itself is handed over; a failure in
    // either leaves the folders in place and listed in `made`.
    if (auto passed = platform::let_pass(target.parent_path(), data_dir); !passed) {
        return fail(path_text(target.parent_path()) + ": " + passed.error());
    }
    if (auto handed = platform::hand_over(target, data_dir); !handed) {
        return fail(path_text(folder) + ": " + handed.error());
    }
    return {};
}

std::vector<std::string> remove_made_folders(const std::vector<fs::path>& made) {
    std::vector<std::string> left;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (is_root_folder(*it)) {
            continue;
        }
        // Only the deepest folder goes with its contents. Those above go only when empty, so
        // whatever else was put there stays.
        if (it == made.rbegin()) {
            if (auto removed = platform::remove_tree(*it); !removed) {
                left.push_back(removed.error());
            }
            continue;
        }
        std::error_code ec;
        if (fs::is_directory(*it, ec) && fs::is_empty(*it, ec) && !ec) {
            fs::remove(*it, ec);
        }
        // A folder already gone is no failure, and one kept because it is not empty is not
        // reported either.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            left.push_back(path_text(*it) + ": " + platform::error_text(ec));
        }
    }
    return left;
}

} // namespace tarvik
