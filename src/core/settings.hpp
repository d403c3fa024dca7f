// The settings file "dbserver.json": the program's only persistent configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvik {

// The password the tills log in with. It lives in the settings (key "pos_password") so a
// shop can change it; files without the key keep this value.
inline constexpr std::string_view kDefaultPosPassword = "HARBOR_TIL_DUSK_7319";

struct Settings {
    std::uint16_t port = 0;
    std::string data_dir;           // as typed at install
    std::string superuser_password; // of the "postgres" role
    std::string backup_dir;         // the far backup folder; empty = none chosen
    std::uint8_t backup_hour = 3;
    std::uint64_t keep = 14;
    std::string pos_password = std::string(kDefaultPosPassword);

    bool operator==(const Settings&) const = default;
};

// Reads the file. Missing, unreadable or not UTF-8: nothing, silently. Invalid: nothing,
// after the warning "<path> could not be read: <the reader's error>".
std::optional<Settings> load_settings(const std::filesystem::path& path);

// Creates missing parent folders and writes the file whole, readable by its owner only.
// Failure: the system's description of the error.
Status save_settings(const Settings& settings, const std::filesystem::path& path);

// The text form and its reader, exposed for tests.
std::string settings_text(const Settings& settings);
Result<Settings> parse_settings(std::string_view text);

} // namespace tarvik
