// Replacing a file the program owns wholly, so that a crash, a kill, a power cut or a full
// disk leaves the old content or the new one, never a torn or empty file.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace tarvik {

// The file the new content is written to first: the same name with ".tmp" appended, in the
// same folder (a rename only stays atomic within one file system).
std::filesystem::path replacement_path(const std::filesystem::path& path);

// Writes the content to the replacement file (with its access kind from its creation),
// flushes it, renames it over `path` and flushes the folder. When only that last flush
// fails, the file is replaced and a warning is logged. Failure: the system's description of
// the error; `path` is then untouched and no replacement file is left.
Status replace_file(const std::filesystem::path& path, const std::string& content,
                    platform::FileAccess access);

} // namespace tarvik
