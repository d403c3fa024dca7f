#include "core/backup/schedule.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/clock_range.hpp"
#include "base/text.hpp"
#include "core/backup/backup.hpp"
#include "core/backup/far_catch_up.hpp"
#include "core/common/log.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/protection/protection.hpp"
#include "core/server/server_config.hpp"
#include "core/server/service_move.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

constexpr std::uint8_t kLatestHour = 23;
constexpr std::chrono::seconds kPause{300};
constexpr std::chrono::seconds kHoldAfterFailure{3600};

auto date_of(const LocalTime& t) {
    return std::make_tuple(t.year, t.month, t.day);
}

// The broken-down UTC time, for the rare system that cannot tell its local time.
LocalTime utc_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto secs = floor<seconds>(when);
    auto day = floor<days>(secs);
    year_month_day date(day);
    hh_mm_ss<seconds> time(secs - day);
    return LocalTime{static_cast<int>(date.year()),
                     static_cast<int>(static_cast<unsigned>(date.month())),
                     static_cast<int>(static_cast<unsigned>(date.day())),
                     static_cast<int>(time.hours().count()),
                     static_cast<int>(time.minutes().count()),
                     static_cast<int>(time.seconds().count()),
                     static_cast<int>(weekday(day).c_encoding())};
}

// A dump stamped after now (made while the clock was ahead, or named by hand) must not
// stand for today's backup, or no backup would run until that date. Each such file is named
// in the log once.
void report_future_dumps(const std::vector<std::filesystem::path>& ahead) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> reported;
    std::lock_guard lock(mutex);
    for (const auto& dump : ahead) {
        if (reported.insert(dump).second) {
            log_warn("a dump is dated after the current time and does not count as today's "
                     "backup: " +
                     path_text(dump));
        }
    }
}

} // namespace

bool backup_due(std::uint8_t backup_hour, const LocalTime& now,
                const std::optional<LocalTime>& newest) {
    int hour = std::min(backup_hour, kLatestHour);
    if (now.hour < hour) {
        return false;
    }
    if (!newest) {
        return true;
    }
    if (date_of(*newest) == date_of(now)) {
        return newest->hour < hour;
    }
    // A newest dump dated after today (the clock was put back) means not due.
    return date_of(*newest) < date_of(now);
}

ScheduleClock system_schedule_clock() {
    ScheduleClock clock;
    clock.local_now = [] {
        auto now = std::chrono::system_clock::now();
        return platform::to_local_time(now).value_or(utc_time(now));
    };
    clock.monotonic_now = [] { return std::chrono::steady_clock::now(); };
    clock.modified_local = [](const std::filesystem::path& file) -> std::optional<LocalTime> {
        std::error_code ec;
        auto written = std::filesystem::last_write_time(file, ec);
        auto seconds = ec ? std::nullopt : file_time_seconds(written);
        if (!seconds) {
            return std::nullopt;
        }
        return platform::to_local_time(std::chrono::system_clock::time_point(*seconds));
    };
    clock.sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
    return clock;
}

namespace {

// An install made before archiving existed that nobody switched on from the card gets it
// at the backup hour, before the backup: the restart is a few seconds at a quiet time.
void switch_protection_on_if_never_set(Environment& env, MaintenanceLock& maintenance,
                                       const Settings& settings) {
    const auto data = path_from_text(settings.data_dir);
    std::error_code ec;
    if (!std::filesystem::exists(config_file_path(data, "postgresql.conf"), ec) ||
        archiving_in_conf(data) != Archiving::Off) {
        return;
    }
    // The restart waits for no run: a restore under way is left alone, the next night tries.
    if (auto on = maintenance.between_runs(
            "Switch protection on",
            [&] { return switch_protection_on(env.tools, settings, env.app_folder()); });
        !on) {
        log_warn("continuous protection could not be switched on: " + on.error());
    }
}

} // namespace

bool nightly_check(const BackupNeeds& needs, const ScheduleClock& clock,
                   const std::function<Status(const BackupNeeds&)>& backup) {
    auto settings = needs.env.copy_settings();
    if (!settings) {
        return false;
    }
    std::uint8_t hour = settings->backup_hour;
    std::filesystem::path folder = local_backup_folder(path_from_text(settings->data_dir));

    LocalTime now = clock.local_now();
    auto utc = clock.utc_now ? clock.utc_now() : std::chrono::system_clock::now();
    std::optional<LocalTime> newest;
    auto dumps = list_dumps(folder);
    report_future_dumps(future_dumps(dumps, utc));
    if (auto real = newest_dump(dumps, utc)) {
        newest = clock.modified_local(*real);
    }
    if (!backup_due(hour, now, newest)) {
        return false;
    }

    auto failed_at = needs.backups.last_failure();
    if (failed_at && clock.monotonic_now() - *failed_at < kHoldAfterFailure) {
        return false;
    }

    // A server still on the binaries its service was moved away from restarts on the new
    // ones now, at the same quiet time, before the backup.
    if (auto restarted = restart_moved_service(needs.env, needs.maintenance); !restarted) {
        log_warn("the server could not be restarted on this program's folder: " +
                 restarted.error());
    }
    switch_protection_on_if_never_set(needs.env, needs.maintenance, *settings);
    auto result = backup(needs);
    if (!result) {
        log_warn("the nightly backup failed: " + result.error());
    }
    return true;
}

void nightly_loop(const BackupNeeds& needs, const ScheduleClock& clock) {
    for (;;) {
        (void)nightly_check(needs, clock, run_backup);
        catch_up_far_copy(needs);
        clock.sleep(kPause);
    }
}

} // namespace tarvik
