// Folders the user types in: they must be full paths, or the program would create them
// somewhere under its own working folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarvik {

enum class FolderKind {
    Data,
    Backup,      // the far folder the user types in
    LocalBackup, // this machine's own backups, beside the data folder
};

// Succeeds when the text, exactly as given, is an absolute path (a drive and a folder, or
// a share, on Windows). Otherwise a message for a person that names the text in quotes, so
// a blank in front can be seen.
Status require_full_path(FolderKind kind, std::string_view text);

// Succeeds when nothing is at the path yet, or when it is a folder itself rather than a link
// or junction to another one (whose target somebody else chose) and, for the data folder
// and the local backups, owned by this account, the administrators or the system: whoever
// owns a folder can open it to anyone. Otherwise a plain reason naming the folder.
Status refuse_borrowed_folder(FolderKind kind, const std::filesystem::path& folder);

} // namespace tarvik
