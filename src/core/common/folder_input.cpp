/*
 * Checks a folder the user names and answers with success or a sentence to show. One check judges
 * the text alone, the other what the platform finds at the path.
 */
#include "core/common/folder_input.hpp"

#include "base/text.hpp"
#include "core/common/paths.hpp"
#include "platform/platform.hpp"

namespace tarvik {

Status require_full_path(FolderKind kind, std::string_view text) {
    if (!text.empty() && path_from_text(text).is_absolute()) {
        return {};
    }
    // Every kind but Data, the local backups included, gets the backup wording and example.
    const char* what = kind == FolderKind::Data ? "data folder" : "backup folder";
    const char* example =
        kind == FolderKind::Data
            ? (kWindowsPaths ? "D:\\pos-db" : "/srv/pos-db")
            : (kWindowsPaths ? "\\\\server\\share\\pos-backups" : "/mnt/pos-backups");
    return fail_plain(std::string("The ") + what + " must be a full path, such as " + example +
                      ": \"" + std::string(text) + "\" is not one.");
}

Status refuse_borrowed_folder(FolderKind kind, const std::filesystem::path& folder) {
    auto look = platform::look_at_folder(folder);
    // A path with nothing at it passes, since there is no link or owner to object to yet.
    if (!look.exists) {
        return {};
    }
    const std::string name = path_text(folder);
    // Each form has to read on into " is a link" or " belongs to"; the comma after the last one's
    // name closes its aside.
    const std::string what = kind == FolderKind::Data     ? "The data folder " + name
                             : kind == FolderKind::Backup ? "The backup folder " + name
                                                          : "The folder for this machine's own "
                                                            "backups, " +
                                                                name + ",";
    if (look.link) {
        return fail(what +
                    " is a link to another folder (a symbolic link or a junction). Choose the "
                    "folder itself, or a new one.");
    }
    // The owner matters for the data folder and the local backups only; the link check above holds
    // for all kinds.
    if (look.foreign && kind != FolderKind::Backup) {
        return fail(what + " belongs to another account, which could open it to anyone. Choose a "
                           "folder of your own, or a new one.");
    }
    return {};
}

} // namespace tarvik
