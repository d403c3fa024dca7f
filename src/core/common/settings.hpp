// The settings file "dbserver.json": the program's only persistent configuration.
// What it does, at length: docs/server.md (where the program keeps its files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarvik {

// The password the tills log in with. It lives in the settings (key "pos_password") so a
// shop can change it; files without the key keep this value.
inline constexpr std::string_view kDefaultPosPassword = "HARBOR_TIL_DUSK_7319";

// Where the tills may log in from (key "till_network"): "samenet", the networks this
// machine itself is on, or one IPv4 range such as "10.20.0.0/16" for tills on another
// network. Files without the key get "samenet".
inline constexpr std::string_view kSameNetworks = "samenet";

struct Settings {
    std::uint16_t port = 0;
    std::string data_dir;           // as typed at install
    std::string superuser_password; // of the "postgres" role
    std::string backup_dir;         // the far backup folder; empty = none chosen
    std::uint8_t backup_hour = 3;
    std::uint64_t keep = 14;
    // The tills' role password. Start-up sets the role to it when they differ, and the
    // client count logs in with it.
    std::string pos_password = std::string(kDefaultPosPassword);
    std::string till_network = std::string(kSameNetworks);

    bool operator==(const Settings&) const = default;
};

// Reads the file. Missing, unreadable or not UTF-8: nothing, silently. Invalid: nothing,
// after the warning "<path> could not be read: <the reader's error>".
std::optional<Settings> load_settings(const std::filesystem::path& path);

// Creates missing parent folders and replaces the file whole (old or new after any crash),
// readable by its owner only. Failure: the system's description of the error.
Status save_settings(const Settings& settings, const std::filesystem::path& path);

// The text form and its reader, exposed for tests.
std::string settings_text(const Settings& settings);
Result<Settings> parse_settings(std::string_view text);

} // namespace tarvik
