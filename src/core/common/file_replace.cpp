/*
 * Replaces a file by writing the content beside it under a temporary name and renaming that over
 * the target, so a failed write returns before the target is replaced. A failed folder flush is
 * only logged, as the new file is already in place.
 */
#include "core/common/file_replace.hpp"

#include <system_error>

#include "base/text.hpp"
#include "core/common/log.hpp"
#include "platform/platform.hpp"

namespace tarvik {

std::filesystem::path replacement_path(const std::filesystem::path& path) {
    std::filesystem::path temp = path;
    // Appended to the full name, so "a.json" gives "a.json.tmp" in the same folder.
    temp += ".tmp";
    return temp;
}

Status replace_file(const std::filesystem::path& path, const std::string& content,
                    platform::FileAccess access) {
    const auto temp = replacement_path(path);
    if (auto written = platform::write_new_file(temp, content, access, path); !written) {
        return written;
    }
    if (auto renamed = platform::rename_replacing(temp, path); !renamed) {
        // Keeps a failed clean-up from throwing and hiding the rename error.
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        return renamed;
    }
    const auto folder = path.parent_path();
    if (auto flushed = platform::flush_folder(folder); !flushed) {
        log_warn(path_text(path) +
                 " was replaced, but its folder could not be flushed: " + flushed.error());
    }
    return {};
}

} // namespace tarvik
