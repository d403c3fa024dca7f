/*
 * Judges whether the backups are late and words the warning about it. The install time is a small
 * text file holding the stamp part of a dump's name, so the functions that write and parse dump
 * names serve it too. backup_late falls back on that time only when there is no dump. The judging
 * and wording take the current time as an argument and touch no file.
 */
#include "core/backup/backup_freshness.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/text.hpp"
#include "core/backup/backup.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"
#include "core/folders/backup_folders.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

constexpr std::string_view kPrefix = "pos-";
constexpr std::string_view kSuffix = ".dump";

std::filesystem::path record_path(const std::filesystem::path& app_folder) {
    return app_folder / path_from_text(std::string(kInstallTimeRecord));
}

} // namespace

std::optional<std::chrono::sys_seconds> read_install_time(const std::filesystem::path& app_folder) {
    std::ifstream in(record_path(app_folder), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stamp is written as a dump's name writes it, and read back the same way.
    return dump_stamp(std::string(kPrefix) + trim(text) + std::string(kSuffix));
}

void record_install_time(const std::filesystem::path& app_folder, std::chrono::sys_seconds when) {
    std::string name = dump_file_name(when);
    // Cuts by length, so both constants must match the name's ends: "pos-20250603T020000Z.dump"
    // leaves "20250603T020000Z".
    std::string stamp = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    auto written =
        replace_file(record_path(app_folder), stamp + "\n", platform::FileAccess::Inherited);
    if (!written) {
        log_warn("could not record the time of the install in " +
                 path_text(record_path(app_folder)) + ": " + written.error());
    }
}

void ensure_install_time(const std::filesystem::path& app_folder, std::chrono::sys_seconds now) {
    // A record that does not parse is replaced like a missing one, which starts the first day's
    // grace again from `now`.
    if (!read_install_time(app_folder)) {
        record_install_time(app_folder, now);
    }
}

bool backup_late(const std::optional<std::chrono::sys_seconds>& newest_dump,
                 const std::optional<std::chrono::sys_seconds>& installed,
                 std::chrono::sys_seconds now) {
    // Any dump settles it, whatever the install time says; exactly 26 hours old is not yet late.
    if (newest_dump) {
        return now - *newest_dump > kBackupLateAfter;
    }
    return installed && now - *installed > kFirstBackupWithin;
}

std::string since_words(const LocalTime& when, std::chrono::sys_seconds when_utc,
                        std::chrono::sys_seconds now) {
    using namespace std::chrono;
    // Under six days a weekday name cannot mean two dates; a moment after `now` gets the full
    // date.
    if (when_utc <= now && now - when_utc < days(6)) {
        static const char* const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
        char buf[32];
        // The double remainder keeps the index within 0 to 6 even for a negative weekday: -1 gives
        // 6, Saturday.
        std::snprintf(buf, sizeof buf, "%s %02d:%02d", names[(when.weekday % 7 + 7) % 7], when.hour,
                      when.minute);
        return buf;
    }
    return format_local_time(when);
}

std::string backup_late_text(bool any_dump, const std::string& since) {
    return any_dump ? "No checked backup since " + since
                    : "No checked backup since the install on " + since;
}

} // namespace tarvik
