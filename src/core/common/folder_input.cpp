#include "core/common/folder_input.hpp"

#include "base/text.hpp"
#include "core/common/paths.hpp"

namespace tarvik {

Status require_full_path(FolderKind kind, std::string_view text) {
    if (!text.empty() && path_from_text(text).is_absolute()) {
        return {};
    }
    const char* what = kind == FolderKind::Data ? "data folder" : "backup folder";
    const char* example =
        kind == FolderKind::Data
            ? (kWindowsPaths ? "D:\\pos-db" : "/srv/pos-db")
            : (kWindowsPaths ? "\\\\server\\share\\pos-backups" : "/mnt/pos-backups");
    return fail(std::string("The ") + what + " must be a full path, such as " + example + ": \"" +
                std::string(text) + "\" is not one.");
}

} // namespace tarvik
