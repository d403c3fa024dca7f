// The removal of a folder's tree, apart from the calls that look at and remove each entry, so
// the walk itself can be tried with any answer to "is this a link". Each system's remove_tree
// hands it a side built on its own calls (lstat on POSIX; the attributes FindFirstFileW and
// GetFileAttributesW give on Windows, where the standard library's symlink_status answers
// as status does).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace tarvik::platform {

// What a path is itself, never what a link at it points to.
enum class EntryKind {
    Missing,
    File,
    Folder,
    FileLink,   // a symbolic link (POSIX: any), or a reparse point without the folder attribute
    FolderLink, // a junction, a mount point, a folder's symbolic link or another reparse
                // point with the folder attribute (Windows)
};

struct TreeEntry {
    std::filesystem::path path;
    EntryKind kind = EntryKind::File;
};

// The calls the walk makes. Failures: the system's description of the error.
class TreeSide {
  public:
    virtual ~TreeSide() = default;
    virtual Result<EntryKind> kind_of(const std::filesystem::path& path) = 0;
    // The entries of a folder (not "." or ".."), each with its own kind.
    virtual Result<std::vector<TreeEntry>> entries(const std::filesystem::path& folder) = 0;
    // Removes a file, or a link of either kind as the link itself.
    virtual Status remove_entry(const std::filesystem::path& path, EntryKind kind) = 0;
    // Removes an empty folder.
    virtual Status remove_folder(const std::filesystem::path& folder) = 0;
};

namespace tree_walk_detail {

inline Status removed(TreeSide& side, const std::filesystem::path& path, EntryKind kind) {
    if (kind == EntryKind::Missing) {
        return {};
    }
    if (kind != EntryKind::Folder) {
        if (auto gone = side.remove_entry(path, kind); !gone) {
            return fail(path_text(path) + ": " + gone.error());
        }
        return {};
    }
    auto inside = side.entries(path);
    if (!inside) {
        return fail(path_text(path) + ": " + inside.error());
    }
    for (const auto& entry : *inside) {
        if (auto gone = removed(side, entry.path, entry.kind); !gone) {
            return gone;
        }
    }
    if (auto gone = side.remove_folder(path); !gone) {
        return fail(path_text(path) + ": " + gone.error());
    }
    return {};
}

} // namespace tree_walk_detail

// Removes `path` and, when it is a folder, all it holds, the deepest first. A link of either
// kind is removed as itself and never entered. Nothing at `path` is no failure.
// Failure: the path that could not be looked at or removed + ": " + the side's words.
inline Status remove_tree_with(TreeSide& side, const std::filesystem::path& path) {
    auto kind = side.kind_of(path);
    if (!kind) {
        return fail(path_text(path) + ": " + kind.error());
    }
    return tree_walk_detail::removed(side, path, *kind);
}

// The folders refuse_links_below looks at: each one below `top` down to `folder`, the
// highest first; `folder` alone when it is not inside `top`; none when it is `top`.
inline std::vector<std::filesystem::path> folders_below(const std::filesystem::path& top,
                                                        const std::filesystem::path& folder) {
    const auto relative = folder.lexically_normal().lexically_relative(top.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        return {folder};
    }
    std::vector<std::filesystem::path> out;
    std::filesystem::path at = top;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") {
            continue;
        }
        at /= part;
        out.push_back(at);
    }
    return out;
}

inline std::string link_refused_text(const std::filesystem::path& path) {
    return path_text(path) +
           " is a link to another place, and nothing is written through a link in a backup "
           "folder";
}

} // namespace tarvik::platform
