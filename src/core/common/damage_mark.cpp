/*
 * Keeps one moment, when damage was first seen, as Unix seconds in a small file that is written
 * whole, read back and removed under the same path.
 */
#include "core/common/damage_mark.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/clock_range.hpp"
#include "base/text.hpp"
#include "core/common/file_replace.hpp"

namespace tarvik {

std::filesystem::path damage_mark_path(const std::filesystem::path& app_folder) {
    return app_folder / "damage-seen-since";
}

std::optional<std::chrono::sys_seconds> damage_seen_since(const std::filesystem::path& app_folder) {
    std::ifstream in(damage_mark_path(app_folder), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse_clock_seconds(trim(text.str()));
}

Status mark_damage_seen(const std::filesystem::path& app_folder, std::chrono::sys_seconds when) {
    // The first moment has to survive later checks: a mark of 1000 stays 1000 when damage is found
    // again at 2000. One that does not parse counts as none and is written anew.
    if (damage_seen_since(app_folder)) {
        return {};
    }
    return replace_file(damage_mark_path(app_folder),
                        std::to_string(when.time_since_epoch().count()) + "\n",
                        platform::FileAccess::Inherited);
}

void clear_damage_mark(const std::filesystem::path& app_folder) {
    std::error_code ec;
    std::filesystem::remove(damage_mark_path(app_folder), ec);
}

} // namespace tarvik
