// The far folder as the install leaves it, for fixtures that start after an install.
#pragma once

#include <filesystem>

#include "base/text.hpp"
#include "core/common/settings.hpp"

namespace tarvik::testing {

// Makes the far folder as the install does, before anything is copied to it: the program
// copies only into a far folder that is there and never makes a vanished one again.
inline void make_far_folder(const std::filesystem::path& far) {
    std::filesystem::create_directories(far);
}

// Names `far` as the settings' far folder and makes it, as the install does both.
inline void install_far_folder(Settings& settings, const std::filesystem::path& far) {
    make_far_folder(far);
    settings.backup_dir = path_text(far);
}

} // namespace tarvik::testing
