// Folders the user types in: they must be full paths, or the program would create them
// somewhere under its own working folder.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarvik {

enum class FolderKind { Data, Backup };

// Succeeds when the text, exactly as given, is an absolute path (a drive and a folder, or
// a share, on Windows). Otherwise a message for a person that names the text in quotes, so
// a blank in front can be seen.
Status require_full_path(FolderKind kind, std::string_view text);

} // namespace tarvik
