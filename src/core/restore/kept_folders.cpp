/*
 * Finds the folders beside the data folder whose name is the data folder's own plus ".replaced-"
 * and a stamp, turns them into JSON, and removes one by name. Nothing is remembered between calls:
 * the listing reads the parent directory anew, and removal goes through that same listing, so both
 * accept exactly the same folders.
 */
#include "core/restore/kept_folders.hpp"

#include <algorithm>
#include <system_error>

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "core/common/log.hpp"
#include "core/folders/archive_names.hpp"
#include "core/protection/keeping.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Drops trailing separators: "/srv/data/" has an empty filename, so its parent "/srv/data" is
// taken. A bare root has no relative path, which ends the loop.
fs::path plain_folder(fs::path folder) {
    while (!folder.has_filename() && folder.has_relative_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

} // namespace

std::optional<std::chrono::sys_seconds> kept_folder_stamp(const fs::path& data_dir,
                                                          std::string_view name) {
    auto prefix = path_text(plain_folder(data_dir).filename()) + ".replaced-";
    // ".replaced-" alone is 10 characters, so a size of 10 means the data folder has no name, as
    // with a root.
    if (prefix.size() == 10 || !starts_with(name, prefix)) {
        return std::nullopt;
    }
    // Reverses kept_folder_path, which cuts the 5 characters "base-" off a base backup's name to
    // get the stamp.
    return base_backup_stamp("base-" + std::string(name.substr(prefix.size())));
}

std::vector<KeptFolder> kept_folders(const fs::path& data_dir) {
    std::vector<KeptFolder> out;
    auto parent = plain_folder(data_dir).parent_path();
    std::error_code ec;
    // An error opening or advancing ends the loop; what was found until then is still returned.
    for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        auto name = path_text(it->path().filename());
        auto stamp = kept_folder_stamp(data_dir, name);
        std::error_code type_ec;
        // is_directory follows links, so a link to a folder needs the second test to be left out.
        if (!stamp || !it->is_directory(type_ec) || it->is_symlink(type_ec)) {
            continue;
        }
        out.push_back({name, it->path(), *stamp, folder_size(it->path())});
    }
    std::sort(out.begin(), out.end(),
              [](const KeptFolder& a, const KeptFolder& b) { return a.stamp > b.stamp; });
    return out;
}

Json kept_folders_json(const std::vector<KeptFolder>& kept) {
    Json list = Json::array();
    for (const auto& k : kept) {
        auto local = platform::to_local_time(std::chrono::system_clock::time_point(k.stamp));
        list.push(Json::object({{"name", k.name},
                                {"date", local ? format_local_time_seconds(*local) : ""},
                                {"size", Json(static_cast<std::uint64_t>(k.size))}}));
    }
    return list;
}

Status remove_kept_folder(const fs::path& data_dir, std::string_view name) {
    // The name is only compared with listed folders, never joined into a path, so "../other"
    // matches nothing.
    for (const auto& k : kept_folders(data_dir)) {
        if (k.name != name) {
            continue;
        }
        if (auto removed = platform::remove_tree(k.path); !removed) {
            return fail(k.name + " could not be removed: " + removed.error());
        }
        log_info("removed the kept data folder " + path_text(k.path));
        return {};
    }
    return fail_plain("Only a data folder a restore kept aside can be removed here, and " +
                      std::string(name) + " is not one (any more).");
}

} // namespace tarvik
