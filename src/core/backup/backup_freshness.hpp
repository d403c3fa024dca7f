// Whether the backups are late: the newest dump on this machine older than 26 hours, or none
// a day after the install. The install's time is kept in the application folder, so the
// judgement survives a restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/local_time.hpp"

namespace tarvik {

inline constexpr std::chrono::hours kBackupLateAfter{26};
inline constexpr std::chrono::hours kFirstBackupWithin{24};
// In the application folder: the UTC time of the install, "YYYYMMDDTHHMMSSZ".
inline constexpr std::string_view kInstallTimeRecord = "installed-at";

// The recorded install time; nothing when the file is missing or unreadable.
std::optional<std::chrono::sys_seconds> read_install_time(const std::filesystem::path& app_folder);
// Writes the install time; a failure costs a warning in the log.
void record_install_time(const std::filesystem::path& app_folder, std::chrono::sys_seconds when);
// An install from before the record: its time is taken as `now`, once, and kept.
void ensure_install_time(const std::filesystem::path& app_folder, std::chrono::sys_seconds now);

// True when the backups are late at `now`: the newest dump (its stamp) is older than 26
// hours, or there is none and the install is more than a day old. Without a known install
// time, no dump is not (yet) late.
bool backup_late(const std::optional<std::chrono::sys_seconds>& newest_dump,
                 const std::optional<std::chrono::sys_seconds>& installed,
                 std::chrono::sys_seconds now);

// A moment for "since …": "Monday 02:00" within the last six days, else the full
// "Tue 03 Jun 2025 02:00".
std::string since_words(const LocalTime& when, std::chrono::sys_seconds when_utc,
                        std::chrono::sys_seconds now);

// The card's line for late backups: "No checked backup since Monday 02:00", or, with no
// dump at all, "No checked backup since the install on Monday 02:00".
std::string backup_late_text(bool any_dump, const std::string& since);

} // namespace tarvik
