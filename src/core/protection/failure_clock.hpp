// Since when archiving fails, kept in the application folder so that it survives the
// program's restarts: a program restarted every 20 minutes (or a tray started at each logon)
// still stops archiving once it has failed for 30 minutes. The record names the server's
// last success it was taken after (pg_stat_archiver's last_archived_time), so a success
// while the program was away starts the clock again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/server/archiver_reading.hpp"

namespace tarvik {

inline constexpr std::string_view kFailingSinceRecord = "archive-failing-since";

struct FailingSince {
    std::chrono::sys_seconds since;
    std::optional<std::chrono::sys_seconds> after_success; // none: no success yet
    bool operator==(const FailingSince&) const = default;
};

// Pure: the failure's start for a failing reading, given what was noted before. The noted
// start holds while the server's last success is the one it was taken after and it is not
// in the future (a clock set back); else the failure starts now.
FailingSince failing_since(const std::optional<FailingSince>& noted, const ArchiverReading& failing,
                           std::chrono::sys_seconds now);

std::optional<FailingSince> read_failing_since(const std::filesystem::path& app_folder);
// Written whole (replace_file); a failure is logged (the clock then lasts this run only).
void note_failing_since(const std::filesystem::path& app_folder, const FailingSince& noted);
void forget_failing_since(const std::filesystem::path& app_folder);

// One failing reading: what the record says (or, without a record, what `kept` holds from
// this run) combined with it (failing_since), noted again when that changed, and kept in
// `kept` too. Returns since when archiving fails.
std::chrono::sys_seconds keep_failure_clock(const std::filesystem::path& app_folder,
                                            const ArchiverReading& failing,
                                            std::chrono::sys_seconds now,
                                            std::optional<FailingSince>& kept);

} // namespace tarvik
